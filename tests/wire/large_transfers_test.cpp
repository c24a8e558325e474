// Transfers larger than one buffer or one turn: a head over one block with a request pipelined
// behind it, a reply larger than the sockets hold, a body whose dropping stops at its limit on a
// chunk boundary, and a closing connection that drops megabytes over many turns. Exact bytes,
// Date masked.
#include "support/bytes.hpp"
#include "wire/front.hpp"

#include <chrono>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// Writes the value of the request's X-Echo field as its body: the reply shows that the request's
// bytes arrived intact.
void echoHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView& request) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(request.header("X-Echo"));
}

// A reply of several megabytes, with its length. A peer with a small receive buffer takes it in
// a thousand small reads, so the server finds the socket full again and again.
constexpr std::size_t largeBodySize = 4 << 20;
const std::string& largeBody() {
    static const std::string body = pattern(largeBodySize);
    return body;
}
void largeReplyHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView&) {
    writer.setHeader("Content-Type", "text/plain");
    writer.setHeader("Content-Length", std::to_string(largeBodySize));
    writer.write(largeBody());
}
const std::string largeReplyHead =
    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(largeBodySize) +
    "\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n";

class LargeTransfers : public ::testing::Test {
  protected:
    static httpfront::RouteTable routes() {
        httpfront::RouteTable table = testRoutes();
        table.push_back({"/echo", echoHandler});
        table.push_back({"/large", largeReplyHandler});
        return table;
    }
    RunningFront front{routes()};
};

// ---- a request behind a head over one block ----

// A rank query whose head takes more than one 4 KiB block: the read buffer grows for it.
const std::string headOverOneBlock =
    "GET /rank HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";

// The echo request behind it, with 'pad' bytes of padding, and its reply.
const std::string echoed = pattern(1000);
std::string echoRequest(std::size_t pad) {
    return "GET /echo HTTP/1.1\r\nHost: a\r\nX-Echo: " + echoed +
           "\r\nX-Pad: " + std::string(pad, 'q') + "\r\n\r\n";
}
const std::string echoReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                              "Content-Length: 1000\r\n\r\n" +
                              echoed;

struct BehindBigHeadCase {
    const char* name;
    std::size_t pad;          // of the request behind the big head
    std::size_t sentWithHead; // bytes of that request sent with the big head; the rest later
};
class BehindBigHead : public LargeTransfers,
                      public testing::WithParamInterface<BehindBigHeadCase> {};

// Once the big head is answered, the bytes behind it go back into one block (or stay where they
// are when they do not fit one); either way the request they begin is read whole, and so is the
// rest of it when it comes only after the first reply.
TEST_P(BehindBigHead, BothRepliesExactAndTheConnectionGoesOn) {
    const BehindBigHeadCase& c = GetParam();
    std::string behind = echoRequest(c.pad);
    std::size_t sentFirst = std::min(c.sentWithHead, behind.size());
    Client client(front.port());
    client.send(headOverOneBlock + behind.substr(0, sentFirst));
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    client.send(behind.substr(sentFirst));
    EXPECT_EQ(receiveMasked(client, echoReply), echoReply);
    client.send(rankRequest);
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
}

INSTANTIATE_TEST_SUITE_P(
    All, BehindBigHead,
    testing::Values(BehindBigHeadCase{.name = "wholeRequest", .pad = 0, .sentWithHead = SIZE_MAX},
                    BehindBigHeadCase{.name = "partOfItsFirstLine", .pad = 0, .sentWithHead = 20},
                    BehindBigHeadCase{.name = "partOfItsFields", .pad = 0, .sentWithHead = 500},
                    // More than a block behind: the grown buffer is kept for it.
                    BehindBigHeadCase{
                        .name = "overOneBlock", .pad = 5000, .sentWithHead = SIZE_MAX}),
    rowName);

// ---- a reply larger than the sockets hold ----

// The reply leaves in many sends, each waiting until the peer has read enough: a peer with a
// small receive buffer reads it whole and in order, then the replies to the requests pipelined
// behind it, one of them only begun until the large reply has been read.
TEST_F(LargeTransfers, ReplyLargerThanTheSocketsHoldArrivesWholeAndPipelinedOnesFollow) {
    Client client(front.port(), ReceiveBuffer{4096});
    constexpr std::string_view begun = "GET /rank HTTP/1.1\r\n";
    client.send("GET /large HTTP/1.1\r\nHost: a\r\n\r\n" + std::string(rankRequest) +
                std::string(begun));
    EXPECT_EQ(receiveMasked(client, largeReplyHead), largeReplyHead);
    EXPECT_TRUE(sameBytes(client.receive(largeBodySize), largeBody()));
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    EXPECT_TRUE(client.hasNothingToRead());
    client.send(rankRequest.substr(begun.size()));
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
}

// The last reply of a connection leaves whole before the close, however long it takes.
TEST_F(LargeTransfers, ReplyLargerThanTheSocketsHoldArrivesWholeBeforeTheClose) {
    Client client(front.port(), ReceiveBuffer{4096});
    client.send("GET /large HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(largeBodySize) +
                             "\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                             "Connection: close\r\n\r\n";
    EXPECT_EQ(receiveMasked(client, head), head);
    bool endedInOrder = false;
    EXPECT_TRUE(sameBytes(client.receiveToEnd(endedInOrder), largeBody()));
    EXPECT_TRUE(endedInOrder);
}

// ---- dropping a body stops at its limit ----

// A chunked body nobody reads is dropped up to 262,145 bytes before the reply. When its chunks
// reach that limit exactly at a chunk's end and another chunk follows, dropping stops there: the
// reply says Connection: close, the sending side is shut down, and the connection closes about
// 500 ms later. The body arrives in parts, a chunk per send.
TEST_F(LargeTransfers, ChunkedBodyReachingTheDropLimitBetweenChunksEndsTheConnection) {
    std::vector<std::string> parts = {
        "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"};
    for (std::size_t offset = 0; offset < 262144; offset += 4096)
        parts.push_back("1000\r\n" + pattern(4096, offset) + "\r\n");
    parts.push_back("1\r\nx\r\n"); // the 262,145th byte ends this chunk
    parts.push_back("1\r\ny\r\n");
    parts.push_back("0\r\n\r\n");
    Client client(front.port());
    auto sent = std::chrono::steady_clock::now();
    for (const std::string& part : parts)
        client.send(part);
    EXPECT_EQ(receiveMasked(client, rankCloseReply), rankCloseReply);
    EXPECT_TRUE(client.isClosedByPeer());
    expectLingeredClose(client, sent);
}

// ---- lingering across turns ----

// After a failure reply and its half-close the connection drops what the peer still sends, a
// turn's worth of reads at a time, for as long as the peer goes on (up to 500 ms): megabytes,
// many turns' worth, all go through without a stall or a reset until the peer closes.
TEST_F(LargeTransfers, LingeringDropsMegabytesOverManyTurns) {
    const std::string mebibyte = pattern(1 << 20); // made before the 500 ms begin
    Client client(front.port());
    client.setSendTimeout(10s); // a drain that stops fails the send rather than holds it
    client.send("GET /rank HTTP/2.0\r\nHost: a\r\n\r\n");
    bool endedInOrder = false;
    EXPECT_EQ(client.receiveToEnd(endedInOrder), versionNotSupportedReply);
    ASSERT_TRUE(endedInOrder) << "no half-close after the failure reply";
    for (int sent = 0; sent < 8; ++sent)
        ASSERT_NO_THROW(client.send(mebibyte)) << "after " << sent << " MiB";
    client.shutdownWrite();
}

} // namespace
