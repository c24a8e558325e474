// routing: the pure path pieces as tables (cleaning, the redirect location, HTML escaping,
// matching), then completion and the connection plan driven from parsed request texts, for the
// statuses, methods and versions the wire tests do not reach.
#include "httpfront/routing.hpp"

#include "httpfront/pools.hpp"

#include "../support/client.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace httpfront;

template <typename Row> std::string rowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// ---- cleanPath ----

struct CleanCase {
    const char* name;
    std::string_view in, want;
    friend void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
};
class CleanPath : public testing::TestWithParam<CleanCase> {};
TEST_P(CleanPath, Table) { EXPECT_EQ(cleanPath(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    All, CleanPath,
    testing::Values(
        CleanCase{"empty", "", "/"}, CleanCase{"root", "/", "/"},
        CleanCase{"alreadyClean", "/a/b", "/a/b"}, CleanCase{"noLeadingSlash", "a/b", "/a/b"},
        CleanCase{"noLeadingSlashTrailing", "a/", "/a/"},
        CleanCase{"doubledLeading", "//rank", "/rank"},
        CleanCase{"runsInside", "/a///b////", "/a/b/"}, CleanCase{"onlySlashes", "///", "/"},
        CleanCase{"dot", "/./a/./b", "/a/b"}, CleanCase{"trailingDot", "/a/.", "/a"},
        CleanCase{"trailingDotSlash", "/a/./", "/a/"}, CleanCase{"dotDot", "/a/b/../c", "/a/c"},
        CleanCase{"dotDotTwice", "/a/b/../../c", "/c"},
        CleanCase{"trailingDotDot", "/a/b/..", "/a"},
        CleanCase{"trailingDotDotSlash", "/a/b/../", "/a/"},
        CleanCase{"dotDotAtRoot", "/../a", "/a"}, CleanCase{"dotDotPastRoot", "/a/../../..", "/"},
        CleanCase{"dotDotToRootWithSlash", "/a/../", "/"}, CleanCase{"bareDots", "..", "/"},
        CleanCase{"dotsInsideNames", "/.a/b./.../..b", "/.a/b./.../..b"},
        CleanCase{"escapedDotsAreNotDots", "/a/%2e%2E/%2e/b", "/a/%2e%2E/%2e/b"},
        CleanCase{"escapedSlashIsNotASlash", "/a%2F%2Fb", "/a%2F%2Fb"}),
    rowName<CleanCase>);

// ---- redirectLocation ----

struct LocationCase {
    const char* name;
    std::string_view path, query, want;
    friend void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }
};
class RedirectLocation : public testing::TestWithParam<LocationCase> {};
TEST_P(RedirectLocation, Table) {
    EXPECT_EQ(redirectLocation(GetParam().path, GetParam().query), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, RedirectLocation,
    testing::Values(LocationCase{"plain", "/rank", "", "/rank"},
                    LocationCase{"keptSet", "/aZ09-._~$&+,/:;=@", "", "/aZ09-._~$&+,/:;=@"},
                    LocationCase{"percentEscapedAgain", "/a%2Fb%41", "", "/a%252Fb%2541"},
                    LocationCase{"otherAsciiUpperHex", "/!\"#'()*<>[]^`{|}\\", "",
                                 "/%21%22%23%27%28%29%2A%3C%3E%5B%5D%5E%60%7B%7C%7D%5C"},
                    LocationCase{"spaceAndQuestionMark", "/a b?", "", "/a%20b%3F"},
                    LocationCase{"highBytesInPathUpperHex", "/\xc3\xa9", "", "/%C3%A9"},
                    LocationCase{"queryAsReceived", "/rank", "q=1&x=\"<'>\"%zz%41+/?",
                                 "/rank?q=1&x=\"<'>\"%zz%41+/?"},
                    LocationCase{"queryHighBytesLowerHex", "/rank", "q=\xc3\xa9\xff",
                                 "/rank?q=%c3%a9%ff"},
                    LocationCase{"emptyQueryAddsNoMark", "/rank", "", "/rank"}),
    rowName<LocationCase>);

// ---- htmlEscape ----

struct EscapeCase {
    const char* name;
    std::string_view in, want;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};
class HtmlEscape : public testing::TestWithParam<EscapeCase> {};
TEST_P(HtmlEscape, Table) { EXPECT_EQ(htmlEscape(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    All, HtmlEscape,
    testing::Values(EscapeCase{"empty", "", ""}, EscapeCase{"plain", "/rank?q=1", "/rank?q=1"},
                    EscapeCase{"allFive", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
                    EscapeCase{"entityNotReused", "&amp;", "&amp;amp;"},
                    EscapeCase{"highBytesUntouched", "\xc3\xa9", "\xc3\xa9"}),
    rowName<EscapeCase>);

// ---- matchRoute ----

void rankStub(ResponseWriter&, const RequestView&) {}
void gcStub(ResponseWriter&, const RequestView&) {}
void percentStub(ResponseWriter&, const RequestView&) {}

const RouteTable stubRoutes = {{"/rank", rankStub}, {"/gc", gcStub}, {"/100%", percentStub}};

struct MatchCase {
    const char* name;
    std::string_view path;
    Handler want;
    friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};
class MatchRoute : public testing::TestWithParam<MatchCase> {};
TEST_P(MatchRoute, Table) { EXPECT_EQ(matchRoute(stubRoutes, GetParam().path), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    All, MatchRoute,
    testing::Values(
        MatchCase{"exact", "/rank", rankStub}, MatchCase{"second", "/gc", gcStub},
        MatchCase{"escapedLetter", "/r%61nk", rankStub},
        MatchCase{"allEscapedUpperHex", "/%72%61%6E%6B", rankStub},
        MatchCase{"allEscapedLowerHex", "/%67%63", gcStub},
        MatchCase{"undecodableComparedAsIs", "/100%", percentStub},
        MatchCase{"escapedPercent", "/100%25", percentStub}, MatchCase{"empty", "", nullptr},
        MatchCase{"root", "/", nullptr}, MatchCase{"letterCase", "/Rank", nullptr},
        MatchCase{"escapedLetterCase", "/%52ank", nullptr},
        MatchCase{"trailingSlash", "/rank/", nullptr},
        MatchCase{"furtherSegment", "/rank/x", nullptr},
        MatchCase{"leadingSegment", "/x/rank", nullptr},
        MatchCase{"escapedSlash", "/rank%2F", nullptr}, MatchCase{"params", "/rank;x", nullptr},
        MatchCase{"prefixOnly", "/rankx", nullptr}, MatchCase{"shorter", "/ran", nullptr},
        MatchCase{"doubleEscaped", "/r%2561nk", nullptr},
        MatchCase{"plusStaysPlus", "/r+nk", nullptr}, MatchCase{"noLeadingSlash", "rank", nullptr}),
    rowName<MatchCase>);

// ---- completion and the connection decision ----

void emptyHandler(ResponseWriter&, const RequestView&) {}

// What the connection did with a request: the reply it completed, the body drops it was told to
// make, and the decision it ended with.
struct Handled {
    std::string output; // Date values masked
    std::vector<BodyDrop> drops;
    std::size_t firstDropLimit = 0;
    ConnectionDecision decision;
};

// Routes the request text to 'handler' at "/t" and runs the steps the connection runs between
// reading the head and ending, without a socket: each body drop it is told to make comes out as
// 'dropOutcome', and 'hasBufferedBytes' says whether bytes the peer sent wait in its buffer.
Handled handle(std::string& text, Handler handler, BodyState dropOutcome = BodyState::ended,
               bool hasBufferedBytes = false) {
    RequestView view;
    RequestScratch scratch;
    TextParse parse = parseRequestText(text, view, scratch);
    EXPECT_TRUE(parse.isComplete);
    EXPECT_EQ(parse.failure, ReadFailure::none);
    ResponseWriter writer;
    RequestFacts facts = routeRequest({{"/t", handler}}, view, writer);
    BodyState body = view.hasBody() ? BodyState::unread : BodyState::absent;
    Handled handled;
    auto decide = [&] {
        return decideConnection(facts, responseFacts(writer, facts), body, hasBufferedBytes);
    };
    auto drop = [&](const ConnectionDecision& decision) {
        if (handled.drops.empty())
            handled.firstDropLimit = decision.dropLimit;
        handled.drops.push_back(decision.drop);
        body = dropOutcome;
    };
    ConnectionDecision decision = decide();
    if (decision.drop == BodyDrop::beforeCommit) {
        drop(decision);
        decision = decide();
    }
    if (decision.writerSaysClose)
        writer.setHeader("Connection", "close");
    writer.finish();
    decision = decide();
    if (decision.drop == BodyDrop::beforeHead) {
        drop(decision);
        decision = decide();
    }
    BlockPool pool;
    ByteBuffer output;
    completeResponse(writer, facts, decision, output, pool);
    handled.output = testing_support::maskDates(std::string(output.bytes()));
    output.release(pool);
    if (decision.drop == BodyDrop::afterReply) {
        drop(decision);
        decision = decide();
    }
    handled.decision = decision;
    return handled;
}

// Routing checks cleanliness without building the cleaned path; every short path of '/', '.'
// and 'a' shows the check and cleaning agree.
TEST(Routing, RedirectsExactlyWhenCleaningChangesThePath) {
    std::vector<std::string> paths = {"/"};
    for (std::size_t start = 0; start < paths.size(); ++start) {
        if (paths[start].size() == 7)
            continue;
        for (char c : {'/', '.', 'a'})
            paths.push_back(paths[start] + c);
    }
    for (const std::string& path : paths) {
        std::string text = "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
        bool isRedirect = handle(text, emptyHandler).output.starts_with("HTTP/1.1 301 ");
        EXPECT_EQ(isRedirect, cleanPath(path) != path) << path;
    }
}

struct CompletionCase {
    const char* name;
    std::string_view request;
    Handler handler;
    std::string_view reply;
    bool closeAfter;
    friend void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }
};
class Completion : public testing::TestWithParam<CompletionCase> {};
TEST_P(Completion, Table) {
    std::string text(GetParam().request);
    Handled done = handle(text, GetParam().handler);
    EXPECT_EQ(done.output, GetParam().reply);
    EXPECT_EQ(done.decision.closesAfterReply, GetParam().closeAfter);
}

void status204Handler(ResponseWriter& writer, const RequestView&) {
    writer.writeHeader(204);
    writer.write("dropped");
}
void status304Handler(ResponseWriter& writer, const RequestView&) { writer.writeHeader(304); }
void threeBytesHandler(ResponseWriter& writer, const RequestView&) { writer.write("abc"); }
void encodedHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Content-Encoding", "gzip");
    writer.write("abc");
}
void keepAliveFieldHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Connection", "keep-alive");
    writer.write("abc");
}
void invalidLengthNameHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Content-Length ", "99");
    writer.write("abc");
}

INSTANTIATE_TEST_SUITE_P(
    All, Completion,
    testing::Values(
        CompletionCase{"noContentHasNoLengthTypeOrBody", "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       status204Handler, "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n", false},
        CompletionCase{"notModifiedHasNoLength", "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       status304Handler, "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n",
                       false},
        CompletionCase{"emptyBodyGetsLengthZero", "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       emptyHandler, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                       false},
        CompletionCase{"headWithoutBodyHasNoLength", "HEAD /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       emptyHandler, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", false},
        CompletionCase{"headWithBodyHasLengthAndTypeNoBody", "HEAD /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       threeBytesHandler,
                       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
                       false},
        CompletionCase{"contentEncodingStopsSniffing", "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       encodedHandler,
                       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: <date>\r\n"
                       "Content-Length: 3\r\n\r\nabc",
                       false},
        CompletionCase{"invalidNameIsNoContentLength", "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       invalidLengthNameHandler,
                       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\nabc",
                       false},
        CompletionCase{"closeTokenReplacesHandlerConnection",
                       "GET /t HTTP/1.1\r\nHost: a\r\nConnection: x, Close\r\n\r\n",
                       keepAliveFieldHandler,
                       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nabc",
                       true},
        CompletionCase{"keepAlive10WithHandlerConnectionAddsNone",
                       "GET /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", keepAliveFieldHandler,
                       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nDate: <date>\r\n"
                       "Content-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc",
                       false},
        CompletionCase{"keepAlive10WithBodylessStatus",
                       "GET /t HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", status204Handler,
                       "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n",
                       false},
        CompletionCase{"keepAlive10OnlyFromFirstConnectionValue",
                       "GET /t HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n",
                       emptyHandler, "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                       true},
        CompletionCase{"laterMinorVersionAnsweredAs11", "GET /t HTTP/1.7\r\nHost: a\r\n\r\n",
                       emptyHandler, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                       false}),
    rowName<CompletionCase>);

// The connection decision: what happens to a body nobody read, whether the front writes
// "Connection: close", and how the connection ends, for each way a body can turn out.
struct DecisionCase {
    const char* name;
    std::string_view request;
    std::vector<BodyDrop> drops{};
    std::size_t dropLimit = 0; // of the first drop
    bool closesAfterReply = false;
    bool writesClose = false; // the reply carries "Connection: close"
    Ending ending = Ending::keepReading;
    BodyState dropOutcome = BodyState::ended;
    bool hasBufferedBytes = false;
    friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
};
class Decision : public testing::TestWithParam<DecisionCase> {};
TEST_P(Decision, Table) {
    const DecisionCase& c = GetParam();
    std::string text(c.request);
    Handled done = handle(text, emptyHandler, c.dropOutcome, c.hasBufferedBytes);
    EXPECT_EQ(done.drops, c.drops);
    if (!c.drops.empty()) {
        EXPECT_EQ(done.firstDropLimit, c.dropLimit);
    }
    EXPECT_EQ(done.decision.closesAfterReply, c.closesAfterReply);
    EXPECT_EQ(done.output.find("Connection: close\r\n") != std::string::npos, c.writesClose)
        << done.output;
    EXPECT_EQ(done.decision.ending, c.ending);
}
using enum BodyDrop;
using enum Ending;
INSTANTIATE_TEST_SUITE_P(
    All, Decision,
    testing::Values(
        DecisionCase{.name = "noBody", .request = "POST /t HTTP/1.1\r\nHost: a\r\n\r\n"},
        DecisionCase{.name = "lengthJustUnderLimit",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n",
                     .drops = {beforeHead},
                     .dropLimit = 262145},
        DecisionCase{.name = "lengthAtLimitIsNotRead",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n",
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait},
        DecisionCase{.name = "chunkedIsRead",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                     .drops = {beforeHead},
                     .dropLimit = 262145},
        DecisionCase{.name = "chunkedGoesOnPastTheLimit",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                     .drops = {beforeHead},
                     .dropLimit = 262145,
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait,
                     .dropOutcome = BodyState::overLimit},
        DecisionCase{.name = "malformedBodyCloses",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                     .drops = {beforeHead},
                     .dropLimit = 262145,
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = close,
                     .dropOutcome = BodyState::failed},
        DecisionCase{.name = "malformedBodyWithBytesBehindLingers",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                     .drops = {beforeHead},
                     .dropLimit = 262145,
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait,
                     .dropOutcome = BodyState::failed,
                     .hasBufferedBytes = true},
        // Closing over a body nobody read half-closes and waits, so the peer still sending it
        // does not reset the reply away.
        DecisionCase{.name = "closingAnywayReadsNothing",
                     .request = "POST /t HTTP/1.0\r\nContent-Length: 300000\r\n\r\n",
                     .closesAfterReply = true,
                     .ending = halfCloseAndWait},
        DecisionCase{
            .name = "keepAlive10TooBig",
            .request =
                "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
            .closesAfterReply = true,
            .writesClose = true,
            .ending = halfCloseAndWait},
        DecisionCase{
            .name = "closeTokenReadsNothing",
            .request =
                "POST /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\n",
            .closesAfterReply = true,
            .writesClose = true,
            .ending = halfCloseAndWait},
        DecisionCase{.name = "closeWithoutBodyClosesAtOnce",
                     .request = "GET /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = close},
        DecisionCase{.name = "closeWithBytesBehindLingers",
                     .request = "GET /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait,
                     .hasBufferedBytes = true},
        DecisionCase{.name = "version10ClosesWithoutField",
                     .request = "GET /t HTTP/1.0\r\n\r\n",
                     .closesAfterReply = true,
                     .ending = close},
        DecisionCase{.name = "continueWithBody",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                "Content-Length: 5\r\n\r\n",
                     .drops = {afterReply},
                     .dropLimit = 262144,
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = close},
        DecisionCase{.name = "continueWithBodyAtLimitIsRead",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                "Content-Length: 262144\r\n\r\n",
                     .drops = {afterReply},
                     .dropLimit = 262144,
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = close},
        DecisionCase{.name = "continueWithBodyOverLimitIsNotRead",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                "Content-Length: 262145\r\n\r\n",
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait},
        DecisionCase{.name = "continueChunkedGoesOnPastTheLimit",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n",
                     .drops = {afterReply},
                     .dropLimit = 262144,
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait,
                     .dropOutcome = BodyState::overLimit},
        DecisionCase{.name = "continueWithoutBody",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n"},
        DecisionCase{
            .name = "continueOn10IsAnOrdinaryBody",
            .request = "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
                       "Content-Length: 5\r\n\r\n",
            .drops = {beforeHead},
            .dropLimit = 262145},
        DecisionCase{.name = "lengthAndChunkedReadsNothing",
                     .request = "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n",
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait},
        DecisionCase{.name = "optionsBodyWithinItsAllowance",
                     .request = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n",
                     .drops = {beforeCommit},
                     .dropLimit = 4096},
        // Over its allowance, the reply says "Connection: close" among its own fields.
        DecisionCase{.name = "optionsBodyOverItsAllowance",
                     .request = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n",
                     .drops = {beforeCommit},
                     .dropLimit = 4096,
                     .closesAfterReply = true,
                     .writesClose = true,
                     .ending = halfCloseAndWait,
                     .dropOutcome = BodyState::overLimit}),
    rowName<DecisionCase>);

} // namespace
