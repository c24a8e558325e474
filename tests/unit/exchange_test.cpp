// exchange: one request's steps over a real read buffer and output, without a socket. Requests
// are served through one exchange in the connection's order of steps, the bytes arriving at once
// and in pieces (pipelined requests, bodies dropped, the head budget, failures); then what handle
// and dropBody report, the failed heads whose bytes are consumed, and the memory of a reply that
// an exchange given back must not keep.
#include "httpfront/exchange.hpp"

#include "support/bytes.hpp"
#include "support/client.hpp"
#include "support/head_reading.hpp"
#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <malloc.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace httpfront;
using testing_support::maskDates;
using testing_support::pattern;
using testing_support::PrintTo;
using testing_support::rowName;

constexpr std::uint32_t roomyBudget = 1048576;
constexpr std::string_view peer = "peer";

// Writes the query and the peer's text, so that each reply names the request it answers.
void echoHandler(ResponseWriter& writer, const RequestView& request) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(request.query);
    writer.write("@");
    writer.write(request.peerAddress);
}
// Fills the writer's body buffer exactly: three such replies outgrow one output block.
void fullBufferHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(pattern(ResponseWriter::bodyBufferSize));
}
// A body far over what a reset writer keeps.
constexpr std::size_t largeBodySize = 65536;
void largeHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(pattern(largeBodySize));
}

const RouteTable routes = {
    {"/q", echoHandler}, {"/full", fullBufferHandler}, {"/large", largeHandler}};

std::string get(std::string_view query) {
    return "GET /q?" + std::string(query) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}
