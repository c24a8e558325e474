// Keep-alive, pipelining and the peer address on the wire.
#include "wire/front.hpp"

using namespace testing_support;

namespace {

constexpr std::string_view rankReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                       "Date: <date>\r\nContent-Length: 6\r\n\r\n18,666";

TEST_F(WireTest, SecondAndPipelinedRequestsOnOneConnection) {
    Client client(front.port());
    client.send("GET /rank HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    client.send("GET /rank HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);

    std::string three;
    for (int i = 0; i < 3; ++i) three += "GET /rank HTTP/1.1\r\nHost: a\r\n\r\n";
    client.send(three);
    std::string expected = std::string(rankReply) + std::string(rankReply) + std::string(rankReply);
    EXPECT_EQ(receiveMasked(client, expected), expected);
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));
}

TEST_F(WireTest, PeerAddressTextOfIPv4Client) {
    Client client(front.port());
    client.send("GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string body = "127.0.0.1:" + std::to_string(client.localPort());
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(receiveMasked(client, expected), expected);
}

TEST(Wire, PeerAddressTextOfIPv6Client) {
    RunningFront front(testRoutes(), "[::1]:0");
    Client client(front.port(), true);
    client.send("GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string body = "[::1]:" + std::to_string(client.localPort());
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(receiveMasked(client, expected), expected);
}

TEST(Wire, DualStackListenerShowsIPv4PeersAsDottedQuads) {
    RunningFront front(testRoutes(), ":0");
    Client client(front.port());
    client.send("GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string body = "127.0.0.1:" + std::to_string(client.localPort());
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(receiveMasked(client, expected), expected);
}

TEST_F(WireTest, ConnectionClosedWithoutAByteGetsNoReplyAndNoLogLine) {
    {
        Client client(front.port());
        client.shutdownWrite();
        EXPECT_EQ(client.receiveAll(), "");
    }
    EXPECT_TRUE(front.logLines().empty());
}

} // namespace
