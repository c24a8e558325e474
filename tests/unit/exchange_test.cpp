// exchange: one request's steps as tables, each over a real read buffer and output, without a
// socket: what scanning a head reports as its bytes and its budget go, what handling decides and
// one drop of the body then finds, and the memory of a reply that an exchange given back must not
// keep. The order of the steps is the connection's, tested on the wire (tests/wire/).
#include "httpfront/exchange.hpp"

#include "support/bytes.hpp"
#include "support/client.hpp"
#include "support/head_reading.hpp"
#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <malloc.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace httpfront;
using testing_support::pattern;
using testing_support::PrintTo;
using testing_support::rowName;

constexpr std::uint32_t roomyBudget = 1048576;
constexpr std::string_view peer = "peer";
constexpr bool afterGet = false;

// Writes the query and the peer's text, so that each reply names the request it answers.
void echoHandler(ResponseWriter& writer, const RequestView& request) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(request.query);
    writer.write("@");
    writer.write(request.peerAddress);
}
// A body far over what a reset writer keeps.
constexpr std::size_t largeBodySize = 65536;
void largeHandler(ResponseWriter& writer, const RequestView&) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(pattern(largeBodySize));
}

const RouteTable routes = {{"/q", echoHandler}, {"/large", largeHandler}};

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

// ---- scanning a head ----

// What one scan reported: how far reading got, with where a head that is read ends.
struct Scanned {
    std::string outcome; // as outcomeName gives it
    std::uint32_t headEnd = 0;
    bool operator==(const Scanned&) const = default;
    friend void PrintTo(const Scanned& s, std::ostream* os) {
        *os << s.outcome << " headEnd=" << s.headEnd;
    }
};

struct ScanCase {
    const char* name;
    std::string arriving;               // what the input holds, all of it read for this head
    std::uint32_t budget = roomyBudget; // the head's budget, before the bytes are counted
    Scanned want;
};
class HeadScan : public testing::TestWithParam<ScanCase> {};

