// Keep-alive, pipelining and the peer address on the wire; conversations of several requests
// sent at once and in pieces, through the connection's own order of steps.
#include "support/bytes.hpp"
#include "wire/front.hpp"

#include <fcntl.h>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

TEST_F(WireTest, SecondAndPipelinedRequestsOnOneConnection) {
    Client client(front.port());
    client.send(rankRequest);
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    client.send(rankRequest);
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);

    std::string three;
    for (int i = 0; i < 3; ++i)
        three += rankRequest;
    // All three go in one send, so later requests can already be buffered while the first is
    // answered; the replies must still come back in order with nothing between them.
    client.send(three);
    std::string expected = std::string(rankReply) + std::string(rankReply) + std::string(rankReply);
    EXPECT_EQ(receiveMasked(client, expected), expected);
    // The exact reads above would miss a surplus reply or an early close, so the connection is
    // watched for 100 ms more.
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));
}

// The peer address text a handler sees, for a listener address and a client family.
struct PeerCase {
    const char* name;
    const char* listenAddress;
    bool clientUsesIPv6;
    const char* shownAddress; // before ":port"
};

class PeerAddress : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerAddress, IsTheTextTheHandlerSees) {
    const PeerCase& c = GetParam();
    RunningFront front(testRoutes(), c.listenAddress);
    Client client(front.port(), c.clientUsesIPv6);
    client.send("GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string body = std::string(c.shownAddress) + ":" + std::to_string(client.localPort());
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(receiveMasked(client, expected), expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, PeerAddress,
    testing::Values(PeerCase{.name = "ipv4Client",
                             .listenAddress = "127.0.0.1:0",
                             .clientUsesIPv6 = false,
                             .shownAddress = "127.0.0.1"},
                    PeerCase{.name = "ipv6Client",
                             .listenAddress = "[::1]:0",
                             .clientUsesIPv6 = true,
                             .shownAddress = "[::1]"},
                    // On the dual-stack listener an IPv4 peer is a dotted quad, not ::ffff:...
                    PeerCase{.name = "ipv4ClientOnDualStack",
                             .listenAddress = ":0",
                             .clientUsesIPv6 = false,
                             .shownAddress = "127.0.0.1"}),
    rowName);

// ---- conversations in pieces ----

// Fills the writer's body buffer exactly: three such replies outgrow one output block.
void fullBufferHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView&) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(pattern(httpfront::ResponseWriter::bodyBufferSize));
}
const std::string fullRequest = "GET /full HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string fullReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2048\r\n\r\n" +
    pattern(httpfront::ResponseWriter::bodyBufferSize);

