// The built program under load and faults: a thousand pipelining connections at once, peers
// that reset mid-request, a hundred oversized heads at once, and a peer that sends without ever
// reading. Each checks exact replies, the console, standard error and the process's descriptors
// and memory afterwards. Counts and times are bounded; memory bounds are loose and skipped under
// the sanitizers, whose allocators keep freed memory.
#include "httpfront/connection.hpp"
#include "support/program.hpp"
#include "wire/front.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/resource.h>

using namespace testing_support;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

using Clock = std::chrono::steady_clock;

#ifdef STRESS_UNDER_SANITIZER
constexpr bool isSanitized = true;
#else
constexpr bool isSanitized = false;
#endif

constexpr std::string_view welcomeRequest =
    "POST /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4006\r\nContent-Length: 5\r\n\r\nhello";
constexpr std::string_view chunkedWelcomeRequest =
    "POST /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4006\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n";
constexpr std::string_view rankHeadRequest = "HEAD /get_rank HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view emptyGcRequest = "GET /gc HTTP/1.1\r\nHost: x\r\n\r\n";

// ---- many peers, one poll loop ----

// A non-blocking client connection: bytes still to send, bytes received, and when it is done.
struct Peer {
    int fd = -1;
    std::string_view unsent;
    std::string received;
    std::size_t wanted = SIZE_MAX; // done after this many bytes, or when the server closes
    bool ended = false;            // end of input or a reset
    Clock::time_point sentAt{};    // when the last byte to send went out

    bool isDone() const { return unsent.empty() && (ended || received.size() >= wanted); }
};

// A non-blocking connection to the program.
int connectTo(int port) {
    int fd = connectToLoopback(port);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

void receiveSome(Peer& peer) {
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(peer.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            peer.received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            peer.ended = true;
        return;
    }
}

void sendSome(Peer& peer) {
    while (!peer.unsent.empty()) {
        ssize_t n = send(peer.fd, peer.unsent.data(), peer.unsent.size(), MSG_NOSIGNAL);
        if (n > 0) {
            peer.unsent.remove_prefix(static_cast<std::size_t>(n));
            if (peer.unsent.empty())
                peer.sentAt = Clock::now();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN)
                peer.unsent = {}; // the server has gone: nothing more to send
            return;
        }
    }
}

// Sends and receives for every peer until each is done; false when 'limit' passes first.
bool drivePeers(std::vector<Peer>& peers, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    std::vector<pollfd> polled;
    std::vector<Peer*> owners;
    for (;;) {
        polled.clear();
        owners.clear();
        for (Peer& peer : peers) {
            if (peer.isDone())
                continue;
            short events = peer.ended ? 0 : POLLIN;
            if (!peer.unsent.empty())
                events |= POLLOUT;
            polled.push_back({peer.fd, events, 0});
            owners.push_back(&peer);
        }
        if (polled.empty())
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return false;
        if (poll(polled.data(), polled.size(), static_cast<int>(std::min(left, 1000ms).count())) <
            0)
            return false;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents & POLLOUT)
                sendSome(*owners[i]);
            if (polled[i].revents & (POLLIN | POLLHUP | POLLERR))
                receiveSome(*owners[i]);
        }
    }
}

// ---- the process ----

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// Waits until the process holds 'count' descriptors again; the last count seen.
std::size_t waitForDescriptors(pid_t pid, std::size_t count, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + limit;
    std::size_t open = openDescriptors(pid);
    while (open != count && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        open = openDescriptors(pid);
    }
    return open;
}

// The figures a test reports (not asserted beyond loose bounds).
void report(const std::string& text) { std::printf("[ figures  ] %s\n", text.c_str()); }

class StressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A thousand connections need two thousand descriptors across client and server.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        ASSERT_TRUE(waitForFreePort(programPort)) << "port 8085 stays taken";
        program_.emplace(programOptions());
        ASSERT_TRUE(program_->waitUntilServing());
        // One request first, so that the baseline includes the loops' first buffers.
        Client client(programPort);
        client.send(getRankRequest);
        ASSERT_EQ(receiveMasked(client, rankReply), rankReply);
        client.reset();
        std::this_thread::sleep_for(200ms);
        baselineDescriptors_ = openDescriptors(pid());
        baselineKiB_ = memoryKiB(pid(), "VmRSS");
    }
    void TearDown() override {
        if (!program_)
            return;
        EXPECT_FALSE(program_->waitForExit(1s)) << "the program ended";
        EXPECT_EQ(program_->errorLog(), "");
    }

    virtual ProgramOptions programOptions() const { return {}; }
    pid_t pid() const { return program_->pid(); }
    // Asserts that the server is still up and answers a fresh connection.
    void expectServing() {
        Client client(programPort);
        client.send(getRankRequest);
        EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    }

    std::optional<Program> program_;
    std::size_t baselineDescriptors_ = 0;
    long baselineKiB_ = 0;
};

// 1,000 connections at once, each pipelining a mix in one send: every reply exact and in
// order, and the console holds exactly the lines of those requests, none torn.
TEST_F(StressTest, ThousandConnectionsPipeliningAMix) {
    constexpr int connections = 1000;
    const std::string batch = std::string(getRankRequest) + std::string(welcomeRequest) +
                              std::string(chunkedWelcomeRequest) + std::string(rankHeadRequest);
    const std::string replies = std::string(rankReply) + std::string(welcomeReply) +
                                std::string(welcomeReply) + std::string(rankHeadReply);
    std::vector<Peer> peers(connections);
    std::map<int, int> queriesPerPort;
    for (Peer& peer : peers) {
        peer.fd = connectTo(programPort);
        peer.wanted = wireSize(replies);
        queriesPerPort[localPortOf(peer.fd)] = 0;
    }
    auto start = Clock::now();
    for (Peer& peer : peers)
        peer.unsent = batch;
    ASSERT_TRUE(drivePeers(peers, 60s)) << "replies still missing after 60 s";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    int wrong = 0;
    for (Peer& peer : peers) {
        if (maskDates(peer.received) != replies && ++wrong <= 3)
            ADD_FAILURE() << "replies on one connection:\n" << peer.received;
        close(peer.fd);
    }
    EXPECT_EQ(wrong, 0);
    report(std::to_string(connections) + " connections x 4 pipelined requests answered in " +
           std::to_string(took.count()) + " ms");

    // Two lines per rank query (GET and HEAD), one per welcome (two per connection).
    std::string console = program_->console();
    ASSERT_TRUE(console.starts_with(banner));
    const std::string loopbackQueryPrefix = std::string(queryLinePrefix) + "127.0.0.1:";
    int sent = 0, welcomes = 0, otherQueries = 0, torn = 0;
    std::string_view lines = std::string_view(console).substr(banner.size());
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        ASSERT_NE(end, std::string_view::npos) << "console ends in the middle of a line";
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 1);
        int port = 0;
        std::string_view portText = line.substr(std::min(line.size(), loopbackQueryPrefix.size()));
        auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (line == sentLine) {
            ++sent;
        } else if (line == welcomeLine) {
            ++welcomes;
        } else if (line.starts_with(loopbackQueryPrefix) && parsed.ec == std::errc{} &&
                   parsed.ptr == portText.data() + portText.size()) {
            auto found = queriesPerPort.find(port);
            ++(found == queriesPerPort.end() ? otherQueries : found->second);
        } else if (++torn <= 3) {
            ADD_FAILURE() << "console line of no known form: " << line;
        }
    }
    EXPECT_EQ(torn, 0);
    // The set-up's own query counts once, from a port of its own.
    EXPECT_EQ(otherQueries, 1);
    EXPECT_EQ(sent, 2 * connections + 1);
    EXPECT_EQ(welcomes, 2 * connections);
    for (const auto& [port, count] : queriesPerPort)
        if (count != 2)
            ADD_FAILURE() << "port " << port << " has " << count << " [LOG] lines";
}