// The bytes arrived with one read, counted against the head's budget before the scan.
TEST_P(HeadScan, ReportsTheHeadsEndOrWhyItCannotBeRead) {
    const ScanCase& c = GetParam();
    Buffers buffers;
    buffers.input.append(buffers.blocks, c.arriving);
    Exchange exchange;
    exchange.startHead(c.budget, afterGet);
    exchange.countHeadBytes(c.arriving.size());
    HeadRead head = exchange.scanHead(buffers.input);
    EXPECT_EQ((Scanned{std::string(outcomeName(head)), head.headEnd}), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, HeadScan,
    testing::Values(
        ScanCase{.name = "headWithTheNextBehind",
                 .arriving = get("1") + "GET",
                 .want = {.outcome = "ok", .headEnd = static_cast<std::uint32_t>(get("1").size())}},
        ScanCase{.name = "unfinishedHead", .arriving = "GET /q HTTP/1.1\r\n", .want = {"needMore"}},
        ScanCase{.name = "headOfExactlyTheBudget",
                 .arriving = get("1"),
                 .budget = static_cast<std::uint32_t>(get("1").size()),
                 .want = {.outcome = "ok", .headEnd = static_cast<std::uint32_t>(get("1").size())}},
        ScanCase{.name = "unfinishedHeadThatHasUsedItsBudget",
                 .arriving = "GET /q HTTP/1.1\r\n",
                 .budget = 17,
                 .want = {"headTooLarge"}},
        ScanCase{.name = "malformedLine",
                 .arriving = "GET /q HTTP/1.1\r\nNoColon\r\n",
                 .want = {"badRequest"}},
        ScanCase{.name = "missingHost",
                 .arriving = "GET /q HTTP/1.1\r\n\r\n" + get("2"),
                 .want = {"missingHost"}},
        ScanCase{.name = "malformedHost",
                 .arriving = "GET /q HTTP/1.1\r\nHost: a\"b\r\n\r\n",
                 .want = {"malformedHost"}},
        ScanCase{.name = "unsupportedVersion",
                 .arriving = "GET /q HTTP/2.0\r\nHost: a\r\n\r\n",
                 .want = {"unsupportedVersion"}},
        ScanCase{.name = "unsupportedTransferEncoding",
                 .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                 .want = {"unsupportedTransferEncoding"}},
        ScanCase{.name = "invalidHeaderName",
                 .arriving = "GET /q HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
                 .want = {"invalidHeaderName"}}),
    rowName);

// ---- handling, and the drop that follows ----

std::string_view planName(BodyPlan plan) {
    switch (plan) {
    case BodyPlan::none:
        return "none";
    case BodyPlan::dropBeforeReply:
        return "dropBeforeReply";
    case BodyPlan::dropOptionsBody:
        return "dropOptionsBody";
    case BodyPlan::dropAfterReply:
        return "dropAfterReply";
    }
    return "?";
}
std::string_view bodyName(BodyState body) {
    switch (body) {
    case BodyState::absent:
        return "absent";
    case BodyState::unread:
        return "unread";
    case BodyState::dropping:
        return "dropping";
    case BodyState::ended:
        return "ended";
    case BodyState::overLimit:
        return "overLimit";
    case BodyState::failed:
        return "failed";
    case BodyState::cutShort:
        return "cutShort";
    }
    return "?";
}

// What handling decided, what one drop over the bytes that arrived with the head found (when the
// plan drops the body), whether the request is its peer's last with its body standing there, and
// the input left.
struct Outcome {
    std::string_view plan;
    std::string_view body;
    bool wasPost = false;
    std::string_view dropped = "nothing";
    bool isLast = false;
    std::string left{};
    bool operator==(const Outcome&) const = default;
    friend void PrintTo(const Outcome& o, std::ostream* os) {
        *os << "plan=" << o.plan << " body=" << o.body << " wasPost=" << o.wasPost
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

TEST_P(Handling, ConsumesTheHeadAndPlansTheBody) {
    Buffers buffers;
    buffers.input.append(buffers.blocks, GetParam().arriving);
    Exchange exchange;
    exchange.startHead(roomyBudget, afterGet);
    HeadRead head = exchange.scanHead(buffers.input);
    ASSERT_EQ(head.status, HeadStatus::done);
    Handled handled = exchange.handle(routes, peer, buffers.input, head);
    BodyState body = handled.body();
    Outcome got{.plan = planName(handled.plan), .body = bodyName(body), .wasPost = handled.wasPost};
    if (handled.plan != BodyPlan::none) {
        body = exchange.dropBufferedBody(buffers.input, handled.plan);
        got.dropped = bodyName(body);
    }
    got.isLast = isLastRequest(handled.request, body);
    got.left = buffers.input.bytes();
    EXPECT_EQ(got, GetParam().want);
}

// A chunk of 262,146 bytes: one more than the front drops of a body before its reply.
const std::string overLimitChunk = "40002\r\n" + pattern(262146) + "\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    All, Handling,
    testing::Values(
        HandleCase{.name = "getLeavesTheNextRequest",
                   .arriving = get("1") + get("2"),
                   .want = {.plan = "none", .body = "absent", .left = get("2")}},
        HandleCase{.name = "getThatClosesIsLast",
                   .arriving = "GET /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                   .want = {.plan = "none", .body = "absent", .isLast = true}},
        HandleCase{.name = "postWithoutBody",
                   .arriving = post("1", ""),
                   .want = {.plan = "none", .body = "absent", .wasPost = true}},
        HandleCase{.name = "bodyDroppedToItsEnd",
                   .arriving = post("1", "hello") + get("2"),
                   .want = {.plan = "dropBeforeReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "ended",
                            .left = get("2")}},
        HandleCase{.name = "putIsNoPost",
                   .arriving = "PUT /q HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhel",
                   .want = {.plan = "dropBeforeReply", .body = "unread", .dropped = "dropping"}},
        HandleCase{.name = "unfinishedChunkLineLeftForMore",
                   .arriving = chunkedPost("1", "5\r"),
                   .want = {.plan = "dropBeforeReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "dropping",
                            .left = "5\r"}},
        HandleCase{.name = "malformedChunkFails",
                   .arriving = chunkedPost("1", "zz\r\n"),
                   .want = {.plan = "dropBeforeReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "failed"}},
        HandleCase{.name = "chunkOverTheLimit",
                   .arriving = chunkedPost("1", overLimitChunk),
                   .want = {.plan = "dropBeforeReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "overLimit",
                            .left = pattern(1, 262145) + "\r\n0\r\n\r\n"}},
        HandleCase{.name = "optionsBodyOverItsAllowance",
                   .arriving = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
                               pattern(5000),
                   .want = {.plan = "dropOptionsBody",
                            .body = "unread",
                            .dropped = "overLimit",
                            .left = pattern(904, 4096)}},
        // A request that closes its connection anyway has its body dropped only after a
        // "100-continue" reply; either way it is the last only once its body has ended.
        HandleCase{.name = "closingRequestsBodyIsNotDropped",
                   .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                               "Content-Length: 2\r\n\r\nhi",
                   .want = {.plan = "none", .body = "unread", .wasPost = true, .left = "hi"}},
        HandleCase{.name = "closingContinueRequestIsLastOnceItsBodyEnded",
                   .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                               "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
                   .want = {.plan = "dropAfterReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "ended",
                            .isLast = true}},
        HandleCase{.name = "continueBodyDroppedAfterTheReply",
                   .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                               "Content-Length: 5\r\n\r\nhello",
                   .want = {.plan = "dropAfterReply",
                            .body = "unread",
                            .wasPost = true,
                            .dropped = "ended"}},
        HandleCase{.name = "bodyTooLongToDropIsLeft",
                   .arriving = "POST /q HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\nab",
                   .want = {.plan = "none", .body = "unread", .wasPost = true, .left = "ab"}}),
    rowName);

// ---- an exchange given back ----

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
    exchange.startHead(roomyBudget, afterGet);
    HeadRead head = exchange.scanHead(buffers.input);
    ASSERT_EQ(head.status, HeadStatus::done);
    Handled handled = exchange.handle(routes, peer, buffers.input, head);
    exchange.completeReply(buffers.output, buffers.blocks, handled, handled.body());
    ASSERT_GT(buffers.output.bytes().size(), largeBodySize);
    buffers.output.release(buffers.blocks);
    std::size_t held = heapInUse();
    exchange.releaseLargeReply();
    EXPECT_GE(held, heapInUse() + largeBodySize);
}

} // namespace
