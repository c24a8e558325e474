// The built program on its real port: banner, the replies of both endpoints with their console
// lines, the fatal path, signals and arguments.
#include "support/program.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

// Descriptors the program holds before main, beside the standard three: a coverage build keeps
// its profile file open.
#ifdef PROGRAM_RUNTIME_DESCRIPTORS
constexpr rlim_t runtimeDescriptors = PROGRAM_RUNTIME_DESCRIPTORS;
#else
constexpr rlim_t runtimeDescriptors = 0;
#endif

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(waitForFreePort(programPort)) << "port 8085 stays taken"; }
};

struct ReplyCase {
    const char* name;
    std::string request;
    std::string_view reply;
    int rankQueries; // "[LOG]" + "<<<" pairs it logs
    int welcomes;
};

// Every row goes over one keep-alive connection, in order, then the console is checked whole.
TEST_F(ProgramTest, RepliesOfBothEndpointsAndTheirConsoleLines) {
    const std::vector<ReplyCase> cases = {
        {"getRank", "GET /get_rank HTTP/1.1\r\nHost: x\r\n\r\n", rankReply, 1, 0},
        {"postRankWithBody",
         "POST /get_rank?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", rankReply, 1,
         0},
        {"headRank", "HEAD /get_rank HTTP/1.1\r\nHost: x\r\n\r\n", rankHeadReply, 1, 0},
        {"gcWelcome", "GET /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4006\r\n\r\n", welcomeReply, 0,
         1},
        {"gcWelcomeMixedCaseAndBlanks",
         "POST /gc HTTP/1.1\r\nHost: x\r\nx-gc-MSG-type: \t 4006 \t\r\nContent-Length: "
         "3\r\n\r\nabc",
         welcomeReply, 0, 1},
        {"gcFirstFieldDecides",
         "GET /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4006\r\nX-GC-Msg-Type: 1\r\n\r\n",
         welcomeReply, 0, 1},
        {"gcSecondFieldDoesNot",
         "GET /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 1\r\nX-GC-Msg-Type: 4006\r\n\r\n",
         emptyReply, 0, 0},
        {"gcOtherType", "GET /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4007\r\n\r\n", emptyReply, 0,
         0},
        {"gcLeadingZero", "GET /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 04006\r\n\r\n", emptyReply,
         0, 0},
        {"gcWithoutField", "GET /gc HTTP/1.1\r\nHost: x\r\n\r\n", emptyReply, 0, 0},
        {"gcEmptyValue", "GET /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type:\r\n\r\n", emptyReply, 0, 0},
        {"headGcWelcome", "HEAD /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4006\r\n\r\n",
         welcomeHeadReply, 0, 1},
        {"headGcOther", "HEAD /gc HTTP/1.1\r\nHost: x\r\n\r\n", emptyHeadReply, 0, 0},
    };
    Program program;
    ASSERT_TRUE(program.waitUntilServing());
    Client client(programPort);
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.request);
        EXPECT_EQ(receiveMasked(client, c.reply), c.reply);
    }
    // The same rows again, pipelined in one send: the same replies, in order.
    std::string all, replies;
    for (const ReplyCase& c : cases) {
        all += c.request;
        replies += c.reply;
    }
    client.send(all);
    EXPECT_EQ(receiveMasked(client, replies), replies);
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));

    std::string peerLine =
        std::string(queryLinePrefix) + "127.0.0.1:" + std::to_string(client.localPort()) + "\n";
    std::string expected(banner);
    for (int round = 0; round < 2; ++round)
        for (const ReplyCase& c : cases) {
            if (c.rankQueries)
                expected += peerLine + std::string(sentLine) + "\n";
            if (c.welcomes)
                expected += std::string(welcomeLine) + "\n";
        }
    EXPECT_EQ(program.stop(), SIGTERM); // raw status of a death by SIGTERM
    EXPECT_EQ(program.console(), expected);
    EXPECT_EQ(program.errorLog(), "");
}

