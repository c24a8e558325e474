// console: the program's two output streams, each line written whole in one write.
#include "httpfront/console.hpp"

#include "httpfront/socket.hpp"
#include "httpfront/text.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <unistd.h>

namespace httpfront {

namespace {

std::mutex consoleLock;
std::mutex errorLogLock;

// Writes 'line' to 'fd' in one write while holding the stream's lock. A reader that has gone
// away ends the process by SIGPIPE even when SIGPIPE was ignored at start; other failures are
// not reported.
void writeLine(int fd, std::mutex& lock, std::string_view line) {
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

void writeConsoleLine(std::string_view line) { writeLine(STDOUT_FILENO, consoleLock, line); }

void writeErrorLogLine(std::string_view text) {
    std::string line = localLogStamp();
    line += text;
    if (line.back() != '\n')
        line += '\n';
    writeLine(STDERR_FILENO, errorLogLock, line);
}

} // namespace httpfront
