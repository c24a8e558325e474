// Runs the built program as a child process with its console and error log captured in files.
#pragma once

#include "support/client.hpp"
#include "support/files.hpp"
#include "support/replies.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace testing_support {

constexpr int programPort = 8085;

// What runs the program: empty for a native build, the emulator for a cross-built one.
#if defined(SERVER_LAUNCHER)
constexpr const char* programLauncher = SERVER_LAUNCHER;
#else
constexpr const char* programLauncher = "";
#endif

// The rank query the program answers with rankReply (support/replies.hpp).
constexpr std::string_view getRankRequest = "GET /get_rank HTTP/1.1\r\nHost: x\r\n\r\n";

// True when something accepts connections on 127.0.0.1:port.
inline bool isListening(int port) {
    try {
        Client probe(port, false, std::chrono::milliseconds(200));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Waits (up to 'limit') until nothing listens on 'port', so a test owns it.
inline bool waitForFreePort(int port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (isListening(port)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A "Vm..." figure of /proc/PID/status in KiB, or -1.
inline long memoryKiB(pid_t pid, std::string_view name) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find(std::string(name) + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 1);
}

// The CPUs this process may run on: a program started from it runs one event loop on each.
inline unsigned usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// Each event loop's own descriptors: its epoll set and its wake-up counter.
constexpr unsigned descriptorsPerLoop = 2;

// A kernel setting of a network namespace: a path under /proc/sys/net and the value written.
struct NetworkSetting {
    std::string path;
    std::string value;
};

struct ProgramOptions {
    std::vector<std::string> arguments;
    std::vector<int> ignoredSignals; // set to SIG_IGN before exec
    int stdoutFd = -1;               // instead of the capture file
    rlim_t openFilesLimit = 0;       // when set, the soft RLIMIT_NOFILE before exec
    // When set, the program starts in a network namespace of its own with its loopback up and
    // these settings written (needs root; see canMakeNetworkNamespace). NetworkOf enters it.
    bool hasOwnNetwork = false;
    std::vector<NetworkSetting> networkSettings{};
    // How the program finds its process set up at start, beside what it always gets: these of
    // the standard descriptors closed, every signal blocked, these "NAME=value" entries added to
    // its environment.
    std::vector<int> closedStandardDescriptors{};
    bool blocksEverySignal = false;
    std::vector<std::string> environment{};
    // When set, the program may run on only the first this many CPUs this process may use, and
    // so runs that many event loops.
    unsigned cpuCount = 0;
};

// In a child between fork and exec (system calls only): moves the process into a new network
// namespace, brings its loopback up and writes 'settings'. False when any step fails.
inline bool enterNewNetwork(const std::vector<NetworkSetting>& settings) {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool isUp = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    isUp = isUp && ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    if (fd >= 0)
        close(fd);
    if (!isUp)
        return false;
    for (const NetworkSetting& setting : settings) {
        int file = open(setting.path.c_str(), O_WRONLY | O_CLOEXEC);
        bool isWritten = file >= 0 && write(file, setting.value.data(), setting.value.size()) ==
                                          static_cast<ssize_t>(setting.value.size());
        if (file >= 0)
            close(file);
        if (!isWritten)
            return false;
    }
    return true;
}

// True when this process may give a child a network namespace of its own (root, and a kernel
// and container that allow it): a child tries.
inline bool canMakeNetworkNamespace() {
    pid_t child = fork();
    if (child == 0)
        _exit(enterNewNetwork({}) ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class Program {
  public:
    explicit Program(ProgramOptions options = {}) {
        char outTemplate[] = "/tmp/rank-sync-out-XXXXXX";
        char errTemplate[] = "/tmp/rank-sync-err-XXXXXX";
        int outFd = mkstemp(outTemplate);
        int errFd = mkstemp(errTemplate);
        outPath_ = outTemplate;
        errPath_ = errTemplate;
        pid_ = fork();
        if (pid_ == 0) {
            // The program starts with the three standard descriptors only (less those a test
            // closes), whatever the test runner left open or closed: standard input is /dev/null
            // even when the runner's was closed, so the program's own descriptors get the same
            // numbers in every run.
            dup2(options.stdoutFd >= 0 ? options.stdoutFd : outFd, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
            dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
            close_range(3, ~0U, 0);
            for (int fd : options.closedStandardDescriptors)
                close(fd);
            for (int signal : options.ignoredSignals)
                std::signal(signal, SIG_IGN);
            if (options.blocksEverySignal) {
                sigset_t every;
                sigfillset(&every);
                sigprocmask(SIG_SETMASK, &every, nullptr);
            }
            for (std::string& entry : options.environment)
                putenv(entry.data());
            if (options.hasOwnNetwork && !enterNewNetwork(options.networkSettings))
                _exit(126);
            if (options.cpuCount != 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                sched_getaffinity(0, sizeof set, &set);
                for (unsigned cpu = 0, kept = 0; cpu < CPU_SETSIZE; ++cpu)
                    if (CPU_ISSET(cpu, &set) && ++kept > options.cpuCount)
                        CPU_CLR(cpu, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            if (options.openFilesLimit != 0) {
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = options.openFilesLimit;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            // A cross-built program runs under the launcher (the emulator), which takes the
            // program's path and arguments; the process is still the program's own.
            std::vector<char*> argv;
            if (programLauncher[0] != '\0')
                argv.push_back(const_cast<char*>(programLauncher));
            argv.push_back(const_cast<char*>(SERVER_BINARY));
            for (auto& argument : options.arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(outFd);
        close(errFd);
    }
    ~Program() {
        if (pid_ > 0 && !hasExited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(outPath_.c_str());
        std::remove(errPath_.c_str());
    }

    pid_t pid() const { return pid_; }
    // Waits until the program accepts connections on its port; false if it exited first.
    bool waitUntilServing(std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Listening, and still alive a moment later: a program that failed to bind (because
            // something else holds the port) would have exited by then.
            if (isListening(programPort)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                    hasExited_ = true;
                    return false;
                }
                return true;
            }
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                hasExited_ = true;
                status_ = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Sends 'signal' (unless 0) and waits for the exit status.
    int stop(int signal = SIGTERM) {
        if (!hasExited_) {
            if (signal != 0)
                kill(pid_, signal);
            waitpid(pid_, &status_, 0);
            hasExited_ = true;
        }
        return status_;
    }
    // Waits up to 'limit' for the program to end by itself; true if it did.
    bool waitForExit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (hasExited_ || waitpid(pid_, &status_, WNOHANG) == pid_) {
                hasExited_ = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int status() const { return status_; }
    std::string console() const { return readFile(outPath_); }
    std::string errorLog() const { return readFile(errPath_); }

  private:
    pid_t pid_ = -1;
    bool hasExited_ = false;
    int status_ = 0;
    std::string outPath_, errPath_;
};

// While it lives, this thread makes its sockets (and reads /proc/sys/net) in the network
// namespace of the process 'pid', such as a program started with its own network; then it goes
// back to its own. A child just forked may not have its namespace yet: it waits up to 10 s for
// the process's namespace to differ from the thread's.
class NetworkOf {
  public:
    explicit NetworkOf(pid_t pid) : own_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            auto theirs = std::filesystem::read_symlink(path, error);
            if (error)
                return; // the process is gone
            if (theirs != std::filesystem::read_symlink("/proc/thread-self/ns/net", error)) {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                isEntered_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
                if (fd >= 0)
                    close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~NetworkOf() {
        if (isEntered_)
            (void)setns(own_, CLONE_NEWNET);
        if (own_ >= 0)
            close(own_);
    }
    NetworkOf(const NetworkOf&) = delete;
    NetworkOf& operator=(const NetworkOf&) = delete;
    bool isEntered() const { return isEntered_; }

  private:
    int own_;
    bool isEntered_ = false;
};

// Why this process cannot start the program in a network namespace of its own (it is not root,
// or the system gives no process one); empty when it can.
inline std::string whyNoOwnNetwork() {
    if (geteuid() != 0)
        return "needs root, to start the program in a network namespace of its own";
    if (!canMakeNetworkNamespace())
        return "this system gives no process a network namespace of its own";
    return {};
}

// The program started in a network namespace of its own with 'setting' written there, and the
// constructing thread in that namespace while this lives.
struct ProgramInOwnNetwork {
    explicit ProgramInOwnNetwork(NetworkSetting setting)
        : program(withOwnNetwork(std::move(setting))), network(program.pid()) {}
    // Waits until the program serves in that namespace; false when it did not get one, or
    // exited first.
    bool waitUntilServing() { return network.isEntered() && program.waitUntilServing(); }
    Program program;
    NetworkOf network;

  private:
    static ProgramOptions withOwnNetwork(NetworkSetting setting) {
        ProgramOptions options;
        options.hasOwnNetwork = true;
        options.networkSettings = {std::move(setting)};
        return options;
    }
};

// The program's console lines, without their line feed: a rank query (followed by the peer's
// address and port), the rank sent back, and the welcome sent back.
constexpr std::string_view queryLinePrefix = "[LOG] Запрос от игры! IP: ";
constexpr std::string_view sentLine = "<<< Отправлено в игру: ранг 18, побед 666";
constexpr std::string_view welcomeLine = "<<< Отправлен Welcome (4007)";

constexpr std::string_view banner = "------------------------------------------\n"
                                    " Rank Sync Server started on :8085\n"
                                    " Endpoint: http://YOUR_IP:8085/get_rank\n"
                                    "------------------------------------------\n";

} // namespace testing_support