// 1,000 peers reset their connection (SO_LINGER 0, then close) at every stage of a request:
// the program stays up, logs nothing, and gets back to the descriptors it had before.
TEST_F(StressTest, ThousandResettingPeers) {
    const std::string bodyStart =
        "POST /gc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b');
    const std::string chunkedStart =
        "POST /gc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "\r\n100\r\n" +
        std::string(100, 'c');
    const std::string pipelined = std::string(getRankRequest) + std::string(welcomeRequest) +
                                  std::string(getRankRequest).substr(0, 20);
    const std::vector<std::string_view> stages = {
        getRankRequest,                   // after a full request
        pipelined,                        // after full requests, inside the next
        "GET /get_rank HTTP/1.1\r\nHo"sv, // inside the head
        bodyStart,                        // inside a body of known length
        chunkedStart,                     // inside a chunked body
        "G"sv,                            // after one byte
    };
    constexpr int peersInAll = 1000, wave = 250;
    for (int first = 0; first < peersInAll; first += wave) {
        std::vector<Peer> peers(wave);
        for (int i = 0; i < wave; ++i) {
            peers[i].fd = connectTo(programPort);
            peers[i].unsent = stages[(first + i) % stages.size()];
            peers[i].wanted = 0;
        }
        ASSERT_TRUE(drivePeers(peers, 30s));
        for (Peer& peer : peers)
            closeWithReset(peer.fd);
    }
    std::size_t open = waitForDescriptors(pid(), baselineDescriptors_);
    EXPECT_EQ(open, baselineDescriptors_) << "descriptors still open after the resets";
    report("descriptors: " + std::to_string(baselineDescriptors_) + " before, " +
           std::to_string(open) + " after 1000 resets");
    expectServing();
}

