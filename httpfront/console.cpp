// console: the program's two output streams, each line written whole in one write.
#include "httpfront/console.hpp"

#include "httpfront/socket.hpp"
#include "httpfront/text.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace httpfront {

namespace {

// A stream's lock, held for the one write of a line: taken and released by one atomic step each
// while nobody waits, as is nearly always so; a writer that finds it taken marks it so and sleeps
// until it is released, and only then does the release wake a sleeper.
class StreamLock {
  public:
    void lock() noexcept {
        int state = free;
        if (state_.compare_exchange_strong(state, taken, std::memory_order_acquire))
            return;
        if (state != contended)
            state = state_.exchange(contended, std::memory_order_acquire);
        while (state != free) {
            state_.wait(contended, std::memory_order_relaxed);
            state = state_.exchange(contended, std::memory_order_acquire);
        }
    }
    void unlock() noexcept {
        if (state_.exchange(free, std::memory_order_release) == contended)
            state_.notify_one();
    }

  private:
    static constexpr int free = 0, taken = 1, contended = 2;
    std::atomic<int> state_{free};
};

StreamLock consoleLock;
StreamLock errorLogLock;

// Writes 'line' to 'fd' in one write while holding the stream's lock. A reader that has gone
// away ends the process by SIGPIPE even when SIGPIPE was ignored at start; other failures are
// not reported.
void writeLine(int fd, StreamLock& lock, std::string_view line) {
    std::lock_guard guard(lock);
    while (!line.empty()) {
        ssize_t written = writeSome(fd, line.data(), line.size());
        if (written >= 0) {
            line.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EPIPE) {
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        return;
    }
}

} // namespace

void holdClosedOutputs() {
    // Each open takes the lowest free number, so the first above standard error's means both
    // outputs are held. Standard input's, when free, is taken only on the way and given back.
    bool holdsInput = false;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        if (fd > STDERR_FILENO) {
            (void)close(fd);
            break;
        }
        holdsInput = holdsInput || fd == STDIN_FILENO;
    }
    if (holdsInput)
        (void)close(STDIN_FILENO);
}

void writeConsoleLine(std::string_view line) { writeLine(STDOUT_FILENO, consoleLock, line); }

void writeErrorLogLine(std::string_view text) {
    std::string line = localLogStamp();
    line += text;
    if (line.back() != '\n')
        line += '\n';
    writeLine(STDERR_FILENO, errorLogLock, line);
}

} // namespace httpfront
