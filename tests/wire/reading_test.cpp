// Reading requests on the wire: the failure replies byte for byte, unusual requests that are
// served, the head budget with its delayed close, a peer that goes away mid-request, a handler
// that throws, and the framing mends that end a connection after its request.
#include "wire/front.hpp"

#include <poll.h>
#include <stdexcept>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// One request on a fresh connection: the bytes sent, whether the client then shuts down its
// sending side, the exact reply, and whether the server closes afterwards.
struct ReadingCase {
    const char* name;
    std::string_view request;
    bool halfCloses = false;
    std::string reply;
    bool closes;
};

class Reading : public WireTest, public testing::WithParamInterface<ReadingCase> {};

TEST_P(Reading, ExactReply) {
    const ReadingCase& c = GetParam();
    Client client(front.port());
    client.send(c.request);
    if (c.halfCloses)
        client.shutdownWrite();
    EXPECT_EQ(receiveMasked(client, c.reply), c.reply);
    if (c.closes)
        EXPECT_TRUE(client.isClosedByPeer());
    else
        EXPECT_TRUE(client.staysOpenAndQuiet(100ms));
    EXPECT_TRUE(front.logLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Reading,
    testing::Values(
        ReadingCase{.name = "version20",
                    .request = "GET /rank HTTP/2.0\r\nHost: a\r\n\r\n",
                    .reply = std::string(versionNotSupportedReply),
                    .closes = true},
        ReadingCase{.name = "unsupportedEncoding",
                    .request = "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                    .reply = std::string(encodingNotImplementedReply),
                    .closes = true},
        ReadingCase{.name = "missingHost",
                    .request = "GET /rank HTTP/1.1\r\n\r\n",
                    .reply = std::string(missingHostReply),
                    .closes = true},
        ReadingCase{.name = "malformedHostOn10",
                    .request = "GET /rank HTTP/1.0\r\nHost: a/b\r\n\r\n",
                    .reply = std::string(malformedHostReply),
                    .closes = true},
        ReadingCase{.name = "invalidHeaderName",
                    .request = "GET /rank HTTP/1.1\r\nHost: a\r\nX-GC-Msg-Type : 4006\r\n\r\n",
                    .reply = std::string(invalidHeaderNameReply),
                    .closes = true},
        // The version is checked before the Host rules, whose first is a single Host field.
        ReadingCase{.name = "versionBeforeHostCount",
                    .request = "GET /gc HTTP/2.0\r\nHost: a\r\nHost: b\r\n\r\n",
                    .reply = std::string(versionNotSupportedReply),
                    .closes = true},
        ReadingCase{.name = "malformedEscapeInQuery",
                    .request = "GET /rank?a=%zz HTTP/1.1\r\nHost: a\r\n\r\n",
                    .reply = std::string(badRequestReply),
                    .closes = true},
        ReadingCase{.name = "cutEscapeInQuery",
                    .request = "GET /rank?a=% HTTP/1.1\r\nHost: a\r\n\r\n",
                    .reply = std::string(badRequestReply),
                    .closes = true},
        ReadingCase{.name = "badByteInName",
                    .request = "GET /rank HTTP/1.1\r\nHost: a\r\nX@Y: 1\r\n\r\n",
                    .reply = std::string(badRequestReply),
                    .closes = true},
        ReadingCase{
            .name = "differingLengths",
            .request = "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: "
                       "2\r\n\r\nab",
            .reply = std::string(badRequestReply),
            .closes = true},
        ReadingCase{.name = "emptyLineFirst",
                    .request = "\r\nGET /rank HTTP/1.1\r\nHost: a\r\n\r\n",
                    .reply = std::string(badRequestReply),
                    .closes = true},
        // The bad line is answered while the head is still open.
        ReadingCase{.name = "badLineBeforeTheHeadEnds",
                    .request = "GET /rank HTTP/1.1\r\nHost: a\r\nNoColon\r\n",
                    .reply = std::string(badRequestReply),
                    .closes = true},
        ReadingCase{.name = "closedInRequestLine",
                    .request = "GET /ra",
                    .halfCloses = true,
                    .reply = std::string(badRequestReply),
                    .closes = true},
        ReadingCase{.name = "closedInHead",
                    .request = "GET /rank HTTP/1.1\r\nHost: a\r\n",
                    .halfCloses = true,
                    .reply = std::string(badRequestReply),
                    .closes = true}),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    Served, Reading,
    testing::Values(
        ReadingCase{.name = "version10NeedsNoHost",
                    .request = "GET /rank HTTP/1.0\r\n\r\n",
                    .reply = std::string(rank10Reply),
                    .closes = true},
        ReadingCase{.name = "version17AsVersion11",
                    .request = "GET /rank HTTP/1.7\r\nHost: a\r\n\r\n",
                    .reply = std::string(rankReply),
                    .closes = false},
        ReadingCase{.name = "prefaceAnsweredByRouting",
                    .request = "PRI * HTTP/2.0\r\n\r\n",
                    .reply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
                             "Content-Length: 0\r\n\r\n",
                    .closes = true},
        // Chunked framing beside a length: served by the chunks, then the connection ends,
        // so the bytes a length-reading proxy would take for a request are never answered.
        ReadingCase{.name = "chunkedBesideLengthCloses",
                    .request = "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                               "Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                               "GET /rank HTTP/1.1\r\nHost: a\r\n\r\n",
                    .reply = std::string(rankCloseReply),
                    .closes = true},
        // A malformed trailer line is malformed framing: the reply says so and the request
        // behind it is never read.
        ReadingCase{
            .name = "malformedTrailerCloses",
            .request = "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "0\r\nbad\r\n\r\nGET /rank HTTP/1.1\r\nHost: a\r\n\r\n",
            .reply = std::string(rankCloseReply),
            .closes = true},
        ReadingCase{.name = "escapeInAbsoluteUrlHost",
                    .request = "GET http://a%41b/rank HTTP/1.1\r\nHost: t\r\n\r\n",
                    .reply = std::string(rankReply),
                    .closes = false},
        // A 1.0 request ignores Transfer-Encoding, and is not kept alive after one.
        ReadingCase{
            .name = "encodingOn10EndsKeepAlive",
            .request = "GET /rank HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
                       "chunked\r\n\r\nGET /rank HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
            .reply = std::string(rank10Reply),
            .closes = true},
        ReadingCase{
            .name = "fourLineEndsAfterPostSkipped",
            .request = "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab\r\n\r\n"
                       "GET /rank HTTP/1.1\r\nHost: a\r\n\r\n",
            .reply = std::string(rankReply) + std::string(rankReply),
            .closes = false},
        ReadingCase{
            .name = "fiveLineEndsAfterPostFail",
            .request = "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab\r\n\r\n\n"
                       "GET /rank HTTP/1.1\r\nHost: a\r\n\r\n",
            .reply = std::string(rankReply) + std::string(badRequestReply),
            .closes = true},
        // Line ends skipped after a POST are no request: closing after them is closing between
        // requests, which gets no reply.
        ReadingCase{.name = "closedAfterSkippedLineEnds",
                    .request = "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n\r\n",
                    .halfCloses = true,
                    .reply = std::string(rankReply),
                    .closes = true}),
    rowName);

// A complete head of exactly the budget, 1,048,576 + 4,096 bytes, is still read.
constexpr std::size_t headBudget = 1048576 + 4096;

std::string headOfSize(std::size_t size) {
    std::string head = "GET /rank HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    head += std::string(size - head.size() - 4, 'x');
    head += "\r\n\r\n";
    return head;
}

TEST_F(WireTest, HeadOfExactlyTheBudgetIsRead) {
    Client client(front.port());
    client.send(headOfSize(headBudget));
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    client.send(rankRequest);
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
}

// One byte more gets 431; the server then shuts down its sending side (the client reads end of
// input), drops what still arrives, and closes about 500 ms later.
TEST_F(WireTest, HeadOverTheBudgetGets431ThenHalfCloseThenClose) {
    checkReplyThenLingeringClose(front.port(), headOfSize(headBudget + 1), headTooLargeReply);
}

// A peer that goes away with a reset in the middle of a head gets no reply, before the reset or
// after it, and leaves no log line. One loop: a fresh connection served after each step shows
// that the loop has read the unfinished head, and then seen the reset, before it is checked.
TEST_F(OneLoopWireTest, ResetMidRequestGetsNoReplyAndNoLogLine) {
    Client client(front.port());
    client.send("GET /rank HTTP/1.1\r\nHost: a\r\n");
    expectFreshConnectionServed(front.port());
    EXPECT_TRUE(client.hasNothingToRead()) << "a reply to an unfinished head";
    client.reset();
    expectFreshConnectionServed(front.port());
    EXPECT_TRUE(front.logLines().empty());
}

// ---- a handler that throws ----

void throwingHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView&) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write("never sent");
    throw std::runtime_error("handler failed");
}

