// console: the program's two output streams. A console line goes to standard output and an
// error-log line, after the local date and time, to standard error; each leaves whole in one
// write, and no line is let in while a line too long for the kernel to keep whole is written,
// so that lines of concurrent requests never mix.
#pragma once

#include <string_view>

namespace httpfront {

// Keeps the numbers of standard output and standard error, when either is closed at start, from
// going to the descriptors the program opens later (its listener, its loops', its connections'),
// which their lines would then reach: /dev/null, opened for reading, holds each, so that every
// line written there fails as on a closed descriptor (EBADF). Standard input is left as it is:
// nothing reads it. Without /dev/null nothing is held. Called once, before anything is opened.
void holdClosedOutputs();

// Writes 'line' (ending in a line feed) to standard output. A reader that has gone away ends
// the process by SIGPIPE, even when SIGPIPE was ignored at start; other failures are not
// reported.
void writeConsoleLine(std::string_view line);

// Writes 'text' to standard error after the local date and time, with a line feed unless it
// ends in one; failures as for writeConsoleLine.
void writeErrorLogLine(std::string_view text);

} // namespace httpfront
