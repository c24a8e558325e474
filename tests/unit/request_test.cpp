// request: one table of heads, each read in one go and again split at every byte boundary, with
// the outcome it must give: accepted (and what the view then holds), incomplete, or the exact
// failure. Rows are grouped by reading rule; the precedence between failures has its own group.
#include "httpfront/request.hpp"

#include "support/head_reading.hpp"
#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace httpfront;
using namespace std::string_view_literals;
using testing_support::PrintTo;
using testing_support::rowName;

// What reading a head gave, copied out of the view so that readings can be compared.
using Reading = testing_support::HeadReading;

// Reads 'input' as the connection does, in pieces ending at each of 'cuts' and then whole.
Reading readInPieces(std::string_view input, bool afterPost, std::string_view lookup,
                     const std::vector<std::size_t>& cuts) {
    // The cuts are offsets from the start of the input, in rising order, not lengths of pieces.
    // The end of the input is not listed, since the whole is read last in any case. Note that
    // readHead takes the arguments in another order than this function.
    return readHead(input, cuts, afterPost, lookup);
}

// The empty braces make an empty list of cuts, so the first piece is already the whole input. The
// reading this gives is the one that the split readings are compared with.
Reading readAtOnce(std::string_view input, bool afterPost, std::string_view lookup) {
    return readInPieces(input, afterPost, lookup, {});
}

// Reads 'input' as it would arrive in two pieces, for every split point, and as it would arrive
// one byte at a time; calls 'check' with each reading and a description of the split.
template <typename Check>
void feedSplitEverywhere(std::string_view input, bool afterPost, std::string_view lookup,
                         Check check) {
    // Collects the cuts for the last reading while the loop runs. For the 10 bytes of "GET /x HTT"
    // the loop makes nine two-piece readings, at 1 to 9, and leaves 1 to 9 in this list for the
    // byte by byte one.
    std::vector<std::size_t> everyByte;
    // Starts at 1 and stops before the size, so neither piece of a split is empty. An input of one
    // byte or none skips the loop and still gets the final check, with no cuts.
    for (std::size_t split = 1; split < input.size(); ++split) {
        // The braces around split make a list with that one offset in it. Written with parentheses
        // as a vector, the same number would be taken as a count of zeros.
        check(readInPieces(input, afterPost, lookup, {split}), "split at " + std::to_string(split));
        // The offset is added after its own two-piece reading, and in rising order, which is the
        // order the cuts have to keep.
        everyByte.push_back(split);
    }
    // Must come after the loop, when the list is full. This reading stops at every boundary in
    // turn, so it also covers state that has to survive more than one pause, which a single split
    // can't show.
    check(readInPieces(input, afterPost, lookup, everyByte), "byte by byte");
}

