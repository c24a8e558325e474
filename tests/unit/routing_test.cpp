// routing: the pure path pieces as tables (cleaning, the redirect location, HTML escaping,
// matching), then completion and the body, reply and ending plans, from parsed request texts and
// from values, for the statuses, methods and versions the wire tests do not reach.
#include "httpfront/routing.hpp"

#include "support/client.hpp"
#include "support/rows.hpp"
#include "support/sink.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace httpfront;
using testing_support::PrintTo;
using testing_support::rowName;
using testing_support::StringSink;

// ---- cleanPath ----

struct CleanCase {
    const char* name;
    std::string_view in, want;
};
class CleanPath : public testing::TestWithParam<CleanCase> {};
TEST_P(CleanPath, DropsDotAndEmptySegmentsAndKeepsATrailingSlash) {
    EXPECT_EQ(cleanPath(GetParam().in), GetParam().want);
}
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
    rowName);

// ---- redirectLocation ----

struct LocationCase {
    const char* name;
    // The path and the query come separately, the query without its question mark, and want is the
    // complete location.
    std::string_view path, query, want;
};
class RedirectLocation : public testing::TestWithParam<LocationCase> {};
TEST_P(RedirectLocation, EscapesThePathAgainAndTheQuerysHighBytes) {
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
    rowName);

// ---- htmlEscape ----

struct EscapeCase {
    const char* name;
    std::string_view in, want;
};
class HtmlEscape : public testing::TestWithParam<EscapeCase> {};
TEST_P(HtmlEscape, EscapesTheFiveMarkupCharacters) {
    EXPECT_EQ(htmlEscape(GetParam().in), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, HtmlEscape,
    testing::Values(EscapeCase{"empty", "", ""}, EscapeCase{"plain", "/rank?q=1", "/rank?q=1"},
                    EscapeCase{"allFive", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
                    EscapeCase{"entityNotReused", "&amp;", "&amp;amp;"},
                    EscapeCase{"highBytesUntouched", "\xc3\xa9", "\xc3\xa9"}),
    rowName);

// ---- matchRoute ----

void rankStub(ResponseWriter&, const RequestView&) {}
// The stubs can be empty because the test compares the handler that matchRoute() returns and does
// not call it; each route needs a function of its own to be told apart.
void gcStub(ResponseWriter&, const RequestView&) {}
void percentStub(ResponseWriter&, const RequestView&) {}

// The last route holds a percent sign that starts no valid escape, which two rows of the table
// use.
const RouteTable stubRoutes = {{"/rank", rankStub}, {"/gc", gcStub}, {"/100%", percentStub}};

struct MatchCase {
    const char* name;
    std::string_view path;
    // The stub of the route that should match, or nullptr where no route should.
    Handler want;
};
class MatchRoute : public testing::TestWithParam<MatchCase> {};
TEST_P(MatchRoute, MatchesOneDecodedSegmentExactly) {
    EXPECT_EQ(matchRoute(stubRoutes, GetParam().path), GetParam().want);
}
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
    rowName);

// ---- completion and the plans ----

void emptyHandler(ResponseWriter&, const RequestView&) {}

// A request text parsed and routed to 'handler' at "/t": what handling decided, and the
// handler's response (committed, except an OPTIONS "*" reply). The text must outlive it.
struct Routed {
    RequestView view;
    RequestScratch scratch;
    ReplyWriter writer;
    Handled handled;

    Routed(std::string& text, Handler handler) {
        EXPECT_EQ(parseRequestText(text, view, scratch).status, HeadStatus::done);
        handled = routeRequest({{"/t", handler}}, view, writer);
    }
    // Completes the reply with the body as 'body' left it: the reply's bytes, Date values
    // masked, and its plan.
    std::pair<std::string, ReplyPlan> complete(BodyState body) {
        StringSink sink;
        ReplyPlan plan = completeResponse(writer, handled.request, handled.response, body, sink);
        return {testing_support::maskDates(sink.bytes), plan};
    }
};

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
        bool isRedirect = Routed(text, emptyHandler)
                              .complete(BodyState::absent)
                              .first.starts_with("HTTP/1.1 301 ");
        EXPECT_EQ(isRedirect, cleanPath(path) != path) << path;
    }
}