std::string post(std::string_view query, std::string_view body) {
    return "POST /q?" + std::string(query) +
           " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}
std::string chunkedPost(std::string_view query, std::string_view chunks) {
    return "POST /q?" + std::string(query) +
           " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

// The head of the reply with 'body', Date masked, with a Connection field when one is given.
std::string replyHead(std::string_view body, std::string_view connection = {}) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (!connection.empty())
        head += "Connection: " + std::string(connection) + "\r\n";
    return head + "\r\n";
}
// The echo handler's reply to the request with 'query'.
std::string reply(std::string_view query, std::string_view connection = {}) {
    std::string body = std::string(query) + "@" + std::string(peer);
    return replyHead(body, connection) + body;
}
// Its reply to HEAD: the same head, no body.
std::string headReply(std::string_view query) {
    return replyHead(std::string(query) + "@" + std::string(peer));
}

// A connection's read buffer and output over the loop's blocks, given back at the end.
struct Buffers {
    BlockPool blocks;
    ByteBuffer input, output;
    Buffers() = default;
    Buffers(const Buffers&) = delete;
    ~Buffers() {
        input.release(blocks);
        output.release(blocks);
    }
};

// What serving the bytes that arrived gave: the output, and how serving stopped.
struct Served {
    std::string replies; // Date values masked
    // "served" (no next request begun), "needsMore", "closes", a head's failure, or
    // "servedAgain" (more requests than bytes)
    std::string end;
    bool operator==(const Served&) const = default;
    friend void PrintTo(const Served& s, std::ostream* os) {
        *os << testing_support::shown(s.replies) << "\n  then " << s.end;
    }
};

// Serves 'arriving' through one exchange, in the connection's order of steps, the bytes
// arriving at most 'step' at a time: a head reads no more than its budget has left and counts
// what it read, a body reads on until its drop ends, and the next head starts after the reply.
// Every request takes at least one of the bytes, so more requests than bytes mean one was
// served again.
Served serve(std::string_view arriving, std::size_t step, std::uint32_t budget = roomyBudget) {
    Buffers buffers;
    Exchange exchange;
    std::size_t arrived = 0;
    auto arrive = [&](std::size_t most) {
        std::size_t size = std::min({step, most, arriving.size() - arrived});
        buffers.input.append(buffers.blocks, arriving.substr(arrived, size));
        arrived += size;
        return size;
    };
    auto stop = [&](std::string_view end) {
        return Served{maskDates(std::string(buffers.output.bytes())), std::string(end)};
    };
    auto dropBody = [&]() -> std::optional<BodyState> {
        for (;;) {
            if (std::optional<BodyState> body = exchange.dropBody(buffers.input))
                return body;
            if (arrive(SIZE_MAX) == 0)
                return std::nullopt;
        }
    };
    bool afterPost = false;
    for (std::size_t handled = 0; handled <= arriving.size(); ++handled) {
        exchange.startHead(budget, afterPost);
        HeadScan scan;
        while (!(scan = exchange.scanHead(buffers.input)).isComplete) {
            std::size_t size = arrive(exchange.headBytesLeft());
            if (size == 0)
                return stop(exchange.hasBegun(buffers.input) ? "needsMore" : "served");
            exchange.countHeadBytes(size);
        }
        if (scan.failure != ReadFailure::none)
            return stop(failureName(scan.failure));
        Handled request = exchange.handle(routes, peer, buffers.input);
        BodyState body = request.body;
        if (request.drop == BodyDrop::beforeReply) {
            std::optional<BodyState> dropped = dropBody();
            if (!dropped)
                return stop("needsMore");
            body = *dropped;
        }
        ReplyPlan plan = exchange.completeReply(buffers.output, buffers.blocks, body);
        if (request.drop == BodyDrop::afterReply && !dropBody())
            return stop("needsMore");
        if (!plan.keepsConnection)
            return stop("closes");
        afterPost = request.wasPost;
    }
    return stop("servedAgain");
}

struct ServeCase {
    const char* name;
    std::string arriving;
    std::string replies;
    std::string end = "served";
    std::uint32_t budget = roomyBudget;
};
class Serving : public testing::TestWithParam<ServeCase> {};

// Each row is served with its bytes arriving at once, one at a time and seven at a time: the
// scan resumes inside lines, the buffer moves its bytes, and each step waits for more.
TEST_P(Serving, AtOnceAndInPieces) {
    const ServeCase& c = GetParam();
    for (std::size_t step : {SIZE_MAX, std::size_t(1), std::size_t(7)}) {
        SCOPED_TRACE("arriving " + std::to_string(step) + " bytes at a time");
        EXPECT_EQ(serve(c.arriving, step, c.budget), (Served{c.replies, c.end}));
    }
}

const std::string fullReply =
    replyHead(pattern(ResponseWriter::bodyBufferSize)) + pattern(ResponseWriter::bodyBufferSize);
const std::string fullRequest = "GET /full HTTP/1.1\r\nHost: a\r\n\r\n";
// A chunk of 262,146 bytes: one more than the front drops of a body before its reply.
const std::string overLimitChunk = "40002\r\n" + pattern(262146) + "\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    All, Serving,
    testing::Values(ServeCase{.name = "pipelinedRequestsEachAnsweredOnceInOrder",
                              .arriving = get("1") + get("2") + get("3"),
                              .replies = reply("1") + reply("2") + reply("3")},
                    ServeCase{.name = "headThenGetHasItsBody",
                              .arriving = "HEAD /q?1 HTTP/1.1\r\nHost: a\r\n\r\n" + get("2"),
                              .replies = headReply("1") + reply("2")},
                    ServeCase{.name = "repliesOutgrowOneBlock",
                              .arriving = fullRequest + fullRequest + fullRequest,
                              .replies = fullReply + fullReply + fullReply},
                    ServeCase{.name = "bodyDroppedThenNextRequest",
                              .arriving = post("1", "hello") + get("2"),
                              .replies = reply("1") + reply("2")},
                    ServeCase{.name = "chunkedBodyDroppedThenNextRequest",
                              .arriving = chunkedPost("1", "5\r\nhello\r\n0\r\n\r\n") + get("2"),
                              .replies = reply("1") + reply("2")},
                    ServeCase{.name = "lineEndsAfterPostSkipped",
                              .arriving = post("1", "hello") + "\r\n\r\n" + get("2"),
                              .replies = reply("1") + reply("2")},
                    ServeCase{.name = "lineEndsAfterPostAreNoRequest",
                              .arriving = post("1", "hello") + "\r\n",
                              .replies = reply("1")},
                    ServeCase{.name = "lineEndAfterGetFails",
                              .arriving = get("1") + "\r\n" + get("2"),
                              .replies = reply("1"),
                              .end = "badRequest"},
                    ServeCase{.name = "partOfTheNextHead",
                              .arriving = get("1") + "G",
                              .replies = reply("1"),
                              .end = "needsMore"},
                    ServeCase{
                        .name = "bodyStillComing",
                        .arriving = post("1", "hello").substr(0, post("1", "hello").size() - 1),
                        .replies = "",
                        .end = "needsMore"},
                    ServeCase{.name = "malformedChunkCloses",
                              .arriving = chunkedPost("1", "zz\r\n") + get("2"),
                              .replies = reply("1", "close"),
                              .end = "closes"},
                    ServeCase{.name = "chunkedBodyOverTheLimitCloses",
                              .arriving = chunkedPost("1", overLimitChunk) + get("2"),
                              .replies = reply("1", "close"),
                              .end = "closes"},
                    ServeCase{.name = "failedHeadAfterAReply",
                              .arriving = get("1") + "GET /q?2 HTTP/1.1\r\n\r\n",
                              .replies = reply("1"),
                              .end = "missingHost"},
                    ServeCase{.name = "headOfExactlyTheBudget",
                              .arriving = get("1"),
                              .replies = reply("1"),
                              .budget = static_cast<std::uint32_t>(get("1").size())},
                    ServeCase{.name = "headOneByteOverTheBudget",
                              .arriving = get("1"),
                              .replies = "",
                              .end = "headTooLarge",
                              .budget = static_cast<std::uint32_t>(get("1").size() - 1)},
                    // The bytes of the next head read with this one count against this one's
                    // budget; the next head has a whole budget of its own, not what is left.
                    ServeCase{.name = "eachHeadHasItsOwnBudget",
                              .arriving = get("1") + get("2") + get("3"),
                              .replies = reply("1") + reply("2") + reply("3"),
                              .budget = static_cast<std::uint32_t>(get("1").size() + 10)}),
    rowName);