// One head and what reading it must give. Unset expectations are not checked.
struct ReadCase {
    // Goes into the name of the generated test. GoogleTest wants these names to be unique within
    // the suite and made of ASCII letters, digits and underscores, so a new row needs a name that
    // no other row has.
    const char* name;
    // The literal converts to a view by looking for its first NUL, so a head that contains a NUL
    // needs the sv suffix, as in the row valueNul. Without it that input would end after "X-A: a"
    // and give needMore instead of badRequest.
    std::string_view input;
    // Compared as text with the outcome: "ok" for an accepted head, "needMore" for an incomplete
    // one, otherwise the name of the failure. Rows that leave it out expect the head to be
    // accepted.
    std::string_view want = "ok";
    // Setting this also leaves out the parseRequestText check. Designated initializers have to
    // follow the order of declaration, so a row writes it after want and before method.
    bool afterPost = false; // the previous request on the connection was a POST
    // Unset and empty differ here: a row with .query = "" demands an empty query, while a row
    // without it says nothing about the query. target and rawPath keep their escapes and path is
    // decoded, so "/a%20b%2Fc+d" gives the path "/a b/c+d", with the plus sign left alone.
    std::optional<std::string_view> method{}, target{}, rawPath{}, path{}, query{}, host{},
        version{};
    // fields is the list of header fields as text, one "Name: value" and a line feed for each,
    // with names in canonical case and values trimmed. Host and Transfer-Encoding do not appear in
    // it, and Content-Length drops out when chunked framing wins. rest is whatever follows the
    // empty line: body bytes or the next request.
    std::optional<std::string_view> fields{}, rest{};
    // An empty value after the equals sign is a real expectation: "X_GC_Msg_Type=" demands that
    // the lookup finds nothing, because an underscore does not match a hyphen. When a name occurs
    // several times, the first value is the one expected.
    std::optional<std::string_view> lookup{}; // "name=value": header(name) gives value
    // Signed 64 bits wide, which sets the upper bound for the rows: 9223372036854775807 is
    // accepted and 9223372036854775808 is a badRequest. A chunked head or one without a length
    // gives 0, so 0 alone does not say that there is no body.
    std::optional<std::int64_t> contentLength{};
    // Optional so that a row can demand false as well as true. framingForcesClose is expected when
    // a Transfer-Encoding arrives on version 1.0, or together with a Content-Length on 1.1: the
    // head is accepted, but the connection can't be kept.
    std::optional<bool> isChunked{}, framingForcesClose{}, asksToClose{}, wantsKeepAlive10{};
};

// The rows are copied into the test framework as parameters. Their views stay valid because they
// point to string literals, which live as long as the program; a row built from a temporary string
// would dangle.
class ReadRequest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequest, SameReadingAtOnceAndSplitAnywhere) {
    const ReadCase& c = GetParam();
    std::string_view lookupName, lookupValue;
    if (c.lookup) {
        std::size_t equals = c.lookup->find('=');
        lookupName = c.lookup->substr(0, equals);
        lookupValue = c.lookup->substr(equals + 1);
    }
    Reading got = readAtOnce(c.input, c.afterPost, lookupName);
    ASSERT_EQ(got.outcome, c.want);
    auto expect = [](const auto& want, const auto& value, const char* what) {
        if (want) {
            EXPECT_EQ(value, *want) << what;
        }
    };
    expect(c.method, got.method, "method");
    expect(c.target, got.target, "target");
    expect(c.rawPath, got.rawPath, "rawPath");
    expect(c.path, got.path, "path");
    expect(c.query, got.query, "query");
    expect(c.host, got.host, "host");
    expect(c.version, got.version, "version");
    expect(c.fields, got.fields, "fields");
    expect(c.rest, got.rest, "rest");
    if (c.lookup) {
        EXPECT_EQ(got.lookedUp, lookupValue) << "header(" << lookupName << ")";
    }
    expect(c.contentLength, got.contentLength, "contentLength");
    expect(c.isChunked, got.isChunked, "isChunked");
    expect(c.framingForcesClose, got.framingForcesClose, "framingForcesClose");
    expect(c.asksToClose, got.asksToClose, "asksToClose");
    expect(c.wantsKeepAlive10, got.wantsKeepAlive10, "wantsKeepAlive10");

    if (!c.afterPost) {
        std::string text(c.input);
        RequestView view;
        RequestScratch scratch;
        EXPECT_EQ(outcomeName(parseRequestText(text, view, scratch)), c.want) << "parseRequestText";
    }
    feedSplitEverywhere(
        c.input, c.afterPost, lookupName,
        [&](const Reading& split, const std::string& how) { EXPECT_EQ(split, got) << how; });
}

// A head that ends the usual way; rows append fields to it.
#define HEAD11 "GET /x HTTP/1.1\r\nHost: a\r\n"

