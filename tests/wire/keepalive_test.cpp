// Keep-alive, pipelining and the peer address on the wire.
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

TEST_P(PeerAddress, Text) {
    const PeerCase& c = GetParam();
    // The listener address differs per row, so the front is built here instead of coming from
    // WireTest; port 0 lets the system pick a free port.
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
    testing::Values(PeerCase{"ipv4Client", "127.0.0.1:0", false, "127.0.0.1"},
                    PeerCase{"ipv6Client", "[::1]:0", true, "[::1]"},
                    // On the dual-stack listener an IPv4 peer is a dotted quad, not ::ffff:...
                    PeerCase{"ipv4ClientOnDualStack", ":0", false, "127.0.0.1"}),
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
