// The wire-test fixture: the front in-process on an ephemeral loopback port with test handlers
// and a capturing error log; the reply and close checks several wire tests share.
#pragma once

#include "httpfront/server.hpp"
#include "support/client.hpp"
#include "support/handlers.hpp"
#include "support/replies.hpp"
#include "support/rows.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A running front; stops and joins when destroyed.
class RunningFront {
  public:
    explicit RunningFront(httpfront::RouteTable routes, std::string address = "127.0.0.1:0",
                          unsigned loops = 2) {
        httpfront::ServerSettings settings;
        settings.listenAddress = std::move(address);
        settings.routes = std::move(routes);
        settings.errorLog = [this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            logLines_.emplace_back(line);
        };
        settings.loopCount = loops;
        server_ = std::make_unique<httpfront::Server>(std::move(settings));
        std::string failure = server_->listen();
        if (!failure.empty())
            throw std::runtime_error(failure);
        thread_ = std::thread([this] { serveResult_ = server_->serve(); });
    }
    ~RunningFront() {
        server_->stop();
        thread_.join();
    }
    int port() const { return server_->port(); }
    std::vector<std::string> logLines() {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }

  private:
    std::unique_ptr<httpfront::Server> server_;
    std::thread thread_;
    std::string serveResult_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

// The request the rank-like handler answers with rankReply.
constexpr std::string_view rankRequest = "GET /rank HTTP/1.1\r\nHost: a\r\n\r\n";

// What happens to the connection after a reply.
enum class After {
    servesNext, // a following GET /rank gets its reply: nothing was left unread or sent extra
    closes,     // end of input right after the reply
};

// One row of a reply table: a request, its exact reply, and what follows.
struct ReplyCase {
    const char* name;
    std::string request;
    std::string reply; // Date values masked
    After after;
};

// Sends the row's request on a new connection and checks the reply and what follows it.
inline void checkReply(int port, const ReplyCase& c) {
    Client client(port);
    client.send(c.request);
    EXPECT_EQ(receiveMasked(client, c.reply), c.reply);
    if (c.after == After::closes) {
        EXPECT_TRUE(client.isClosedByPeer());
    } else {
        client.send(rankRequest);
        EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    }
}

// Probes until the server has closed the client's connection and checks that it lingered first:
// the close came at least 450 ms after 'sent' (about 500 ms are due) and within 3 s (a wide
// margin for a loaded machine). 'sent' is taken before the request leaves, so before the server's
// half-close: a client that is late to look cannot shorten the wait it measures.
inline void expectLingeredClose(const Client& client, std::chrono::steady_clock::time_point sent) {
    ASSERT_TRUE(probeUntilClosed(client.fd()));
    auto closedAfter = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(closedAfter, std::chrono::milliseconds(450));
    EXPECT_LT(closedAfter, std::chrono::seconds(3));
}

// Sends 'request' on a new connection and expects exactly 'reply' (Date values masked), then end
// of input (the server's half-close), then the full close after lingering.
inline void checkReplyThenLingeringClose(int port, std::string_view request,
                                         std::string_view reply) {
    Client client(port);
    auto sent = std::chrono::steady_clock::now();
    client.send(request);
    EXPECT_EQ(receiveMasked(client, reply), reply);
    EXPECT_TRUE(client.isClosedByPeer());
    expectLingeredClose(client, sent);
}

// Test handlers beside rankLikeHandler (support/handlers.hpp).
// Writes nothing.
inline void emptyHandler(httpfront::ResponseWriter&, const httpfront::RequestView&) {}
// Writes the peer address text as the body.
inline void peerHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView& request) {
    writer.setHeader("Content-Type", "text/plain");
    writer.write(request.peerAddress);
}

// The routes most wire tests use: /rank, /empty, /peer.
inline httpfront::RouteTable testRoutes() {
    return {{"/rank", rankLikeHandler}, {"/empty", emptyHandler}, {"/peer", peerHandler}};
}

// A fixture with a front on 127.0.0.1 serving testRoutes().
class WireTest : public ::testing::Test {
  protected:
    RunningFront front{testRoutes()};
};

// Asks the rank query on a fresh connection and expects its exact reply. On a front with one
// loop the reply also shows that the loop is done with every event that reached it before the
// connection was made (bytes, an end of input, a reset): it handles them in arrival order.
inline void expectFreshConnectionServed(int port) {
    Client fresh(port);
    fresh.send(rankRequest);
    EXPECT_EQ(receiveMasked(fresh, rankReply), rankReply);
}

// A fixture with a front of one loop, for tests that order the server's events by the replies
// of later connections (expectFreshConnectionServed).
class OneLoopWireTest : public ::testing::Test {
  protected:
    RunningFront front{testRoutes(), "127.0.0.1:0", 1};
};

} // namespace testing_support