struct CompletionCase {
    const char* name;
    std::string_view request;
    Handler handler;
    // The whole reply, head and body, with the Date value masked as "<date>".
    std::string_view reply;
    // The opposite of keepsConnection in the plan, which is why the test negates it.
    bool closeAfter;
};
class Completion : public testing::TestWithParam<CompletionCase> {};
TEST_P(Completion, WritesTheFrontsFieldsAndPlansTheConnection) {
    std::string text(GetParam().request);
    auto [reply, plan] = Routed(text, GetParam().handler).complete(BodyState::absent);
    EXPECT_EQ(reply, GetParam().reply);
    EXPECT_EQ(bool{plan.keepsConnection}, !GetParam().closeAfter);
}

void status204Handler(ResponseWriter& writer, const RequestView&) {
    writer.commitStatus(204);
    writer.write("dropped");
}
void status304Handler(ResponseWriter& writer, const RequestView&) { writer.commitStatus(304); }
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

// The handler's fields come first, followed by what the front adds: Date, Content-Length,
// Content-Type and Connection, in that order. A close token counts in any letter case and anywhere
// in a list, as in "x, Close". For HTTP/1.0 only the first Connection field can ask for
// keep-alive, so "x" followed by "keep-alive" still closes. A request for HTTP/1.7 is answered as
// HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(
    All, Completion,
    testing::Values(
        CompletionCase{.name = "noContentHasNoLengthTypeOrBody",
                       .request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       .handler = status204Handler,
                       .reply = "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n",
                       .closeAfter = false},
        CompletionCase{.name = "notModifiedHasNoLength",
                       .request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       .handler = status304Handler,
                       .reply = "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n",
                       .closeAfter = false},
        CompletionCase{.name = "emptyBodyGetsLengthZero",
                       .request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       .handler = emptyHandler,
                       .reply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                       .closeAfter = false},
        CompletionCase{.name = "headWithoutBodyHasNoLength",
                       .request = "HEAD /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       .handler = emptyHandler,
                       .reply = "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n",
                       .closeAfter = false},
        CompletionCase{.name = "headWithBodyHasLengthAndTypeNoBody",
                       .request = "HEAD /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       .handler = threeBytesHandler,
                       .reply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n\r\n",
                       .closeAfter = false},
        CompletionCase{.name = "contentEncodingStopsSniffing",
                       .request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       .handler = encodedHandler,
                       .reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: <date>\r\n"
                                "Content-Length: 3\r\n\r\nabc",
                       .closeAfter = false},
        CompletionCase{.name = "invalidNameIsNoContentLength",
                       .request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                       .handler = invalidLengthNameHandler,
                       .reply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n\r\nabc",
                       .closeAfter = false},
        CompletionCase{
            .name = "closeTokenReplacesHandlerConnection",
            .request = "GET /t HTTP/1.1\r\nHost: a\r\nConnection: x, Close\r\n\r\n",
            .handler = keepAliveFieldHandler,
            .reply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nabc",
            .closeAfter = true},
        CompletionCase{
            .name = "keepAlive10WithHandlerConnectionAddsNone",
            .request = "GET /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
            .handler = keepAliveFieldHandler,
            .reply = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nDate: <date>\r\n"
                     "Content-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc",
            .closeAfter = false},
        CompletionCase{
            .name = "keepAlive10WithBodylessStatus",
            .request = "GET /t HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
            .handler = status204Handler,
            .reply = "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n",
            .closeAfter = false},
        CompletionCase{
            .name = "keepAlive10OnlyFromFirstConnectionValue",
            .request = "GET /t HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n",
            .handler = emptyHandler,
            .reply = "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
            .closeAfter = true},
        CompletionCase{.name = "laterMinorVersionAnsweredAs11",
                       .request = "GET /t HTTP/1.7\r\nHost: a\r\n\r\n",
                       .handler = emptyHandler,
                       .reply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                       .closeAfter = false}),
    rowName);