std::string rankPost(std::string_view body) {
    return "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}
std::string rankChunkedPost(std::string_view chunks) {
    return "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunks);
}

// What a peer sends before it shuts down its sending side, and everything the server sends back
// until it closes.
struct ConversationCase {
    const char* name;
    std::string sent;
    std::string replies; // Date values masked
};

class InPieces : public testing::TestWithParam<ConversationCase> {
  protected:
    static httpfront::RouteTable routes() {
        httpfront::RouteTable table = testRoutes();
        table.push_back({"/full", fullBufferHandler});
        return table;
    }
    RunningFront front{routes()};
};

// Sent at once, a byte at a time and seven at a time, each conversation gets the same replies:
// the head is scanned on inside its lines, the body dropped as it comes, the next head begun in
// the bytes behind a reply. The peer's close then ends it: between requests without a reply,
// inside a head with 400, inside a body with the reply that says the connection closes. The
// server closes in order after what it sends, so the replies are read to the end of the stream.
TEST_P(InPieces, GetsTheSameRepliesHoweverTheBytesArrive) {
    const ConversationCase& c = GetParam();
    for (std::size_t piece : {c.sent.size(), std::size_t(1), std::size_t(7)}) {
        SCOPED_TRACE("sent " + std::to_string(piece) + " bytes at a time");
        Client client(front.port());
        int on = 1;
        setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (std::size_t at = 0; at < c.sent.size(); at += piece)
            client.send(std::string_view(c.sent).substr(at, piece));
        client.shutdownWrite();
        bool endedInOrder = false;
        EXPECT_EQ(maskDates(client.receiveToEnd(endedInOrder)), c.replies);
        EXPECT_TRUE(endedInOrder);
    }
    EXPECT_TRUE(front.logLines().empty());
}

const std::string rankRequestText(rankRequest);
const std::string rankReplyText(rankReply);

INSTANTIATE_TEST_SUITE_P(
    All, InPieces,
    testing::Values(
        ConversationCase{.name = "pipelinedRequestsEachAnsweredOnceInOrder",
                         .sent = rankRequestText + rankRequestText + rankRequestText,
                         .replies = rankReplyText + rankReplyText + rankReplyText},
        ConversationCase{.name = "headThenGetHasItsBody",
                         .sent = "HEAD /rank HTTP/1.1\r\nHost: a\r\n\r\n" + rankRequestText,
                         .replies = std::string(rankHeadReply) + rankReplyText},
        ConversationCase{.name = "repliesOutgrowOneBlock",
                         .sent = fullRequest + fullRequest + fullRequest,
                         .replies = fullReply + fullReply + fullReply},
        ConversationCase{.name = "bodyDroppedThenNextRequest",
                         .sent = rankPost("hello") + rankRequestText,
                         .replies = rankReplyText + rankReplyText},
        ConversationCase{.name = "chunkedBodyDroppedThenNextRequest",
                         .sent = rankChunkedPost("5\r\nhello\r\n0\r\n\r\n") + rankRequestText,
                         .replies = rankReplyText + rankReplyText},
        ConversationCase{.name = "lineEndsAfterPostSkipped",
                         .sent = rankPost("hello") + "\r\n\r\n" + rankRequestText,
                         .replies = rankReplyText + rankReplyText},
        ConversationCase{.name = "lineEndsAfterPostAreNoRequest",
                         .sent = rankPost("hello") + "\r\n",
                         .replies = rankReplyText},
        ConversationCase{.name = "lineEndAfterGetFails",
                         .sent = rankRequestText + "\r\n" + rankRequestText,
                         .replies = rankReplyText + std::string(badRequestReply)},
        ConversationCase{.name = "closedInsideTheNextHead",
                         .sent = rankRequestText + "G",
                         .replies = rankReplyText + std::string(badRequestReply)},
        ConversationCase{.name = "closedInsideTheBody",
                         .sent = rankPost("hello").substr(0, rankPost("hello").size() - 1),
                         .replies = std::string(rankCloseReply)},
        ConversationCase{.name = "malformedChunkCloses",
                         .sent = rankChunkedPost("zz\r\n") + rankRequestText,
                         .replies = std::string(rankCloseReply)},
        ConversationCase{.name = "failedHeadAfterAReply",
                         .sent = rankRequestText + "GET /rank HTTP/1.1\r\n\r\n",
                         .replies = rankReplyText + std::string(missingHostReply)}),
    rowName);

TEST_F(WireTest, ConnectionClosedWithoutAByteGetsNoReplyAndNoLogLine) {
    {
        Client client(front.port());
        client.shutdownWrite();
        EXPECT_EQ(client.receiveAll(), "");
    }
    EXPECT_TRUE(front.logLines().empty());
}

} // namespace

namespace {

// The server's end of the connection whose peer is 'client': found among this process's
// descriptors, since the front runs in-process.
int serverSideOf(const Client& client) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        // getpeername fails for unused descriptors, plain files and listening sockets, so those
        // are passed over, as is the client's own end. The call overwrites size, which is why it
        // is set again on each pass.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || fd == client.fd())
            continue;
        int port = peer.ss_family == AF_INET
                       ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
                       : ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        if (port == client.localPort())
            return fd;
    }
    return -1;
}

TEST_F(WireTest, AcceptedConnectionsHaveNoDelayAndKeepAliveProbes) {
    Client client(front.port());
    client.send(rankRequest);
    // A connect can succeed while the connection still waits in the listen queue. Having the reply
    // proves that the front has accepted it, so its descriptor exists for the search below.
    ASSERT_EQ(receiveMasked(client, rankReply), rankReply);
    int fd = serverSideOf(client);
    ASSERT_GE(fd, 0);
    auto option = [fd](int level, int name) {
        // Stays -1 if getsockopt fails, which matches none of the values expected below.
        int value = -1;
        socklen_t size = sizeof value;
        getsockopt(fd, level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // With these three values a silent peer is given up after about 150 s: 15 s idle, then 9
    // unanswered probes 15 s apart.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

} // namespace