TEST_F(ProgramTest, TakenPortGivesBannerThenOneDatedFatalLineAndStatusOne) {
    // Hold 8085 the way the program would take it: dual-stack IPv6 wildcard.
    int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // past connections' TIME_WAIT
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(programPort);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    Program program;
    ASSERT_TRUE(program.waitForExit(std::chrono::seconds(10)));
    close(holder);
    EXPECT_TRUE(WIFEXITED(program.status()));
    EXPECT_EQ(WEXITSTATUS(program.status()), 1);
    EXPECT_EQ(program.console(), banner);
    std::regex fatalLine("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                         "listen tcp :8085: bind: address already in use\n");
    EXPECT_TRUE(std::regex_match(program.errorLog(), fatalLine)) << program.errorLog();
}

TEST_F(ProgramTest, TerminatingSignalsEndItBySignalWithoutFurtherOutput) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_TRUE(waitForFreePort(programPort));
        Program program;
        ASSERT_TRUE(program.waitUntilServing());
        int status = program.stop(signal);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(program.console(), banner);
        EXPECT_EQ(program.errorLog(), "");
    }
}

// Only SIGINT and SIGHUP keep being ignored when they were at start; SIGTERM always ends it.
TEST_F(ProgramTest, TerminationIgnoredAtStartStillEndsIt) {
    Program program(ProgramOptions{{}, {SIGTERM}, -1});
    ASSERT_TRUE(program.waitUntilServing());
    int status = program.stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// With too few descriptors for the listener and one event loop, the start ends on the fatal
// path with the failing call; with just enough, it serves (and backs off accepting).
TEST_F(ProgramTest, FewDescriptorsGiveTheFatalLineOrServeWithWhatThereIs) {
    struct Row {
        rlim_t openFiles;
        const char* failingCall; // nullptr: it serves
    };
    for (Row row : {Row{4, "epoll_create1"}, Row{5, "eventfd"}, Row{6, nullptr}}) {
        SCOPED_TRACE("open files " + std::to_string(row.openFiles));
#ifdef PROGRAM_UNDER_SANITIZER
        // A sanitizer's runtime needs spare descriptors of its own to serve with just enough.
        if (row.failingCall == nullptr)
            continue;
#endif
        ASSERT_TRUE(waitForFreePort(programPort));
        Program program(ProgramOptions{{}, {}, -1, row.openFiles + runtimeDescriptors});
        if (row.failingCall == nullptr) {
            ASSERT_TRUE(program.waitUntilServing());
            EXPECT_EQ(WTERMSIG(program.stop(SIGTERM)), SIGTERM);
            EXPECT_EQ(program.console(), banner);
            continue;
        }
        ASSERT_TRUE(program.waitForExit(std::chrono::seconds(10)));
        EXPECT_TRUE(WIFEXITED(program.status()));
        EXPECT_EQ(WEXITSTATUS(program.status()), 1);
        EXPECT_EQ(program.console(), banner);
        std::regex fatalLine("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "listen tcp :8085: " +
                             std::string(row.failingCall) + ": too many open files\n");
        EXPECT_TRUE(std::regex_match(program.errorLog(), fatalLine)) << program.errorLog();
    }
}

TEST_F(ProgramTest, HangUpIgnoredAtStartStaysIgnored) {
    Program program(ProgramOptions{{}, {SIGHUP}, -1});
    ASSERT_TRUE(program.waitUntilServing());
    kill(program.pid(), SIGHUP);
    Client client(programPort);
    client.send(getRankRequest);
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    EXPECT_EQ(WTERMSIG(program.stop(SIGTERM)), SIGTERM);
}

// Every signal that a program can block or ignore and that is the program's to keep, SIGTERM
// aside: the standard ones but SIGKILL and SIGSTOP, and the real-time ones from SIGRTMIN (the C
// library keeps the numbers below it for its threads, and no program blocks or ignores them).
// A runtime the program runs under may take some as its own, whatever the program was given:
// an emulator's and a sanitizer's take the signals of a fault, and a sanitizer's keeps SIGSYS
// unblocked (a sandbox traps system calls with it); under one, those are left out.
std::vector<int> signalsBesideTermination() {
#ifdef PROGRAM_UNDER_SANITIZER
    constexpr bool isUnderSanitizer = true;
#else
    constexpr bool isUnderSanitizer = false;
#endif
    bool isUnderRuntime = isUnderSanitizer || programLauncher[0] != '\0';
    std::vector<int> signals;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        bool isFault = signal == SIGILL || signal == SIGTRAP || signal == SIGBUS ||
                       signal == SIGFPE || signal == SIGSEGV;
        bool isRuntimes = (isUnderRuntime && isFault) || (isUnderSanitizer && signal == SIGSYS);
        if (signal != SIGKILL && signal != SIGSTOP && signal != SIGTERM &&
            (signal < 32 || signal >= SIGRTMIN) && !isRuntimes)
            signals.push_back(signal);
    }
    return signals;
}

