// The built program out of file descriptors: accepting fails and is retried with a doubling
// delay, each retry logged; open connections are still served meanwhile, and a connection
// waiting to be accepted is served once descriptors are free again. Out of memory: only the
// connection that needed the memory ends, without a reply, and the program goes on serving.
#include "support/program.hpp"

#include <sstream>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <regex>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The error-log lines of 'text' that report a failed accept, with their retry delays; false
// when a line of another form is there.
bool retryDelays(const std::string& text, std::vector<std::string>& delays) {
    static const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "http: Accept error: accept tcp \\[::\\]:8085: accept4: too "
                                 "many open files; retrying in ([0-9]+m?s)");
    delays.clear();
    std::istringstream lines(text);
    std::string each;
    while (std::getline(lines, each)) {
        std::smatch match;
        if (!std::regex_match(each, match, line))
            return false;
        delays.push_back(match[1]);
    }
    return true;
}

class Exhaustion : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(waitForFreePort(programPort)) << "port 8085 stays taken"; }
};

TEST_F(Exhaustion, AcceptBacksOffWhileOpenConnectionsAreServedThenRecovers) {
    // Room for a few dozen connections beside the program's own descriptors, of which the
    // event loops take two each, one loop per CPU.
    Program program(ProgramOptions{{}, {}, -1, 36 + descriptorsPerLoop * usableCpuCount()});
    ASSERT_TRUE(program.waitUntilServing());

    // Open keep-alive connections until one cannot be accepted: it waits in the backlog. Each is
    // either answered or, once descriptors have run out, the first retry line is written; which of
    // the two came first tells whether it was served. Nothing else can free a descriptor, so a
    // reply cannot follow that line.
    std::vector<std::unique_ptr<Client>> served;
    std::unique_ptr<Client> waiting;
    std::vector<std::string> delays;
    for (int i = 0; i < 100 && !waiting; ++i) {
        auto client = std::make_unique<Client>(programPort);
        client->send(getRankRequest);
        pollfd reply{client->fd(), POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (poll(&reply, 1, 20) == 0 && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(retryDelays(program.errorLog(), delays)) << program.errorLog();
            if (!delays.empty())
                break;
        }
        if (reply.revents == 0 && !delays.empty()) {
            waiting = std::move(client);
            break;
        }
        ASSERT_EQ(receiveMasked(*client, rankReply), rankReply) << "connection " << i;
        served.push_back(std::move(client));
    }
    ASSERT_TRUE(waiting) << "every connection was accepted";
    ASSERT_GE(served.size(), 10u);

    // The retries: 5 ms, then doubling (at least the first three are due soon).
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(retryDelays(program.errorLog(), delays)) << program.errorLog();
        if (delays.size() >= 3)
            break;
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<std::string> schedule = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                               "160ms", "320ms", "640ms", "1s"};
    ASSERT_GE(delays.size(), 3u);
    for (std::size_t i = 0; i < delays.size(); ++i)
        EXPECT_EQ(delays[i], schedule[std::min(i, schedule.size() - 1)]) << "retry " << i;

    // Saturated, it waits rather than spins: a busy loop would take the whole second.
    auto cpuTicks = [&program] {
        std::string stat = readFile("/proc/" + std::to_string(program.pid()) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stol(field); // utime and stime
        return ticks;
    };
    long before = cpuTicks();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuTicks() - before, sysconf(_SC_CLK_TCK) / 4) << "CPU used while backing off";

    // An open keep-alive connection is answered during the back-off.
    served.front()->send(getRankRequest);
    EXPECT_EQ(receiveMasked(*served.front(), rankReply), rankReply);
    EXPECT_TRUE(waiting->hasNothingToRead()) << "accepted while out of descriptors";

    // Closing a few frees descriptors: the waiting connection is accepted at the next retry
    // (at most a second away) and answered, and new connections are served again.
    served.resize(served.size() - 3);
    waiting->setTimeout(20000ms);
    EXPECT_EQ(receiveMasked(*waiting, rankReply), rankReply);
    Client fresh(programPort);
    fresh.send(getRankRequest);
    EXPECT_EQ(receiveMasked(fresh, rankReply), rankReply);

    EXPECT_EQ(WTERMSIG(program.stop(SIGTERM)), SIGTERM);
    ASSERT_TRUE(retryDelays(program.errorLog(), delays)) << program.errorLog();
}

#ifndef PROGRAM_UNDER_SANITIZER
// The sanitizers' allocators report running out of memory and end the process themselves, so
// these run without them only.

