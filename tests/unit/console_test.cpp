// console: lines written at once from several threads leave whole on every kind of output a
// stream may be: short lines, which the kernel keeps whole, and lines longer than a pipe, a
// terminal or a socket takes in one piece, which the kernel splits and the console must keep
// apart from every other line.
#include "httpfront/console.hpp"

#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using testing_support::PrintTo;

// A kind of output: opens it, giving the end the program writes to and the end a reader reads
// from (the same file for a regular file, read once the writers are done).
struct Output {
    const char* name;
    bool (*open)(int& writeEnd, int& readEnd);
};

bool openRegularFile(int& writeEnd, int& readEnd) {
    char path[] = "/tmp/console-test-XXXXXX";
    writeEnd = mkstemp(path);
    readEnd = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    return writeEnd >= 0 && readEnd >= 0;
}

bool openPipe(int& writeEnd, int& readEnd) {
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

bool openTerminal(int& writeEnd, int& readEnd) {
    readEnd = posix_openpt(O_RDWR | O_NOCTTY);
    if (readEnd < 0 || grantpt(readEnd) != 0 || unlockpt(readEnd) != 0)
        return false;
    writeEnd = open(ptsname(readEnd), O_RDWR | O_NOCTTY);
    termios raw{};
    // Raw: the terminal passes bytes as they are (no CR added to a line feed, no echo).
    if (writeEnd < 0 || tcgetattr(writeEnd, &raw) != 0)
        return false;
    cfmakeraw(&raw);
    return tcsetattr(writeEnd, TCSANOW, &raw) == 0;
}

bool openSocket(int& writeEnd, int& readEnd) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return shutdown(readEnd, SHUT_WR) == 0;
}

class Console : public ::testing::TestWithParam<Output> {};

// Writers of long lines (well over what a pipe takes in one write) and of short ones, each with a
// letter of its own, all on standard error; every line must come out as one writer's letter
// throughout after the date and time.
TEST_P(Console, LinesOfConcurrentWritersLeaveWholeLongOnesToo) {
    constexpr int longWriters = 3, shortWriters = 3, linesEach = 20;
    constexpr std::size_t longSize = 100000, shortSize = 60;
    int writeEnd = -1, readEnd = -1;
    ASSERT_TRUE(GetParam().open(writeEnd, readEnd));
    int savedError = dup(STDERR_FILENO);
    ASSERT_GE(savedError, 0);
    ASSERT_GE(dup2(writeEnd, STDERR_FILENO), 0);
    close(writeEnd);

    std::string written;
    auto readAll = [&written, fd = readEnd] {
        char buffer[4096]; // small reads keep the output full, so that long writes are split
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            written.append(buffer, static_cast<std::size_t>(n));
    };
    bool isFile = GetParam().open == openRegularFile;
    std::thread reader;
    if (!isFile)
        reader = std::thread(readAll);
    std::vector<std::thread> threads;
    for (int w = 0; w < longWriters + shortWriters; ++w)
        threads.emplace_back([w] {
            std::string text(w < longWriters ? longSize : shortSize, static_cast<char>('a' + w));
            for (int i = 0; i < linesEach; ++i)
                httpfront::writeErrorLogLine(text);
        });
    for (std::thread& thread : threads)
        thread.join();
    // Closes the output's last writing end (a terminal's reader then reads EIO): the reader ends.
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    if (isFile)
        readAll();
    else
        reader.join();
    close(readEnd);

    std::vector<int> lines(longWriters + shortWriters);
    for (std::size_t start = 0; start < written.size();) {
        std::size_t end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(written.data() + start, end - start);
        std::size_t stampEnd = line.find_first_of("abcdef");
        ASSERT_NE(stampEnd, std::string_view::npos) << line.substr(0, 40);
        std::string_view text = line.substr(stampEnd);
        int writer = text.front() - 'a';
        ASSERT_EQ(text.find_first_not_of(text.front()), std::string_view::npos)
            << "a line of writer " << writer << " mixes writers";
        ASSERT_EQ(text.size(), writer < longWriters ? longSize : shortSize)
            << "a line of writer " << writer << " is cut";
        ++lines[writer];
        start = end + 1;
    }
    for (int count : lines)
        EXPECT_EQ(count, linesEach);
}

INSTANTIATE_TEST_SUITE_P(All, Console,
                         ::testing::Values(Output{"regularFile", openRegularFile},
                                           Output{"pipe", openPipe},
                                           Output{"terminal", openTerminal},
                                           Output{"socket", openSocket}),
                         testing_support::rowName);

} // namespace