// The signals that every thread of the process 'pid' blocks, one bit each (signal N is bit
// N - 1), as /proc shows each thread's set.
std::uint64_t blockedByEveryThread(pid_t pid) {
    std::uint64_t blocked = ~std::uint64_t{0};
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string status = readFile(task.path().string() + "/status");
        std::size_t at = status.find("SigBlk:");
        blocked &= at == std::string::npos ? 0 : std::stoull(status.substr(at + 7), nullptr, 16);
    }
    return blocked;
}

// Started with every signal blocked, or every one ignored, the program frees SIGTERM alone: any
// other signal sent to it changes nothing (blocked, it stays pending; ignored, it is dropped),
// and SIGTERM ends it. With every signal blocked, each thread's set is read back too: it holds
// every one the program started with but SIGTERM. (Under an emulator the kernel shows the
// emulator's own sets, so there only the conduct is checked.) That row also has the loader bind
// every symbol before main (LD_BIND_NOW), which leaves other bytes on the stack main starts with.
TEST_F(ProgramTest, SignalsBlockedOrIgnoredAtStartStaySoButTermination) {
    const std::vector<int> others = signalsBesideTermination();
    struct Row {
        const char* name;
        ProgramOptions options;
    };
    Row blocked{"blocked", {}}, ignored{"ignored", {}};
    blocked.options.blocksEverySignal = true;
    blocked.options.environment = {"LD_BIND_NOW=1"};
    ignored.options.ignoredSignals = others;
    ignored.options.ignoredSignals.push_back(SIGTERM);
    for (const Row& row : {blocked, ignored}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(waitForFreePort(programPort));
        Program program(row.options);
        ASSERT_TRUE(program.waitUntilServing());
        if (row.options.blocksEverySignal && programLauncher[0] == '\0') {
            std::uint64_t set = blockedByEveryThread(program.pid());
            auto isBlocked = [set](int signal) { return (set >> (signal - 1) & 1) != 0; };
            std::vector<int> unblocked;
            std::copy_if(others.begin(), others.end(), std::back_inserter(unblocked),
                         [&](int signal) { return !isBlocked(signal); });
            EXPECT_EQ(unblocked, std::vector<int>{}) << "signals a thread has unblocked";
            EXPECT_FALSE(isBlocked(SIGTERM)) << "every thread blocks SIGTERM";
        }
        for (int signal : others)
            kill(program.pid(), signal);
        Client client(programPort);
        client.send(getRankRequest);
        EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
        EXPECT_FALSE(program.waitForExit(std::chrono::seconds(0)));
        int status = program.stop(SIGTERM);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
}

TEST_F(ProgramTest, ArgumentsChangeNothing) {
    Program program(ProgramOptions{{"--port", "9000", "-v", "extra"}, {}, -1});
    ASSERT_TRUE(program.waitUntilServing());
    Client client(programPort);
    client.send(getRankRequest);
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    program.stop();
    EXPECT_EQ(program.console().substr(0, banner.size()), banner);
}

TEST_F(ProgramTest, ConsoleWhoseReaderHasGoneEndsItBySigpipeEvenWhenIgnored) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);
    Program program(ProgramOptions{{}, {SIGPIPE}, pipeFds[1]});
    close(pipeFds[1]);
    ASSERT_TRUE(program.waitForExit(std::chrono::seconds(10)));
    EXPECT_TRUE(WIFSIGNALED(program.status()));
    EXPECT_EQ(WTERMSIG(program.status()), SIGPIPE);
}