// Serves one rank query, so that the loops' pools and a first connection's buffers exist, then
// limits the serving program's address space to what it holds now and 'headroom' bytes more.
void limitAddressSpace(Program& program, rlim_t headroom) {
    // The emulator that runs a cross-built program keeps the guest's memory in address space it
    // reserved at start, which a limit set now never sees.
    if (programLauncher[0] != '\0')
        GTEST_SKIP() << "the emulator's reserve hides the program's memory from the limit";
    {
        Client warm(programPort);
        warm.send(getRankRequest);
        ASSERT_EQ(receiveMasked(warm, rankReply), rankReply);
    }
    long usedKiB = memoryKiB(program.pid(), "VmSize");
    ASSERT_GT(usedKiB, 0);
    rlim_t used = static_cast<rlim_t>(usedKiB) * 1024;
    rlimit limit{used + headroom, used + headroom};
    ASSERT_EQ(prlimit(program.pid(), RLIMIT_AS, &limit, nullptr), 0);
}

TEST_F(Exhaustion, ConnectionThatRunsOutOfMemoryEndsAloneAndTheProgramGoesOn) {
    // One arena for all threads, as below: else the loop that takes the connection may find
    // room in its own arena's reserve, which the limit never sees.
    ProgramOptions options;
    options.environment = {"MALLOC_ARENA_MAX=1"};
    Program program(options);
    ASSERT_TRUE(program.waitUntilServing());
    // Half a MiB more than the program holds: a head of a megabyte cannot be buffered.
    ASSERT_NO_FATAL_FAILURE(limitAddressSpace(program, 512 * 1024));
    if (IsSkipped())
        return;
    std::string consoleBefore = program.console();

    Client greedy(programPort);
    std::string head = "GET /get_rank HTTP/1.1\r\nHost: x\r\n";
    std::string field = "X-Filler: " + std::string(988, 'a') + "\r\n";
    for (int i = 0; i < 999; ++i)
        head += field;
    // The program closes the connection part way, so the send may fail; what it answers matters.
    (void)!::send(greedy.fd(), head.data(), head.size(), MSG_NOSIGNAL);
    // Closed without a reply (a head not yet ended would otherwise hold it open).
    EXPECT_TRUE(greedy.isClosedByPeer());

    Client fresh(programPort);
    fresh.send(getRankRequest);
    EXPECT_EQ(receiveMasked(fresh, rankReply), rankReply);
    EXPECT_FALSE(program.waitForExit(std::chrono::seconds(0)));
    EXPECT_EQ(program.errorLog(), "");
    // The console gained the fresh query's two lines and nothing else.
    std::string added = program.console().substr(consoleBefore.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 2) << added;
    EXPECT_EQ(WTERMSIG(program.stop(SIGTERM)), SIGTERM);
}

// A chunked body of long size lines (3 kB of chunk extensions before each payload byte) passes
// through the connection's one read block: a read that ends inside a size line leaves its start
// unconsumed, and that start moves down to the front for the next read. With 4 MiB of headroom a
// read buffer that grew instead would run out of memory before a quarter of the 16 MiB had
// passed, and the connection would end without its reply. The C library's allocator keeps one
// arena for all threads here: a thread's own arena reserves 64 MiB of address space at once and
// then hands it out unseen by the limit.
TEST_F(Exhaustion, ChunkedBodyOfLongSizeLinesPassesThroughOneReadBlock) {
    ProgramOptions options;
    options.environment = {"MALLOC_ARENA_MAX=1"};
    Program program(options);
    ASSERT_TRUE(program.waitUntilServing());
    ASSERT_NO_FATAL_FAILURE(limitAddressSpace(program, 4 * 1024 * 1024));
    if (IsSkipped())
        return;

    std::string request = "POST /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4006\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    std::string chunk = "1;ext=" + std::string(3000, 'e') + "\r\nx\r\n";
    while (request.size() < 16 * 1024 * 1024)
        request += chunk;
    request += "0\r\n\r\n";
    Client client(programPort);
    // A connection that ends part way makes the send fail; what it answers matters.
    (void)!::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(receiveMasked(client, welcomeReply), welcomeReply);
    EXPECT_FALSE(program.waitForExit(std::chrono::seconds(0)));
    EXPECT_EQ(program.errorLog(), "");
    EXPECT_EQ(WTERMSIG(program.stop(SIGTERM)), SIGTERM);
}
#endif

} // namespace
