// console: the program's two output streams, each line written whole in one write.
#include "httpfront/console.hpp"

#include "httpfront/socket.hpp"
#include "httpfront/text.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace httpfront {

namespace {

// Writes 'line' to 'fd', in one write unless the output takes less. A reader that has gone away
// ends the process by SIGPIPE even when SIGPIPE was ignored at start; other failures are not
// reported. Inlined where it is called: a short line takes no call for it.
[[gnu::always_inline]] inline void writeWhole(int fd, std::string_view line) {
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

// A stream's writers. A line of at most PIPE_BUF bytes leaves in one write that the kernel keeps
// whole on every kind of output (a regular file, whose writes through one description are
// serialised, a pipe, a terminal, a socket), so such lines take no lock: the writers of the
// stream only count themselves in and out. A longer line, which a pipe would split and let
// other writes into, shuts the short lines out while it is written: it raises a flag, waits for
// the short writes under way to end, and those that come meanwhile wait for it. Writers of
// short lines so never wait for each other, which a lock held for each write made them do.
// The short line's way is kept to the count, the write and the count out; waiting and waking
// are calls of their own, so that it saves no registers for them.
class StreamGate {
  public:
    void writeLine(int fd, std::string_view line) {
        if (line.size() > PIPE_BUF) [[unlikely]]
            return passLong(fd, line);
        writing_.fetch_add(1);
        if (isLongLineDue_.load()) [[unlikely]]
            return waitForLongLine(fd, line);
        writeWhole(fd, line);
        leave();
    }

  private:
    // Writes a longer line, alone.
    [[gnu::noinline, gnu::cold]] void passLong(int fd, std::string_view line) {
        std::lock_guard alone(longLines_);
        isLongLineDue_.store(true);
        for (int count; (count = writing_.load()) != 0;)
            writing_.wait(count);
        writeWhole(fd, line);
        isLongLineDue_.store(false);
    }
    // Writes a short line that came while a long one was due, after it.
    [[gnu::noinline, gnu::cold]] void waitForLongLine(int fd, std::string_view line) {
        leave();
        std::lock_guard wait(longLines_);
        writeWhole(fd, line);
    }
    // Counting out wakes a long line that waits for the last short one.
    void leave() {
        if (writing_.fetch_sub(1) == 1 && isLongLineDue_.load()) [[unlikely]]
            wakeLongLine();
    }
    [[gnu::noinline, gnu::cold]] void wakeLongLine() { writing_.notify_all(); }

    // Both flags are read and written in one order seen by every thread (sequentially
    // consistent): a short writer counts itself in and then reads the flag, a long one raises
    // the flag and then reads the count, so at least one of the two sees the other.
    std::atomic<int> writing_{0};
    std::atomic<bool> isLongLineDue_{false};
    std::mutex longLines_;
};

StreamGate consoleGate;
StreamGate errorLogGate;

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

void writeConsoleLine(std::string_view line) { consoleGate.writeLine(STDOUT_FILENO, line); }

void writeErrorLogLine(std::string_view text) {
    std::string line = localLogStamp();
    line += text;
    if (line.back() != '\n')
        line += '\n';
    errorLogGate.writeLine(STDERR_FILENO, line);
}

} // namespace httpfront
