// console: the program's two output streams. A console line goes to standard output and an
// error-log line, after the local date and time, to standard error; each leaves whole in one
// write, and no line is let in while a line too long for the kernel to keep whole is written,
// so that lines of concurrent requests never mix.
#pragma once

#include "httpfront/socket.hpp"

#include <atomic>
#include <climits>
#include <mutex>
#include <string_view>

#include <unistd.h>

namespace httpfront {

// Keeps the numbers of standard output and standard error, when either is closed at start, from
// going to the descriptors the program opens later (its listener, its loops', its connections'),
// which their lines would then reach: /dev/null, opened for reading, holds each, so that every
// line written there fails as on a closed descriptor (EBADF). Standard input is left as it is:
// nothing reads it. Without /dev/null nothing is held. Called once, before anything is opened.
void holdClosedOutputs();

namespace detail {

// A stream's writers. A line of at most PIPE_BUF bytes leaves in one write that the kernel keeps
// whole on every kind of output (a regular file, whose writes through one description are
// serialised, a pipe, a terminal, a socket), so such lines take no lock: the writers of the
// stream only count themselves in and out. A longer line, which a pipe would split and let
// other writes into, shuts the short lines out while it is written: it raises a flag, waits for
// the short writes under way to end, and those that come meanwhile wait for it. Writers of
// short lines so never wait for each other, which a lock held for each write made them do.
// The short line's way is kept to the count, the write and the count out, inline where a line
// is written; waiting, waking and a write the output takes in part are calls of their own.
class StreamGate {
  public:
    void writeLine(int fd, std::string_view line) {
        if (line.size() > PIPE_BUF) [[unlikely]]
            return passLong(fd, line);
        writing_.fetch_add(1);
        if (isLongLineDue_.load()) [[unlikely]]
            return waitForLongLine(fd, line);
        ssize_t written = writeSome(fd, line.data(), line.size());
        if (written != static_cast<ssize_t>(line.size())) [[unlikely]]
            writeRest(fd, line, written);
        leave();
    }

  private:
    // Writes a longer line, alone.
    [[gnu::noinline, gnu::cold]] void passLong(int fd, std::string_view line);
    // Writes a short line that came while a long one was due, after it.
    [[gnu::noinline, gnu::cold]] void waitForLongLine(int fd, std::string_view line);
    // After the write of 'line' that returned 'written', a failure or a part: writes the rest.
    [[gnu::noinline, gnu::cold]] static void writeRest(int fd, std::string_view line,
                                                       ssize_t written);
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

extern StreamGate consoleGate;

} // namespace detail

// Writes 'line' (ending in a line feed) to standard output. A reader that has gone away ends
// the process by SIGPIPE, even when SIGPIPE was ignored at start; other failures are not
// reported.
inline void writeConsoleLine(std::string_view line) {
    detail::consoleGate.writeLine(STDOUT_FILENO, line);
}

// Writes 'text' to standard error after the local date and time, with a line feed unless it
// ends in one; failures as for writeConsoleLine.
void writeErrorLogLine(std::string_view text);

} // namespace httpfront