// The body plan: whether, when and how much of a body nobody read is dropped, as the request and
// the handler's response decide it.
struct BodyPlanCase {
    const char* name;
    // Holds the head only, even where it announces a body: planning goes by what the head
    // declares, and no body byte is needed.
    std::string_view request;
    BodyPlan plan;
    Handler handler = emptyHandler;
};
class BodyPlans : public testing::TestWithParam<BodyPlanCase> {};
TEST_P(BodyPlans, DropsWhatAKeptConnectionMustReadPast) {
    std::string text(GetParam().request);
    EXPECT_EQ(BodyPlan{Routed(text, GetParam().handler).handled.plan}, GetParam().plan);
}
void closeFieldHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Connection", "close");
}
// Writes 3,000 bytes: more than the body buffer holds, so the length is not known in advance.
void overflowingHandler(ResponseWriter& writer, const RequestView&) {
    writer.write(std::string(3000, 'x'));
}
// The same body with its own Content-Length.
void overflowingWithLengthHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Content-Length", "3000");
    writer.write(std::string(3000, 'x'));
}
constexpr BodyPlan noDrop = BodyPlan::none;
constexpr BodyPlan dropBeforeReply = BodyPlan::dropBeforeReply;
constexpr BodyPlan dropAfterReply = BodyPlan::dropAfterReply;
INSTANTIATE_TEST_SUITE_P(
    All, BodyPlans,
    testing::Values(
        BodyPlanCase{"noBody", "POST /t HTTP/1.1\r\nHost: a\r\n\r\n", noDrop},
        BodyPlanCase{"lengthJustUnderLimit",
                     "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n",
                     dropBeforeReply},
        BodyPlanCase{"lengthAtLimitIsNotRead",
                     "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n", noDrop},
        BodyPlanCase{"chunkedIsRead",
                     "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                     dropBeforeReply},
        BodyPlanCase{"closingAnywayReadsNothing",
                     "POST /t HTTP/1.0\r\nContent-Length: 300000\r\n\r\n", noDrop},
        BodyPlanCase{"version10ClosingReadsNothing",
                     "POST /t HTTP/1.0\r\nContent-Length: 5\r\n\r\n", noDrop},
        BodyPlanCase{"keepAlive10Reads",
                     "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n",
                     dropBeforeReply},
        BodyPlanCase{
            "closeTokenReadsNothing",
            "POST /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\n",
            noDrop},
        BodyPlanCase{"continueWithBody",
                     "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                     "Content-Length: 5\r\n\r\n",
                     dropAfterReply},
        BodyPlanCase{"continueWithBodyAtLimitIsRead",
                     "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                     "Content-Length: 262144\r\n\r\n",
                     dropAfterReply},
        BodyPlanCase{"continueWithBodyOverLimitIsNotRead",
                     "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                     "Content-Length: 262145\r\n\r\n",
                     noDrop},
        BodyPlanCase{"continueChunked",
                     "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n",
                     dropAfterReply},
        BodyPlanCase{"continueWithoutBody",
                     "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", noDrop},
        BodyPlanCase{"continueOn10IsAnOrdinaryBody",
                     "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
                     "Content-Length: 5\r\n\r\n",
                     dropBeforeReply},
        BodyPlanCase{"lengthAndChunkedReadsNothing",
                     "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n",
                     noDrop},
        BodyPlanCase{"unknownExpectationReadsNothing",
                     "POST /t HTTP/1.1\r\nHost: a\r\nExpect: x\r\nContent-Length: 5\r\n\r\n",
                     noDrop},
        BodyPlanCase{"optionsBodyHasItsAllowance",
                     "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n",
                     BodyPlan::dropOptionsBody},
        // The response side: a connection the handler's reply closes reads nothing more.
        BodyPlanCase{"handlerSaysCloseReadsNothing",
                     "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", noDrop,
                     closeFieldHandler},
        BodyPlanCase{"handlerSaysCloseAfterContinueStillDrops",
                     "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                     "Content-Length: 5\r\n\r\n",
                     dropAfterReply, closeFieldHandler},
        BodyPlanCase{"overflowOn11IsChunkedAndReads",
                     "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", dropBeforeReply,
                     overflowingHandler},
        BodyPlanCase{"keepAlive10OverflowEndsWithTheConnection",
                     "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n",
                     noDrop, overflowingHandler},
        BodyPlanCase{"keepAlive10OverflowWithOwnLengthReads",
                     "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n",
                     dropBeforeReply, overflowingWithLengthHandler},
        BodyPlanCase{"keepAlive10BodylessStatusReads",
                     "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n",
                     dropBeforeReply, status204Handler}),
    rowName);

// The reply once any drop before the reply is done: whether the connection is kept, and whether
// the reply says "Connection: close", for each way a body can turn out.
struct BodyOutcomeCase {
    const char* name;
    std::string_view request;
    // How reading the body is supposed to have ended. The test passes it in directly, so a row can
    // pair a request with any outcome without sending body bytes.
    BodyState body;
    // Checked separately from writesClose because the two are not opposites: an HTTP/1.0
    // connection can close with no field to say so.
    bool keepsConnection;
    bool writesClose; // the reply carries "Connection: close"
    Handler handler = emptyHandler;
};
class ReplyAfterTheBody : public testing::TestWithParam<BodyOutcomeCase> {};
TEST_P(ReplyAfterTheBody, KeepsTheConnectionOnlyWhenTheBodyIsOutOfTheWay) {
    const BodyOutcomeCase& c = GetParam();
    std::string text(c.request);
    auto [reply, plan] = Routed(text, c.handler).complete(c.body);
    EXPECT_EQ(bool{plan.keepsConnection}, c.keepsConnection);
    EXPECT_EQ(reply.find("Connection: close\r\n") != std::string::npos, c.writesClose) << reply;
}
INSTANTIATE_TEST_SUITE_P(
    All, ReplyAfterTheBody,
    testing::Values(
        BodyOutcomeCase{.name = "noBody",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\n\r\n",
                        .body = BodyState::absent,
                        .keepsConnection = true,
                        .writesClose = false},
        BodyOutcomeCase{.name = "bodyDroppedToItsEnd",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
                        .body = BodyState::ended,
                        .keepsConnection = true,
                        .writesClose = false},
        BodyOutcomeCase{.name = "lengthAtLimitIsNotRead",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n",
                        .body = BodyState::unread,
                        .keepsConnection = false,
                        .writesClose = true},
        BodyOutcomeCase{
            .name = "chunkedGoesOnPastTheLimit",
            .request = "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
            .body = BodyState::overLimit,
            .keepsConnection = false,
            .writesClose = true},
        BodyOutcomeCase{
            .name = "malformedBodyCloses",
            .request = "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
            .body = BodyState::failed,
            .keepsConnection = false,
            .writesClose = true},
        BodyOutcomeCase{.name = "bodyCutShortCloses",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
                        .body = BodyState::cutShort,
                        .keepsConnection = false,
                        .writesClose = true},
        BodyOutcomeCase{.name = "version10ClosesWithoutField",
                        .request = "POST /t HTTP/1.0\r\nContent-Length: 300000\r\n\r\n",
                        .body = BodyState::unread,
                        .keepsConnection = false,
                        .writesClose = false},
        BodyOutcomeCase{.name = "keepAlive10TooBig",
                        .request = "POST /t HTTP/1.0\r\nConnection: keep-alive\r\n"
                                   "Content-Length: 300000\r\n\r\n",
                        .body = BodyState::unread,
                        .keepsConnection = false,
                        .writesClose = true},
        BodyOutcomeCase{.name = "closeToken",
                        .request = "GET /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                        .body = BodyState::absent,
                        .keepsConnection = false,
                        .writesClose = true},
        BodyOutcomeCase{.name = "handlerSaysClose",
                        .request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                        .body = BodyState::absent,
                        .keepsConnection = false,
                        .writesClose = true,
                        .handler = closeFieldHandler},
        BodyOutcomeCase{.name = "continueWithBody",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                   "Content-Length: 5\r\n\r\n",
                        .body = BodyState::unread,
                        .keepsConnection = false,
                        .writesClose = true},
        BodyOutcomeCase{.name = "optionsBodyWithinItsAllowance",
                        .request = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n",
                        .body = BodyState::ended,
                        .keepsConnection = true,
                        .writesClose = false},
        // Over its allowance, the reply says "Connection: close" among its own fields.
        BodyOutcomeCase{.name = "optionsBodyOverItsAllowance",
                        .request = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n",
                        .body = BodyState::overLimit,
                        .keepsConnection = false,
                        .writesClose = true}),
    rowName);

TEST(ReplyAfterTheBody, OptionsOverItsAllowanceSaysCloseAmongItsOwnFields) {
    std::string text = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n";
    EXPECT_EQ(Routed(text, emptyHandler).complete(BodyState::overLimit).first,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
}

// The reply plan from values alone: each request, response and body fact that changes whether the
// connection is kept and what the front writes about it.
struct FactsCase {
    const char* name;
    // Plain values with no parsing and no writer behind them, so a row can state combinations that
    // would be awkward to bring about with a request text.
    RequestFacts request;
    ResponseFacts response;
    BodyState body;
    // All three members are compared, so a row also states which Connection line the front must
    // not write.
    ReplyPlan plan;
};
class ReplyPlanFromFacts : public testing::TestWithParam<FactsCase> {};
TEST_P(ReplyPlanFromFacts, DecidesTheConnectionAndWhatTheFrontSaysOfIt) {
    const FactsCase& c = GetParam();
    ReplyPlan plan = planReply(c.request, c.response, c.body);
    EXPECT_EQ(bool{plan.keepsConnection}, bool{c.plan.keepsConnection});
    EXPECT_EQ(bool{plan.frontSaysClose}, bool{c.plan.frontSaysClose});
    EXPECT_EQ(bool{plan.frontSaysKeepAlive}, bool{c.plan.frontSaysKeepAlive});
}
constexpr RequestFacts version11{};
constexpr RequestFacts version11Body{.hasBody = true};
constexpr RequestFacts version10{.isAtLeast11 = false};
constexpr RequestFacts keepAlive10{.isAtLeast11 = false, .wantsKeepAlive10 = true};
constexpr RequestFacts keepAlive10Body{
    .isAtLeast11 = false, .wantsKeepAlive10 = true, .hasBody = true};
constexpr ResponseFacts withLength{.isCommitted = true, .lengthIsKnown = true};
constexpr ResponseFacts handlerClose{
    .isCommitted = true, .saysClose = true, .hasConnectionField = true, .lengthIsKnown = true};
constexpr ReplyPlan kept{};
constexpr ReplyPlan keptAlive10{.frontSaysKeepAlive = true};
constexpr ReplyPlan closesSayingSo{.keepsConnection = false, .frontSaysClose = true};
constexpr ReplyPlan closesQuietly{.keepsConnection = false};
INSTANTIATE_TEST_SUITE_P(
    All, ReplyPlanFromFacts,
    testing::Values(
        FactsCase{"kept", version11, withLength, BodyState::absent, kept},
        FactsCase{"bodyEndedKeeps", version11Body, withLength, BodyState::ended, kept},
        // Unread while nothing else closes: declared too long to drop.
        FactsCase{"bodyUnreadIsOverLimit", version11Body, withLength, BodyState::unread,
                  closesSayingSo},
        FactsCase{"bodyOverLimit", version11Body, withLength, BodyState::overLimit, closesSayingSo},
        FactsCase{"bodyFailed", version11Body, withLength, BodyState::failed, closesSayingSo},
        FactsCase{"bodyCutShort", version11Body, withLength, BodyState::cutShort, closesSayingSo},
        FactsCase{
            "closeToken", {.asksToClose = true}, withLength, BodyState::absent, closesSayingSo},
        FactsCase{"framingForcesClose",
                  {.framingForcesClose = true, .hasBody = true},
                  withLength,
                  BodyState::ended,
                  closesSayingSo},
        FactsCase{"continueBodyUnread",
                  {.expectsContinue = true, .hasBody = true},
                  withLength,
                  BodyState::unread,
                  closesSayingSo},
        // The handler's own "Connection: close" stays; the front adds none.
        FactsCase{"handlerSaysClose", version11, handlerClose, BodyState::absent, closesQuietly},
        FactsCase{"handlerSaysCloseOverLimit", version11Body, handlerClose, BodyState::overLimit,
                  closesQuietly},
        // A 1.0 peer expects the close without the field, unless its body was cut short.
        FactsCase{"version10Closes", version10, withLength, BodyState::absent, closesQuietly},
        FactsCase{"version10BodyUnread",
                  {.isAtLeast11 = false, .hasBody = true},
                  withLength,
                  BodyState::unread,
                  closesQuietly},
        FactsCase{"keepAlive10BodyFailed", keepAlive10Body, withLength, BodyState::failed,
                  closesQuietly},
        FactsCase{"keepAlive10BodyOverLimit", keepAlive10Body, withLength, BodyState::overLimit,
                  closesSayingSo},
        FactsCase{"keepAlive10", keepAlive10, withLength, BodyState::absent, keptAlive10},
        FactsCase{"keepAlive10OwnConnectionField",
                  keepAlive10,
                  {.isCommitted = true, .hasConnectionField = true, .lengthIsKnown = true},
                  BodyState::absent,
                  kept},
        FactsCase{"keepAlive10HeadWithoutLength",
                  {.isHead = true, .isAtLeast11 = false, .wantsKeepAlive10 = true},
                  {.isCommitted = true},
                  BodyState::absent,
                  keptAlive10},
        FactsCase{"keepAlive10BodylessStatus",
                  keepAlive10,
                  {.isCommitted = true, .allowsBody = false},
                  BodyState::absent,
                  keptAlive10},
        // No length (a handler's own Transfer-Encoding, say): the body ends with the connection.
        FactsCase{"keepAlive10WithoutLength",
                  keepAlive10,
                  {.isCommitted = true},
                  BodyState::absent,
                  closesQuietly}),
    rowName);

// Whether a request said it is its peer's last, read to its end.
struct LastRequestCase {
    const char* name;
    std::string_view request;
    BodyState body;
    // True only if the peer has said it sends nothing more and its body is absent or was read to
    // its end.
    bool isLast;
};
class LastRequest : public testing::TestWithParam<LastRequestCase> {};
TEST_P(LastRequest, IsLastOnlyWhenItSaysSoAndItsBodyEnded) {
    std::string text(GetParam().request);
    EXPECT_EQ(isLastRequest(Routed(text, emptyHandler).handled.request, GetParam().body),
              GetParam().isLast);
}
INSTANTIATE_TEST_SUITE_P(
    All, LastRequest,
    testing::Values(
        LastRequestCase{.name = "keptAlive11",
                        .request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n",
                        .body = BodyState::absent,
                        .isLast = false},
        LastRequestCase{.name = "closeToken",
                        .request = "GET /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                        .body = BodyState::absent,
                        .isLast = true},
        LastRequestCase{.name = "version10",
                        .request = "GET /t HTTP/1.0\r\n\r\n",
                        .body = BodyState::absent,
                        .isLast = true},
        LastRequestCase{.name = "version10KeepAlive",
                        .request = "GET /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                        .body = BodyState::absent,
                        .isLast = false},
        LastRequestCase{.name = "closeTokenBodyReadToItsEnd",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                   "Content-Length: 5\r\n\r\n",
                        .body = BodyState::ended,
                        .isLast = true},
        LastRequestCase{.name = "closeTokenBodyUnread",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                   "Content-Length: 5\r\n\r\n",
                        .body = BodyState::unread,
                        .isLast = false},
        LastRequestCase{.name = "version10BodyOverLimit",
                        .request = "POST /t HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
                        .body = BodyState::overLimit,
                        .isLast = false},
        // Framing that could hide a second request closes the connection, but the peer did not
        // say that it sends nothing more.
        LastRequestCase{.name = "lengthAndChunkedIsNoPromise",
                        .request = "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n",
                        .body = BodyState::absent,
                        .isLast = false}),
    rowName);

// How a connection ends, from values alone.
struct EndingCase {
    const char* name;
    // Members a row leaves out keep their defaults. The row with empty braces shows that these
    // mean a connection not kept, no promise from the peer, no close seen and no bytes waiting.
    EndingFacts facts;
    Ending ending;
};
class Endings : public testing::TestWithParam<EndingCase> {};
TEST_P(Endings, CloseAtOnceOnlyWhenNothingMoreCanArrive) {
    EXPECT_EQ(endConnection(GetParam().facts), GetParam().ending);
}
INSTANTIATE_TEST_SUITE_P(
    All, Endings,
    testing::Values(EndingCase{"kept", {.keepsConnection = true}, Ending::keepReading},
                    EndingCase{"keptWithBytesBehind",
                               {.keepsConnection = true, .hasUnreadBytes = true},
                               Ending::keepReading},
                    EndingCase{
                        "lastRequestWithNothingBehind", {.requestWasLast = true}, Ending::close},
                    EndingCase{"lastRequestWithBytesBehind",
                               {.requestWasLast = true, .hasUnreadBytes = true},
                               Ending::linger},
                    EndingCase{"peerClosed", {.peerHasClosed = true}, Ending::close},
                    EndingCase{"peerClosedWithBytesBehind",
                               {.peerHasClosed = true, .hasUnreadBytes = true},
                               Ending::close},
                    // Every other close, a failure reply among them, lingers whether or not bytes
                    // have arrived yet: the peer promised nothing.
                    EndingCase{"noPromiseNothingBuffered", {}, Ending::linger},
                    EndingCase{"noPromiseBytesBuffered", {.hasUnreadBytes = true}, Ending::linger}),
    rowName);

} // namespace