std::string_view dropName(BodyDrop drop) {
    switch (drop) {
    case BodyDrop::none:
        return "none";
    case BodyDrop::beforeReply:
        return "beforeReply";
    case BodyDrop::afterReply:
        return "afterReply";
    }
    return "?";
}
std::string_view bodyName(std::optional<BodyState> body) {
    if (!body)
        return "nothing";
    switch (*body) {
    case BodyState::absent:
        return "absent";
    case BodyState::unread:
        return "unread";
    case BodyState::ended:
        return "ended";
    case BodyState::overLimit:
        return "overLimit";
    case BodyState::failed:
        return "failed";
    }
    return "?";
}

// What handle reported, what one dropBody over the bytes that arrived with the head reported
// (when the plan drops the body), whether the request is its peer's last with its body standing
// there, and the input left.
struct Outcome {
    std::string_view drop;
    std::string_view body;
    bool wasPost = false;
    std::string_view dropped = "nothing";
    bool isLast = false;
    std::string left{};
    bool operator==(const Outcome&) const = default;
    friend void PrintTo(const Outcome& o, std::ostream* os) {
        *os << "drop=" << o.drop << " body=" << o.body << " wasPost=" << o.wasPost
            << " dropped=" << o.dropped << " isLast=" << o.isLast
            << " left=" << testing_support::shown(o.left.substr(0, 60));
    }
};

struct HandleCase {
    const char* name;
    std::string arriving;
    Outcome want;
};
class Handling : public testing::TestWithParam<HandleCase> {};