// Three peers that each hold at most one connection at a time (connect, send part of a head,
// reset) for four seconds: the accepted connections must not pile up waiting for a loop, so the
// program holds few more descriptors than that concurrency at any moment, and a fresh request is
// answered meanwhile.
TEST_F(StressTest, ChurningPeersDoNotPileUpConnections) {
    std::atomic<bool> isChurning{true};
    std::atomic<long> churned{0};
    std::vector<std::thread> churners;
    for (int i = 0; i < 3; ++i)
        churners.emplace_back([&] {
            constexpr std::string_view partial = "GET /get_rank HTTP/1.1\r\nHo";
            for (long n = 0; n < 400000 && isChurning.load(); ++n) {
                int fd = connectToLoopback(programPort);
                if (fd < 0)
                    continue;
                (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
                closeWithReset(fd);
                churned.fetch_add(1);
            }
        });
    std::size_t mostHeld = 0;
    auto until = Clock::now() + 4s;
    while (Clock::now() < until) {
        mostHeld = std::max(mostHeld, openDescriptors(pid()));
        std::this_thread::sleep_for(5ms);
    }
    auto asked = Clock::now();
    expectServing();
    auto answeredIn = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    isChurning = false;
    for (std::thread& churner : churners)
        churner.join();
    report("churned " + std::to_string(churned.load()) + " connections; most descriptors held " +
           std::to_string(mostHeld) + " (baseline " + std::to_string(baselineDescriptors_) +
           "); a fresh request answered in " + std::to_string(answeredIn.count()) + " ms");
    // Three at once, and what the loops (one per CPU) have accepted but not yet seen reset: each
    // accepts one connection per turn and starts serving it at once.
    EXPECT_LE(mostHeld, baselineDescriptors_ + 32 + 4 * usableCpuCount());
    EXPECT_EQ(waitForDescriptors(pid(), baselineDescriptors_), baselineDescriptors_);
}

// A connection reset while its reply waits to be sent: nothing of that request, neither its reply
// nor what its pooled state says of it, may reach the next connection the same loop serves. One
// loop, so the next connection is served where the first was, and a fresh connection served after
// each step shows that the loop has dealt with what came before it.
TEST(ResetPeer, ItsUnsentReplyDoesNotReachTheNextConnection) {
    RunningFront front(testRoutes(), "127.0.0.1:0", 1);
    {
        Client first(front.port());
        // The front waits for the rest of the body; the reset ends that wait and the reply,
        // completed with Connection: close, cannot be sent.
        first.send("POST /rank HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
        expectFreshConnectionServed(front.port());
        EXPECT_TRUE(first.hasNothingToRead()) << "replied before the body arrived";
        first.reset();
    }
    Client next(front.port());
    next.send(rankRequest);
    EXPECT_EQ(receiveMasked(next, rankReply), rankReply);
    next.send(rankRequest);
    EXPECT_EQ(receiveMasked(next, rankReply), rankReply);
}

// The program on two CPUs, so two loops: the memory the C library's allocator keeps cached once
// large buffers are freed grows with the arenas, one a loop.
class TwoLoopStressTest : public StressTest {
  protected:
    ProgramOptions programOptions() const override {
        ProgramOptions options;
        options.cpuCount = 2;
        return options;
    }
};

// 100 heads over the budget at once: each gets the exact 431, then end of input, then about
// 500 ms later the close; afterwards the program's memory is back near where it was.
TEST_F(TwoLoopStressTest, HundredOversizedHeadsAtOnce) {
    constexpr int heads = 100;
    // One byte over the budget, with the head still open.
    std::string head = "GET /get_rank HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    head.resize(httpfront::headBudget + 1, 'f');
    std::vector<Peer> peers(heads);
    for (Peer& peer : peers) {
        peer.fd = connectTo(programPort);
        peer.unsent = head;
    }
    ASSERT_TRUE(drivePeers(peers, 60s)) << "431 replies or their half-close missing";
    int wrong = 0;
    for (Peer& peer : peers)
        if (peer.received != headTooLargeReply && ++wrong <= 3)
            ADD_FAILURE() << "reply: " << peer.received.substr(0, 200);
    EXPECT_EQ(wrong, 0);

    // The close, not at once after the half-close: while the server lingers it drops the probe
    // bytes, once it has closed a probe draws a reset, which shows as a hang-up. The linger is
    // timed from each peer's last byte sent, which the server's half-close always follows, so a
    // loop that is late to see an end of input cannot make it look short.
    std::vector<pollfd> polled;
    for (Peer& peer : peers)
        polled.push_back({peer.fd, 0, 0});
    std::vector<Clock::time_point> closedAt(heads);
    int open = heads;
    auto deadline = Clock::now() + 10s;
    while (open > 0 && Clock::now() < deadline) {
        for (pollfd& each : polled)
            if (each.fd >= 0)
                (void)send(each.fd, "x", 1, MSG_NOSIGNAL);
        poll(polled.data(), polled.size(), 50);
        for (int i = 0; i < heads; ++i) {
            if (polled[i].fd < 0 || (polled[i].revents & (POLLHUP | POLLERR)) == 0)
                continue;
            closedAt[i] = Clock::now();
            polled[i].fd = -1;
            --open;
        }
    }
    ASSERT_EQ(open, 0) << "connections not closed 10 s after their 431";
    auto shortest = Clock::duration::max();
    for (int i = 0; i < heads; ++i)
        shortest = std::min(shortest, closedAt[i] - peers[i].sentAt);
    EXPECT_GE(shortest, 450ms) << "a connection was closed right after its half-close";
    for (Peer& peer : peers)
        close(peer.fd);

    EXPECT_EQ(waitForDescriptors(pid(), baselineDescriptors_), baselineDescriptors_);
    long afterKiB = memoryKiB(pid(), "VmRSS");
    report("VmRSS " + std::to_string(baselineKiB_) + " KiB before, peak (VmHWM) " +
           std::to_string(memoryKiB(pid(), "VmHWM")) + " KiB, " + std::to_string(afterKiB) +
           " KiB after 100 oversized heads; shortest time from a head sent to its close " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count()) +
           " ms");
    if (!isSanitized) {
        // The heads' buffers peak near 120 MB; the allocator keeps a few tens of MB cached.
        EXPECT_LT(afterKiB, baselineKiB_ + 64 * 1024) << "memory not given back";
    }
    expectServing();
}

// A peer pipelines requests without ever reading: once the buffers between fill, only its own
// connection waits. Other peers are answered meanwhile, the program's memory does not follow
// what the peer sends, and when it finally reads, every reply is there, in order.
TEST_F(StressTest, PeerThatNeverReadsStallsOnlyItself) {
    constexpr std::size_t sendLimit = 64 << 20;
    constexpr int others = 200;
    std::string chunk;
    while (chunk.size() < 65536)
        chunk += emptyGcRequest;
    chunk.resize(chunk.size() - chunk.size() % emptyGcRequest.size());

    Peer hog;
    hog.fd = connectTo(programPort);
    std::size_t sentBytes = 0;
    auto lastProgress = Clock::now();
    auto giveUp = Clock::now() + 60s;
    // Stalled: the socket has taken nothing for a second.
    while (sentBytes < sendLimit && Clock::now() - lastProgress < 1s && Clock::now() < giveUp) {
        std::string_view left = std::string_view(chunk).substr(sentBytes % chunk.size());
        ssize_t n = send(hog.fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sentBytes += static_cast<std::size_t>(n);
            lastProgress = Clock::now();
        } else {
            ASSERT_TRUE(n < 0 && errno == EAGAIN) << "the server dropped the peer that never reads";
            pollfd writable{hog.fd, POLLOUT, 0};
            poll(&writable, 1, 100);
        }
    }
    // Whole requests only, so the replies can be counted.
    std::size_t tail = sentBytes % emptyGcRequest.size();
    if (tail != 0) {
        hog.unsent = emptyGcRequest.substr(tail);
        sentBytes += hog.unsent.size();
    }
    long stalledKiB = memoryKiB(pid(), "VmRSS");

    // Other peers, each on a connection of its own, while the first one still stalls.
    auto start = Clock::now();
    std::vector<Peer> peers(others);
    for (Peer& peer : peers) {
        peer.fd = connectTo(programPort);
        peer.unsent = emptyGcRequest;
        peer.wanted = wireSize(emptyReply);
    }
    ASSERT_TRUE(drivePeers(peers, 30s)) << "other peers not answered while one stalls";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    for (Peer& peer : peers) {
        EXPECT_EQ(maskDates(peer.received), emptyReply);
        close(peer.fd);
    }

    // The peer reads at last: one reply per request, in order.
    std::size_t requests = sentBytes / emptyGcRequest.size();
    std::vector<Peer> reader(1, std::move(hog));
    reader[0].wanted = requests * wireSize(emptyReply);
    reader[0].received.reserve(reader[0].wanted);
    ASSERT_TRUE(drivePeers(reader, 120s)) << "the stalled peer's replies did not all come";
    std::size_t wrong = 0;
    std::string_view received = reader[0].received;
    for (std::size_t at = 0; at < received.size(); at += wireSize(emptyReply))
        if (maskDates(std::string(received.substr(at, wireSize(emptyReply)))) != emptyReply)
            ++wrong;
    EXPECT_EQ(received.size(), requests * wireSize(emptyReply));
    EXPECT_EQ(wrong, 0u);
    close(reader[0].fd);

    report("peer that never reads: " + std::to_string(sentBytes >> 10) + " KiB (" +
           std::to_string(requests) + " requests) sent before it stalled; VmRSS " +
           std::to_string(baselineKiB_) + " KiB before, " + std::to_string(stalledKiB) +
           " KiB while stalled; " + std::to_string(others) + " other peers answered in " +
           std::to_string(took.count()) + " ms");
    EXPECT_GT(sentBytes, std::size_t{1} << 20) << "the peer never stalled";
    if (!isSanitized) {
        EXPECT_LT(stalledKiB, baselineKiB_ + 32 * 1024) << "memory follows the peer";
    }
}

} // namespace