// Serves with 'program' until it is ended: a rank query and a welcome on one connection, twice,
// each reply exact (their console lines written in between), then SIGTERM ends it. Returns the
// connection's port, as the console shows it.
int expectServesBothEndpointsUntilEnded(Program& program) {
    Client client(programPort);
    for (int round = 0; round < 2; ++round) {
        client.send(getRankRequest);
        EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
        client.send("GET /gc HTTP/1.1\r\nHost: x\r\nX-GC-Msg-Type: 4006\r\n\r\n");
        EXPECT_EQ(receiveMasked(client, welcomeReply), welcomeReply);
    }
    int status = program.stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    return client.localPort();
}

// A console that cannot take its lines, a full device whose writes fail with ENOSPC rather than
// EPIPE, changes nothing else: the program starts, serves both endpoints byte for byte, reports
// nothing and runs until it is ended.
TEST_F(ProgramTest, ConsoleOnAFullDeviceIsNotReportedAndServingGoesOn) {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ProgramOptions options;
    options.stdoutFd = full;
    Program program(options);
    close(full);
    ASSERT_TRUE(program.waitUntilServing());
    expectServesBothEndpointsUntilEnded(program);
    EXPECT_EQ(program.errorLog(), "");
}

// Started with standard descriptors closed, the program serves the same and runs until it is
// ended: its listener and loops take the lowest free numbers (the listener 0 when standard input
// is closed), yet a line for a closed standard output or error reaches none of them; it fails
// and is not reported.
TEST_F(ProgramTest, ClosedStandardDescriptorsChangeNoReply) {
    // A runtime that opens a descriptor of its own before main (the coverage build's profile
    // file) takes the lowest closed number itself: the console would then write into it.
    if (runtimeDescriptors > 0)
        GTEST_SKIP() << "the program's runtime takes the closed descriptor's number";
    struct Row {
        const char* name;
        std::vector<int> closed;
    };
    const std::vector<Row> rows = {
        {"input", {STDIN_FILENO}},
        {"output", {STDOUT_FILENO}},
        {"allThree", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(waitForFreePort(programPort));
        ProgramOptions options;
        options.closedStandardDescriptors = row.closed;
        Program program(options);
        if (!program.waitUntilServing()) {
            ADD_FAILURE() << "not serving; error log: " << program.errorLog();
            continue;
        }
        int port = expectServesBothEndpointsUntilEnded(program);
        auto isLeftOpen = [&row](int fd) {
            return std::find(row.closed.begin(), row.closed.end(), fd) == row.closed.end();
        };
        if (isLeftOpen(STDERR_FILENO)) {
            EXPECT_EQ(program.errorLog(), "");
        }
        if (!isLeftOpen(STDOUT_FILENO))
            continue;
        std::string expected(banner);
        for (int round = 0; round < 2; ++round)
            expected += std::string(queryLinePrefix) + "127.0.0.1:" + std::to_string(port) + "\n" +
                        std::string(sentLine) + "\n" + std::string(welcomeLine) + "\n";
        EXPECT_EQ(program.console(), expected);
    }
}

// Many connections querying at once: every console line is whole, and there is one "[LOG]"
// and one "<<<" line per query.
TEST_F(ProgramTest, ConsoleLinesOfConcurrentQueriesNeverMix) {
    constexpr int connections = 50, queriesEach = 20;
    Program program;
    ASSERT_TRUE(program.waitUntilServing());
    std::vector<std::thread> threads;
    std::atomic<int> goodReplies{0};
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&] {
            Client client(programPort);
            for (int q = 0; q < queriesEach; ++q) {
                client.send(getRankRequest);
                if (receiveMasked(client, rankReply) == rankReply)
                    ++goodReplies;
            }
        });
    for (auto& thread : threads)
        thread.join();
    program.stop();
    EXPECT_EQ(goodReplies.load(), connections * queriesEach);

    std::string console = program.console().substr(banner.size());
    std::istringstream lines(console);
    std::string line;
    int queries = 0, sent = 0;
    std::regex queryForm("\\[LOG\\] Запрос от игры! IP: 127\\.0\\.0\\.1:[0-9]+");
    while (std::getline(lines, line)) {
        if (std::regex_match(line, queryForm))
            ++queries;
        else if (line == sentLine)
            ++sent;
        else
            ADD_FAILURE() << "torn or unknown line: " << line;
    }
    EXPECT_EQ(queries, connections * queriesEach);
    EXPECT_EQ(sent, connections * queriesEach);
}

} // namespace
