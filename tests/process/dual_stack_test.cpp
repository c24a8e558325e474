// The built program's listener on a host whose IPv6 sockets are IPv6-only unless told otherwise
// (net.ipv6.bindv6only=1): it still takes both families. The program runs in a network namespace
// of its own with that setting, so the host's is left alone.
#include "support/program.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Answered over ::1 and over 127.0.0.1, each peer shown in its own family's form.
TEST(DualStack, AnswersBothFamiliesWhereIPv6SocketsDefaultToIPv6Only) {
    if (std::string why = whyNoOwnNetwork(); !why.empty())
        GTEST_SKIP() << why;
    ProgramInOwnNetwork started({"/proc/sys/net/ipv6/bindv6only", "1"});
    ASSERT_TRUE(started.waitUntilServing());
    Program& program = started.program;
    // Written before the program started, which serving shows.
    ASSERT_EQ(readFile("/proc/sys/net/ipv6/bindv6only"), "1\n");

    Client overIPv6(programPort, true);
    overIPv6.send(getRankRequest);
    EXPECT_EQ(receiveMasked(overIPv6, rankReply), rankReply);
    Client overIPv4(programPort);
    overIPv4.send(getRankRequest);
    EXPECT_EQ(receiveMasked(overIPv4, rankReply), rankReply);

    EXPECT_EQ(WTERMSIG(program.stop(SIGTERM)), SIGTERM);
    std::string sent = std::string(sentLine) + "\n";
    EXPECT_EQ(program.console(), std::string(banner) + std::string(queryLinePrefix) +
                                     "[::1]:" + std::to_string(overIPv6.localPort()) + "\n" + sent +
                                     std::string(queryLinePrefix) + "127.0.0.1:" +
                                     std::to_string(overIPv4.localPort()) + "\n" + sent);
    EXPECT_EQ(program.errorLog(), "");
}

} // namespace