TEST_P(Handling, ReportsThePlanAndWhereTheBodyStands) {
    Buffers buffers;
    buffers.input.append(buffers.blocks, GetParam().arriving);
    Exchange exchange;
    exchange.startHead(roomyBudget, false);
    HeadScan scan = exchange.scanHead(buffers.input);
    ASSERT_TRUE(scan.isComplete);
    ASSERT_EQ(scan.failure, ReadFailure::none);
    Handled handled = exchange.handle(routes, peer, buffers.input);
    Outcome got{
        .drop = dropName(handled.drop), .body = bodyName(handled.body), .wasPost = handled.wasPost};
    BodyState body = handled.body;
    if (handled.drop != BodyDrop::none) {
        std::optional<BodyState> dropped = exchange.dropBody(buffers.input);
        got.dropped = bodyName(dropped);
        if (dropped)
            body = *dropped;
    }
    got.isLast = exchange.isLast(body);
    got.left = buffers.input.bytes();
    EXPECT_EQ(got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    All, Handling,
    testing::Values(
        HandleCase{.name = "getLeavesTheNextRequest",
                   .arriving = get("1") + get("2"),
                   .want = {.drop = "none", .body = "absent", .left = get("2")}},
        HandleCase{.name = "getThatClosesIsLast",
                   .arriving = "GET /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                   .want = {.drop = "none", .body = "absent", .isLast = true}},
        HandleCase{.name = "postWithoutBody",
                   .arriving = post("1", ""),
                   .want = {.drop = "none", .body = "absent", .wasPost = true}},
        HandleCase{.name = "bodyDroppedToItsEnd",
                   .arriving = post("1", "hello") + get("2"),
                   .want = {.drop = "beforeReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "ended",
                            .left = get("2")}},
        HandleCase{.name = "putIsNoPost",
                   .arriving = "PUT /q HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhel",
                   .want = {.drop = "beforeReply", .body = "unread"}},
        HandleCase{
            .name = "unfinishedChunkLineLeftForMore",
            .arriving = chunkedPost("1", "5\r"),
            .want = {.drop = "beforeReply", .body = "unread", .wasPost = true, .left = "5\r"}},
        HandleCase{.name = "malformedChunkFails",
                   .arriving = chunkedPost("1", "zz\r\n"),
                   .want = {.drop = "beforeReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "failed"}},
        HandleCase{.name = "chunkOverTheLimit",
                   .arriving = chunkedPost("1", overLimitChunk),
                   .want = {.drop = "beforeReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "overLimit",
                            .left = pattern(1, 262145) + "\r\n0\r\n\r\n"}},
        // A request that closes its connection anyway has its body dropped only after a
        // "100-continue" reply; either way it is the last only once its body has ended.
        HandleCase{.name = "closingRequestsBodyIsNotDropped",
                   .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                               "Content-Length: 2\r\n\r\nhi",
                   .want = {.drop = "none", .body = "unread", .wasPost = true, .left = "hi"}},
        HandleCase{.name = "closingContinueRequestIsLastOnceItsBodyEnded",
                   .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                               "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
                   .want = {.drop = "afterReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "ended",
                            .isLast = true}},
        HandleCase{
            .name = "continueBodyDroppedAfterTheReply",
            .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                        "Content-Length: 5\r\n\r\nhello",
            .want = {.drop = "afterReply", .body = "unread", .wasPost = true, .dropped = "ended"}},
        HandleCase{.name = "bodyTooLongToDropIsLeft",
                   .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\nab",
                   .want = {.drop = "none", .body = "unread", .wasPost = true, .left = "ab"}}),
    rowName);

// A head whose view cannot be built is consumed, so that what follows it is the next head.
struct FailedViewCase {
    const char* name;
    std::string head;
    ReadFailure failure;
};
class FailedView : public testing::TestWithParam<FailedViewCase> {};

TEST_P(FailedView, ConsumesItsHeadOnly) {
    Buffers buffers;
    buffers.input.append(buffers.blocks, GetParam().head + get("2"));
    Exchange exchange;
    exchange.startHead(roomyBudget, false);
    HeadScan scan = exchange.scanHead(buffers.input);
    EXPECT_TRUE(scan.isComplete);
    EXPECT_EQ(failureName(scan.failure), failureName(GetParam().failure));
    EXPECT_EQ(buffers.input.bytes(), get("2"));
}

INSTANTIATE_TEST_SUITE_P(
    All, FailedView,
    testing::Values(
        FailedViewCase{"missingHost", "GET /q HTTP/1.1\r\n\r\n", ReadFailure::missingHost},
        FailedViewCase{"malformedHost", "GET /q HTTP/1.1\r\nHost: a\"b\r\n\r\n",
                       ReadFailure::malformedHost},
        FailedViewCase{"unsupportedVersion", "GET /q HTTP/2.0\r\nHost: a\r\n\r\n",
                       ReadFailure::unsupportedVersion},
        FailedViewCase{"unsupportedTransferEncoding",
                       "POST /q HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                       ReadFailure::unsupportedTransferEncoding},
        FailedViewCase{"invalidHeaderName", "GET /q HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
                       ReadFailure::invalidHeaderName}),
    rowName);

// Bytes the allocator has handed out and not had back.
std::size_t heapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Exchanges wait in the loop's pool between requests: one given back keeps no large reply.
TEST(Exchange, GivenBackKeepsNoLargeReply) {
    std::size_t probeBefore = heapInUse();
    std::vector<char> probe(largeBodySize);
    if (heapInUse() < probeBefore + largeBodySize)
        GTEST_SKIP() << "the allocator in use does not count what it hands out";

    Buffers buffers;
    buffers.input.append(buffers.blocks, "GET /large HTTP/1.1\r\nHost: a\r\n\r\n");
    Exchange exchange;
    exchange.startHead(roomyBudget, false);
    ASSERT_EQ(exchange.scanHead(buffers.input).failure, ReadFailure::none);
    exchange.handle(routes, peer, buffers.input);
    exchange.completeReply(buffers.output, buffers.blocks, BodyState::absent);
    ASSERT_GT(buffers.output.bytes().size(), largeBodySize);
    buffers.output.release(buffers.blocks);
    std::size_t held = heapInUse();
    exchange.forgetReply();
    EXPECT_GE(held, heapInUse() + largeBodySize);
}

} // namespace
