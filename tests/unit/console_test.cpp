// console: lines written at once from several threads leave whole, even lines longer than a pipe
// takes in one write, which the kernel splits and a lock must keep together.
#include "httpfront/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(Console, LongErrorLogLinesFromSeveralThreadsLeaveWhole) {
    constexpr int writers = 4, linesEach = 20;
    constexpr std::size_t lineSize = 100000; // well over what a pipe takes in one write
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    int savedError = dup(STDERR_FILENO);
    ASSERT_GE(savedError, 0);
    ASSERT_GE(dup2(ends[1], STDERR_FILENO), 0);
    close(ends[1]);

    std::string written;
    std::thread reader([&written, fd = ends[0]] {
        char buffer[4096]; // small reads keep the pipe full, so that long writes are split
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            written.append(buffer, static_cast<std::size_t>(n));
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w] {
            std::string text(lineSize, static_cast<char>('a' + w));
            for (int i = 0; i < linesEach; ++i)
                httpfront::writeErrorLogLine(text);
        });
    for (std::thread& thread : threads)
        thread.join();
    dup2(savedError, STDERR_FILENO); // closes the pipe's last writing end: the reader ends
    close(savedError);
    reader.join();
    close(ends[0]);

    // Each line is the date and time, then one writer's letter throughout.
    int lines = 0;
    for (std::size_t start = 0; start < written.size(); ++lines) {
        std::size_t end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(written.data() + start, end - start);
        ASSERT_GE(line.size(), lineSize);
        std::string_view text = line.substr(line.size() - lineSize);
        ASSERT_EQ(text.find_first_not_of(text.front()), std::string_view::npos)
            << "line " << lines << " mixes writers";
        ASSERT_EQ(line.substr(0, line.size() - lineSize).find_first_of("abcd"),
                  std::string_view::npos);
        start = end + 1;
    }
    EXPECT_EQ(lines, writers * linesEach);
}

} // namespace