class HandlerFailure : public testing::Test {
  protected:
    static httpfront::RouteTable routes() {
        httpfront::RouteTable table = testRoutes();
        table.push_back({"/throw", throwingHandler});
        return table;
    }
    RunningFront front{routes()};
};

// One error-log line with the peer, the failure and a trace; that connection closes without the
// failed reply, and every other connection goes on being served.
TEST_F(HandlerFailure, LoggedOnceConnectionClosedWithoutReplyServingGoesOn) {
    Client bystander(front.port());
    bystander.send(rankRequest);
    EXPECT_EQ(receiveMasked(bystander, rankReply), rankReply);

    Client client(front.port());
    client.send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.receiveAll(), "");

    std::vector<std::string> lines = front.logLines();
    ASSERT_EQ(lines.size(), 1u);
    std::string prefix = "http: panic serving 127.0.0.1:" + std::to_string(client.localPort()) +
                         ": handler failed\n";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(lines[0].size(), prefix.size()) << "no trace";
    EXPECT_LE(lines[0].size(), prefix.size() + 65536);

    bystander.send(rankRequest);
    EXPECT_EQ(receiveMasked(bystander, rankReply), rankReply);
    Client fresh(front.port());
    fresh.send(rankRequest);
    EXPECT_EQ(receiveMasked(fresh, rankReply), rankReply);
}

// Only the failed request's reply is lost: the reply to the request before it, pipelined in
// the same send, still goes out.
TEST_F(HandlerFailure, EarlierPipelinedReplyStillSent) {
    Client client(front.port());
    client.send("GET /rank HTTP/1.1\r\nHost: a\r\n\r\nGET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(maskDates(client.receiveAll()), rankReply);
    EXPECT_EQ(front.logLines().size(), 1u);
}

} // namespace