// HEAD11 stops before the empty line, so a row must add its fields and a final "\r\n" or it
// expects needMore. A hex escape swallows all hex digits after it, so the byte behind one must not
// be such a digit. In the last group each head has several faults and want names the first in the
// order: with "X Y: 1", "Host: a b" and "Host: c", the two hosts give badRequest before
// malformedHost or invalidHeaderName can. After a POST at most four line-end bytes are skipped,
// counted singly, so a fifth fails.
INSTANTIATE_TEST_SUITE_P(
    All, ReadRequest,
    testing::Values(
        // ---- the request line ----
        ReadCase{.name = "simpleGet",
                 .input = "GET /rank HTTP/1.1\r\nHost: a\r\n\r\n",
                 .method = "GET",
                 .target = "/rank",
                 .rawPath = "/rank",
                 .path = "/rank",
                 .query = "",
                 .host = "a",
                 .version = "1.1",
                 .fields = "",
                 .rest = "",
                 .contentLength = 0,
                 .isChunked = false,
                 .framingForcesClose = false},
        ReadCase{.name = "methodKeepsItsCase",
                 .input = "gEt /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .method = "gEt"},
        ReadCase{.name = "methodAnyToken",
                 .input = "M-SEARCH!~ /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .method = "M-SEARCH!~"},
        ReadCase{.name = "methodNonToken",
                 .input = "GE(T /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "methodEmpty",
                 .input = " /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "noSpace", .input = "GET\r\nHost: a\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "oneSpace", .input = "GET /x\r\nHost: a\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "twoSpacesAfterMethod",
                 .input = "GET  /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "spaceAfterVersion",
                 .input = "GET /x HTTP/1.1 \r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        // A bad line is answered without waiting for the rest of the head.
        ReadCase{.name = "badRequestLineFailsAtItsEnd",
                 .input = "GET  /x HTTP/1.1\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "partialRequestLine", .input = "GET /x HTT", .want = "needMore"},

        // ---- the version ----
        ReadCase{.name = "version10NeedsNoHost",
                 .input = "GET /x HTTP/1.0\r\n\r\n",
                 .host = "",
                 .version = "1.0"},
        ReadCase{
            .name = "version17", .input = "GET /x HTTP/1.7\r\nHost: a\r\n\r\n", .version = "1.7"},
        ReadCase{.name = "version20",
                 .input = "GET /x HTTP/2.0\r\nHost: a\r\n\r\n",
                 .want = "unsupportedVersion"},
        ReadCase{.name = "version09",
                 .input = "GET /x HTTP/0.9\r\nHost: a\r\n\r\n",
                 .want = "unsupportedVersion"},
        ReadCase{.name = "versionLowerCase",
                 .input = "GET /x http/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "versionTwoDigitMinor",
                 .input = "GET /x HTTP/1.10\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "versionNoMinor",
                 .input = "GET /x HTTP/1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "versionLetter",
                 .input = "GET /x HTTP/1.x\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "prefaceIsARequest",
                 .input = "PRI * HTTP/2.0\r\n\r\n",
                 .method = "PRI",
                 .target = "*",
                 .rawPath = "*",
                 .version = "2.0"},
        ReadCase{.name = "prefaceWithHost",
                 .input = "PRI * HTTP/2.0\r\nHost: a\r\n\r\n",
                 .version = "2.0"},
        ReadCase{.name = "prefaceWithOtherFieldNeedsHost",
                 .input = "PRI * HTTP/2.0\r\nX-A: 1\r\n\r\n",
                 .want = "missingHost"},
        ReadCase{.name = "priWithPathIsNoPreface",
                 .input = "PRI /x HTTP/2.0\r\n\r\n",
                 .want = "unsupportedVersion"},
        ReadCase{.name = "priAsteriskOfVersion11IsNoPreface",
                 .input = "PRI * HTTP/1.1\r\n\r\n",
                 .want = "missingHost"},
        ReadCase{.name = "priAsteriskOfVersion21IsNoPreface",
                 .input = "PRI * HTTP/2.1\r\n\r\n",
                 .want = "unsupportedVersion"},

        // ---- the target ----
        ReadCase{.name = "asterisk",
                 .input = "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
                 .rawPath = "*",
                 .path = "*"},
        ReadCase{.name = "pathAndQuery",
                 .input = "GET /a/b?x=1&y=%7A?z HTTP/1.1\r\nHost: a\r\n\r\n",
                 .rawPath = "/a/b",
                 .path = "/a/b",
                 .query = "x=1&y=%7A?z"},
        ReadCase{.name = "hashStaysInPath",
                 .input = "GET /a#b?c HTTP/1.1\r\nHost: a\r\n\r\n",
                 .rawPath = "/a#b",
                 .query = "c"},
        ReadCase{.name = "pathDecoded",
                 .input = "GET /a%20b%2Fc+d HTTP/1.1\r\nHost: a\r\n\r\n",
                 .target = "/a%20b%2Fc+d",
                 .rawPath = "/a%20b%2Fc+d",
                 .path = "/a b/c+d"},
        ReadCase{.name = "bytesBeyondAscii",
                 .input = "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n",
                 .path = "/caf\xc3\xa9"},
        ReadCase{.name = "absoluteUrlHostWins",
                 .input = "GET http://example.com:8080/a%41?q HTTP/1.1\r\nHost: other\r\n\r\n",
                 .rawPath = "/a%41",
                 .path = "/aA",
                 .query = "q",
                 .host = "example.com:8080"},
        ReadCase{.name = "absoluteUrlWithoutPath",
                 .input = "GET https://example.com HTTP/1.1\r\nHost: other\r\n\r\n",
                 .rawPath = "",
                 .host = "example.com"},
        ReadCase{.name = "absoluteUrlStillNeedsHostField",
                 .input = "GET http://example.com/ HTTP/1.1\r\n\r\n",
                 .want = "missingHost"},
        // A full URL's host is taken as it stands: only a malformed escape makes it fail.
        ReadCase{.name = "absoluteUrlHostAsItStands",
                 .input = "GET http://exa^mple.com/ HTTP/1.1\r\nHost: a\r\n\r\n",
                 .rawPath = "/",
                 .host = "exa^mple.com"},
        ReadCase{.name = "absoluteUrlEscapeInHost",
                 .input = "GET http://a%41b/x HTTP/1.1\r\nHost: t\r\n\r\n",
                 .rawPath = "/x",
                 .host = "a%41b"},
        ReadCase{.name = "absoluteUrlMalformedEscapeInHost",
                 .input = "GET http://a%4/x HTTP/1.1\r\nHost: t\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "connectAuthority",
                 .input = "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
                 .rawPath = "",
                 .host = "example.com:443"},
        ReadCase{.name = "authorityOnlyForConnect",
                 .input = "GET example.com HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "controlByte",
                 .input = "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "tabInTarget",
                 .input = "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "deleteByte",
                 .input = "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "emptyTarget",
                 .input = "GET  HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "noLeadingSlash",
                 .input = "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "escapeNotHex",
                 .input = "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "escapeCut",
                 .input = "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "escapeAtEnd",
                 .input = "GET /a% HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "escapedQuestionMarkStaysInPath",
                 .input = "GET /a%3f?b%3F HTTP/1.1\r\nHost: a\r\n\r\n",
                 .rawPath = "/a%3f",
                 .path = "/a?",
                 .query = "b%3F"},
        ReadCase{.name = "escapeNotHexInQuery",
                 .input = "GET /a?b=%zz HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "escapeAtEndOfQuery",
                 .input = "GET /a?b=% HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},

        // ---- header lines ----
        ReadCase{.name = "bareLineFeeds",
                 .input = "GET /x HTTP/1.1\nHost: a\nX-A: 1\n\nrest",
                 .fields = "X-A: 1\n",
                 .rest = "rest"},
        ReadCase{.name = "mixedLineEnds",
                 .input = "GET /x HTTP/1.1\r\nHost: a\nX-A: 1\r\n\n",
                 .fields = "X-A: 1\n"},
        ReadCase{.name = "bareCarriageReturnIsNoLineEnd",
                 .input = HEAD11 "X-A: 1\rX-B: 2\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "carriageReturnBeforeLineEnd",
                 .input = HEAD11 "X-A: 1\r\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "carriageReturnBeforeRequestLineEnd",
                 .input = "GET /x HTTP/1.1\r\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "twoCarriageReturnsAreNoEmptyLine",
                 .input = HEAD11 "\r\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "lineWithoutColon", .input = HEAD11 "X-A\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "emptyName", .input = HEAD11 ": 1\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "spaceBeforeColon",
                 .input = HEAD11 "X-GC-Msg-Type : 4006\r\n\r\n",
                 .want = "invalidHeaderName"},
        ReadCase{.name = "spaceInsideName",
                 .input = HEAD11 "X GC: 1\r\n\r\n",
                 .want = "invalidHeaderName"},
        ReadCase{.name = "nameWithAt", .input = HEAD11 "X@Y: 1\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "nameWithTab", .input = HEAD11 "X\tY: 1\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "nameBeyondAscii",
                 .input = HEAD11 "X\xc3\xa9: 1\r\n\r\n",
                 .want = "badRequest"},
        // A bad field line is answered without waiting for the empty line.
        ReadCase{.name = "badFieldLineFailsAtItsEnd",
                 .input = HEAD11 "X@Y: 1\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "valueControlByte",
                 .input = HEAD11 "X-A: a\x01z\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "valueNul", .input = HEAD11 "X-A: a\0z\r\n\r\n"sv, .want = "badRequest"},
        ReadCase{.name = "valueDelete", .input = HEAD11 "X-A: a\x7f\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "valueTabAndHighBytesKept",
                 .input = HEAD11 "X-A: a\tb \x80\xff\r\n\r\n",
                 .fields = "X-A: a\tb \x80\xff\n"},
        ReadCase{.name = "valueTrimmedInnerSpacesKept",
                 .input = HEAD11 "X-A: \t a  b \t\r\nX-B:c:d\r\nX-C:\r\n\r\n",
                 .fields = "X-A: a  b\nX-B: c:d\nX-C: \n"},
        ReadCase{.name = "lowerCaseNameWithoutSpace",
                 .input = HEAD11 "x-gc-msg-type:4006\r\n\r\n",
                 .fields = "X-Gc-Msg-Type: 4006\n",
                 .lookup = "X-GC-Msg-Type=4006"},
        ReadCase{.name = "canonicalNames",
                 .input = HEAD11 "content-TYPE: a\r\nx_gc-msg: b\r\nWWW-authenticate: c\r\n\r\n",
                 .fields = "Content-Type: a\nX_gc-Msg: b\nWww-Authenticate: c\n"},
        ReadCase{.name = "underscoreIsAnotherName",
                 .input = HEAD11 "X-GC-Msg-Type: 4006\r\n\r\n",
                 .lookup = "X_GC_Msg_Type="},
        ReadCase{.name = "severalValuesInOrderFirstFound",
                 .input = HEAD11 "X-A: 1\r\nx-a: 2, 3\r\nX-B: 4\r\nX-A: 5\r\n\r\n",
                 .fields = "X-A: 1\nX-A: 2, 3\nX-B: 4\nX-A: 5\n",
                 .lookup = "x-A=1"},
        ReadCase{.name = "foldedValueJoinedWithOneSpace",
                 .input = HEAD11 "X-A: a\r\n  b \r\n\tc\r\nX-B: d\r\n\r\n",
                 .fields = "X-A: a b c\nX-B: d\n"},
        ReadCase{.name = "foldOntoEmptyValue",
                 .input = HEAD11 "X-GC-Msg-Type:\r\n 4006\r\n\r\n",
                 .fields = "X-Gc-Msg-Type: 4006\n",
                 .lookup = "x-gc-msg-type=4006"},
        ReadCase{.name = "emptyFoldAddsNothing",
                 .input = HEAD11 "X-GC-Msg-Type: 4006\r\n \t\r\n\r\n",
                 .fields = "X-Gc-Msg-Type: 4006\n",
                 .lookup = "x-gc-msg-type=4006"},
        ReadCase{.name = "foldWithBadByte",
                 .input = HEAD11 "X-A: a\r\n b\x01\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "firstFieldLineFolded",
                 .input = "GET /x HTTP/1.1\r\n Host: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "firstFieldLineTabbed",
                 .input = "GET /x HTTP/1.0\r\n\tX-A: 1\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "headNotEnded", .input = HEAD11 "X-A: 1\r\n", .want = "needMore"},
        ReadCase{.name = "emptyLineHalfSent", .input = HEAD11 "\r", .want = "needMore"},

        // ---- Host ----
        ReadCase{.name = "missingHost", .input = "GET /x HTTP/1.1\r\n\r\n", .want = "missingHost"},
        ReadCase{.name = "missingHost17",
                 .input = "GET /x HTTP/1.7\r\nX-A: 1\r\n\r\n",
                 .want = "missingHost"},
        ReadCase{.name = "hostWithSpaceInNameIsNoHost",
                 .input = "GET /x HTTP/1.1\r\nHost : a\r\n\r\n",
                 .want = "missingHost"},
        ReadCase{.name = "twoHosts", .input = HEAD11 "host: a\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "twoHosts10",
                 .input = "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "hostWithSpace",
                 .input = "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n",
                 .want = "malformedHost"},
        ReadCase{.name = "hostWithSlash",
                 .input = "GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n",
                 .want = "malformedHost"},
        ReadCase{.name = "hostBeyondAscii",
                 .input = "GET /x HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n",
                 .want = "malformedHost"},
        ReadCase{.name = "malformedHost10",
                 .input = "GET /x HTTP/1.0\r\nHost: a\"b\r\n\r\n",
                 .want = "malformedHost"},
        ReadCase{.name = "hostEveryAllowedByte",
                 .input = "GET /x HTTP/1.1\r\nHost: Az09!$%&'()*+,-.:;=[]_~\r\n\r\n",
                 .host = "Az09!$%&'()*+,-.:;=[]_~",
                 .fields = ""},
        ReadCase{.name = "hostEmpty", .input = "GET /x HTTP/1.1\r\nHost:\r\n\r\n", .host = ""},

        // ---- body framing ----
        ReadCase{.name = "noFramingBytesAfterAreTheNextRequest",
                 .input = HEAD11 "\r\nGET /next",
                 .rest = "GET /next",
                 .contentLength = 0,
                 .isChunked = false},
        ReadCase{.name = "chunked",
                 .input = HEAD11 "Transfer-Encoding: chunked\r\n\r\n5\r\nhello",
                 .fields = "",
                 .rest = "5\r\nhello",
                 .contentLength = 0,
                 .isChunked = true,
                 .framingForcesClose = false},
        ReadCase{.name = "chunkedAnyCase",
                 .input = HEAD11 "transfer-encoding:  ChUnKeD \r\n\r\n",
                 .isChunked = true},
        ReadCase{.name = "otherEncoding",
                 .input = HEAD11 "Transfer-Encoding: gzip\r\n\r\n",
                 .want = "unsupportedTransferEncoding"},
        ReadCase{.name = "encodingList",
                 .input = HEAD11 "Transfer-Encoding: gzip, chunked\r\n\r\n",
                 .want = "unsupportedTransferEncoding"},
        ReadCase{.name = "twoEncodingFields",
                 .input = HEAD11 "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                 .want = "unsupportedTransferEncoding"},
        ReadCase{.name = "emptyEncoding",
                 .input = HEAD11 "Transfer-Encoding:\r\n\r\n",
                 .want = "unsupportedTransferEncoding"},
        ReadCase{
            .name = "encodingIgnoredOn10",
            .input = "POST /x HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
            .fields = "Content-Length: 3\n",
            .rest = "abc",
            .contentLength = 3,
            .isChunked = false,
            .framingForcesClose = true},
        ReadCase{.name = "chunkedIgnoredOn10",
                 .input = "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                 .contentLength = 0,
                 .isChunked = false,
                 .framingForcesClose = true},
        ReadCase{.name = "contentLength",
                 .input = HEAD11 "Content-Length: 5\r\n\r\nhelloGET",
                 .fields = "Content-Length: 5\n",
                 .rest = "helloGET",
                 .contentLength = 5,
                 .isChunked = false,
                 .framingForcesClose = false},
        ReadCase{.name = "contentLengthLeadingZeros",
                 .input = HEAD11 "Content-Length: 007\r\n\r\n",
                 .contentLength = 7},
        ReadCase{.name = "contentLengthEqualDuplicates",
                 .input = HEAD11 "Content-Length: 5\r\nContent-Length:  5\r\n\r\n",
                 .contentLength = 5},
        ReadCase{.name = "contentLengthsDiffer",
                 .input = HEAD11 "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthEmpty",
                 .input = HEAD11 "Content-Length:\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthSigned",
                 .input = HEAD11 "Content-Length: +5\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthNegative",
                 .input = HEAD11 "Content-Length: -1\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthHex",
                 .input = HEAD11 "Content-Length: 0x5\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthTwoNumbers",
                 .input = HEAD11 "Content-Length: 5 5\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthList",
                 .input = HEAD11 "Content-Length: 5,5\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthLargest",
                 .input = HEAD11 "Content-Length: 9223372036854775807\r\n\r\n",
                 .contentLength = INT64_MAX},
        ReadCase{.name = "contentLength2To63",
                 .input = HEAD11 "Content-Length: 9223372036854775808\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLengthBeyond64Bits",
                 .input = HEAD11 "Content-Length: 184467440737095516160\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "contentLength10",
                 .input = "POST /x HTTP/1.0\r\nContent-Length: x\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "chunkedWinsOverLengthAndCloses",
                 .input = HEAD11
                 "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n",
                 .fields = "X-A: 1\n",
                 .contentLength = 0,
                 .isChunked = true,
                 .framingForcesClose = true},
        ReadCase{.name = "chunkedDropsDifferingLengths",
                 .input = HEAD11
                 "Transfer-Encoding: chunked\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n",
                 .isChunked = true,
                 .framingForcesClose = true},

        // ---- the Connection field ----
        ReadCase{.name = "closeTokenInAnyValue",
                 .input = HEAD11 "Connection: upgrade\r\nConnection: Keep-Alive, CLOSE\r\n\r\n",
                 .asksToClose = true,
                 .wantsKeepAlive10 = false},
        ReadCase{.name = "closeIsAWholeToken",
                 .input = HEAD11 "Connection: closed\r\n\r\n",
                 .asksToClose = false},
        ReadCase{.name = "keepAliveOn10",
                 .input = "GET /x HTTP/1.0\r\nConnection: x, Keep-Alive\r\n\r\n",
                 .asksToClose = false,
                 .wantsKeepAlive10 = true},
        ReadCase{.name = "keepAliveOn10OnlyInFirstValue",
                 .input = "GET /x HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n",
                 .wantsKeepAlive10 = false},

        // ---- empty lines before the request line ----
        ReadCase{.name = "emptyLineFirst",
                 .input = "\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{
            .name = "lineFeedFirst", .input = "\nGET /x HTTP/1.0\r\n\r\n", .want = "badRequest"},
        ReadCase{.name = "afterPostFourSkipped",
                 .input = "\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .afterPost = true,
                 .method = "GET"},
        ReadCase{.name = "afterPostLoneBytesSkipped",
                 .input = "\n\r\rGET /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .afterPost = true,
                 .method = "GET"},
        ReadCase{.name = "afterPostNoneToSkip",
                 .input = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .afterPost = true,
                 .method = "GET"},
        ReadCase{.name = "afterPostFiveFail",
                 .input = "\r\n\r\n\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 .want = "badRequest",
                 .afterPost = true},

        // ---- which failure wins: line syntax, framing, version, Host rules, names ----
        ReadCase{.name = "lineSyntaxBeforeVersion",
                 .input = "GET /x HTTP/2.0\r\nX@Y: 1\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "targetSyntaxBeforeFraming",
                 .input = "GET /a%zz HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "framingBeforeHostCount",
                 .input = HEAD11 "Host: b\r\nTransfer-Encoding: gzip\r\n\r\n",
                 .want = "unsupportedTransferEncoding"},
        ReadCase{.name = "versionBeforeHostCount",
                 .input = "GET /x HTTP/2.0\r\nHost: a\r\nHost: b\r\n\r\n",
                 .want = "unsupportedVersion"},
        ReadCase{.name = "hostCountBeforeMalformedHostAndName",
                 .input = "GET /x HTTP/1.1\r\nX Y: 1\r\nHost: a b\r\nHost: c\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "encodingBeforeVersion",
                 .input = "GET /x HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n",
                 .want = "unsupportedTransferEncoding"},
        ReadCase{.name = "lengthBeforeVersion",
                 .input = "GET /x HTTP/2.0\r\nContent-Length: x\r\n\r\n",
                 .want = "badRequest"},
        ReadCase{.name = "encodingBeforeMissingHost",
                 .input = "GET /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                 .want = "unsupportedTransferEncoding"},
        ReadCase{.name = "versionBeforeMissingHost",
                 .input = "GET /x HTTP/3.0\r\n\r\n",
                 .want = "unsupportedVersion"},
        ReadCase{.name = "versionBeforeHostAndName",
                 .input = "GET /x HTTP/2.0\r\nHost: a b\r\nX Y: 1\r\n\r\n",
                 .want = "unsupportedVersion"},
        ReadCase{.name = "missingHostBeforeName",
                 .input = "GET /x HTTP/1.1\r\nX Y: 1\r\n\r\n",
                 .want = "missingHost"},
        ReadCase{.name = "malformedHostBeforeName",
                 .input = "GET /x HTTP/1.1\r\nX Y: 1\r\nHost: a b\r\n\r\n",
                 .want = "malformedHost"},
        ReadCase{.name = "connectSkipsHostButNotNames",
                 .input = "CONNECT a:1 HTTP/1.1\r\nX Y: 1\r\n\r\n",
                 .want = "invalidHeaderName"}),
    rowName);

#undef HEAD11

// After a POST, skipped line ends are no part of a request: a peer that closes after them
// closed between requests.
TEST(HeadScanner, SkippedLineEndsAreNoRequestBytes) {
    std::string buffer = "\r\n\r\nG";
    HeadScanner scanner;
    constexpr bool afterPost = true;
    scanner.reset(afterPost);
    EXPECT_EQ(scanner.scan(buffer.data(), 4).status, HeadStatus::needMore);
    EXPECT_FALSE(scanner.hasRequestBytes(4));
    EXPECT_EQ(scanner.scan(buffer.data(), 5).status, HeadStatus::needMore);
    EXPECT_TRUE(scanner.hasRequestBytes(5));

    scanner.reset(!afterPost);
    EXPECT_EQ(scanner.scan(buffer.data(), 1).status, HeadStatus::needMore);
    EXPECT_TRUE(scanner.hasRequestBytes(1));
}

} // namespace
