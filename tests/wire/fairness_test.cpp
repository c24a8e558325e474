// Turns on one loop: a connection with a long pipelined backlog or a large head is served a turn
// at a time, so a request that arrives beside it is answered before that work is done. While a
// handler holds one loop, the other loops accept and serve every new connection.
#include "wire/front.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace testing_support;

namespace {

// Handlers that note, in order, which connection's request they served, and one that holds the
// loop until the test opens the gate.
struct ServedLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> served; // the X-Id of each request, in the order handled
    bool isAtGate = false;
    bool isGateOpen = false;
};
ServedLog* log_ = nullptr;

void noteHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView& request) {
    std::lock_guard lock(log_->mutex);
    log_->served.emplace_back(request.header("X-Id"));
    writer.write("ok");
}

void gateHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView&) {
    std::unique_lock lock(log_->mutex);
    log_->isAtGate = true;
    log_->changed.notify_all();
    log_->changed.wait(lock, [] { return log_->isGateOpen; });
    writer.write("open");
}

void openGate(ServedLog& served) {
    {
        std::lock_guard lock(served.mutex);
        served.isGateOpen = true;
    }
    served.changed.notify_all();
}

void waitAtGate(ServedLog& served) {
    std::unique_lock lock(served.mutex);
    served.changed.wait(lock, [&] { return served.isAtGate; });
}

// Opens the gate when it goes out of scope, so that a test that fails early still lets its loop
// go on and stop.
struct GateOpener {
    ServedLog& served;
    ~GateOpener() { openGate(served); }
};

constexpr std::string_view gateRequest = "GET /gate HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::string_view gateReply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n\r\nopen";

std::string noteRequest(std::string_view id, std::string_view filler = {}) {
    std::string text = "GET /note HTTP/1.1\r\nHost: a\r\nX-Id: " + std::string(id) + "\r\n";
    if (!filler.empty())
        text += "X-Filler: " + std::string(filler) + "\r\n";
    return text + "\r\n";
}
constexpr std::string_view okReply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n\r\nok";

// One loop serving two idle connections. While a handler holds the loop, one connection sends
// 'heavy' and the other one request; both are ready when the loop goes on. Returns the order in
// which the requests were handled.
std::vector<std::string> servedOrder(const std::string& heavy, std::size_t heavyReplies) {
    ServedLog served;
    log_ = &served;
    RunningFront front({{"/note", noteHandler}, {"/gate", gateHandler}}, "127.0.0.1:0", 1);
    Client heavyClient(front.port()), beside(front.port());
    for (Client* client : {&heavyClient, &beside}) {
        client->send(noteRequest("warm"));
        EXPECT_EQ(receiveMasked(*client, okReply), okReply);
    }
    Client gate(front.port());
    gate.send(gateRequest);
    waitAtGate(served);
    heavyClient.send(heavy);
    beside.send(noteRequest("beside"));
    openGate(served);
    EXPECT_EQ(receiveMasked(beside, okReply), okReply);
    std::string all;
    for (std::size_t i = 0; i < heavyReplies; ++i)
        all += okReply;
    EXPECT_EQ(receiveMasked(heavyClient, all), all);
    log_ = nullptr;
    std::lock_guard lock(served.mutex);
    return served.served;
}

std::size_t positionOf(const std::vector<std::string>& order, std::string_view id) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
}

TEST(Turns, RequestBesideAPipelinedBacklogIsServedAfterOneTurnOfIt) {
    std::string backlog;
    for (int i = 0; i < 300; ++i)
        backlog += noteRequest("backlog");
    std::vector<std::string> order = servedOrder(backlog, 300);
    ASSERT_EQ(order.size(), 2u + 300 + 1);
    // The two warm-ups, then at most one turn of the backlog (32 requests).
    EXPECT_LE(positionOf(order, "beside"), 2u + 32);
}

TEST(Turns, RequestBesideALargeHeadIsServedBeforeThatHeadIsRead) {
    // 100 KB (all of them buffered when the loop goes on) take two turns to read; the request
    // beside it needs one.
    std::vector<std::string> order = servedOrder(noteRequest("large", std::string(100000, 'f')), 1);
    ASSERT_EQ(order.size(), 2u + 1 + 1);
    EXPECT_LT(positionOf(order, "beside"), positionOf(order, "large"));
}

// Every loop accepts for itself: while a handler holds one loop, that loop accepts nothing, and
// every connection that arrives meanwhile is accepted and served by the others, whichever loop
// took the held request.
TEST(Accepting, HeldLoopLeavesNewConnectionsToTheOthers) {
    ServedLog served;
    log_ = &served;
    RunningFront front({{"/note", noteHandler}, {"/gate", gateHandler}}, "127.0.0.1:0", 2);
    GateOpener opener{served};
    Client gate(front.port());
    gate.send(gateRequest);
    waitAtGate(served);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<Client>(front.port()));
        clients.back()->send(noteRequest(std::to_string(i)));
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(receiveMasked(*clients[i], okReply), okReply) << "connection " << i;
    openGate(served);
    EXPECT_EQ(receiveMasked(gate, gateReply), gateReply);
    log_ = nullptr;
}

} // namespace
