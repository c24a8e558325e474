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

// What a failed write does: a reader that has gone away ends the process by SIGPIPE, even when
// SIGPIPE was ignored at start; other failures are not reported.
void endOnBrokenPipe() {
    if (errno == EPIPE) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
}

// Writes 'line' to 'fd', in one write unless the output takes less.
void writeWhole(int fd, std::string_view line) {
    while (!line.empty()) {
        ssize_t written = writeSome(fd, line.data(), line.size());
        if (written < 0)
            return endOnBrokenPipe();
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

detail::StreamGate errorLogGate;

} // namespace

namespace detail {

StreamGate consoleGate;

void StreamGate::passLong(int fd, std::string_view line) {
    std::lock_guard alone(longLines_);
    isLongLineDue_.store(true);
    for (int count; (count = writing_.load()) != 0;)
        writing_.wait(count);
    writeWhole(fd, line);
    isLongLineDue_.store(false);
}

void StreamGate::waitForLongLine(int fd, std::string_view line) {
    leave();
    std::lock_guard wait(longLines_);
    writeWhole(fd, line);
}

void StreamGate::writeRest(int fd, std::string_view line, ssize_t written) {
    if (written < 0)
        return endOnBrokenPipe();
    writeWhole(fd, line.substr(static_cast<std::size_t>(written)));
}

} // namespace detail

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

void writeErrorLogLine(std::string_view text) {
    std::string line = localLogStamp();
    line += text;
    if (line.back() != '\n')
        line += '\n';
    errorLogGate.writeLine(STDERR_FILENO, line);
}

} // namespace httpfront
