// The options of a connection the built program accepted, read back from its own socket: no
// delay for small segments, and keep-alive probes after 15 s idle, every 15 s, 9 of them. The
// program runs in a network namespace of its own whose keep-alive settings differ from all of
// these, so a value the kernel would have given anyway cannot pass for the program's.
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// A copy, in this process, of the socket of process 'pid' that is connected to local port
// 'peerPort' of this host; -1 when it has none (or may not be copied).
int copySocketConnectedTo(pid_t pid, int peerPort) {
    // Through syscall: some versions of the C library's header declare pidfd_open and
    // pidfd_getfd without C linkage.
    int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return -1;
    int found = -1;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (!std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:"))
            continue;
        int copy = static_cast<int>(
            syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename().string()), 0));
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        if (copy >= 0 && getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
            int port = ntohs(peer.ss_family == AF_INET
                                 ? reinterpret_cast<sockaddr_in*>(&peer)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
            if (port == peerPort) {
                found = copy;
                break;
            }
        }
        if (copy >= 0)
            close(copy);
    }
    close(process);
    return found;
}

// An integer option of socket 'fd'; -1 when it cannot be read.
int optionOf(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

struct Option {
    const char* name;
    int level;
    int option;
    int value;
};

TEST(ConnectionOptions, AcceptedSocketHasTheProgramsOwnNotTheKernels) {
    if (std::string why = whyNoOwnNetwork(); !why.empty())
        GTEST_SKIP() << why;
    // Probes: 3 where the kernel would give 9; idle time and interval keep their defaults
    // there, 7,200 s and 75 s.
    ProgramInOwnNetwork started({"/proc/sys/net/ipv4/tcp_keepalive_probes", "3"});
    ASSERT_TRUE(started.waitUntilServing());
    Program& program = started.program;

    // Served once, so the connection is surely accepted.
    Client client(programPort);
    client.send(getRankRequest);
    ASSERT_EQ(receiveMasked(client, rankReply), rankReply);
    // What a socket of that network gets when nobody sets it.
    EXPECT_EQ(optionOf(client.fd(), IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(optionOf(client.fd(), IPPROTO_TCP, TCP_KEEPIDLE), 7200);
    EXPECT_EQ(optionOf(client.fd(), IPPROTO_TCP, TCP_KEEPINTVL), 75);

    int accepted = copySocketConnectedTo(program.pid(), client.localPort());
    ASSERT_GE(accepted, 0) << "no socket of the program is connected to the client";
    for (Option option : {Option{"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
                          Option{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
                          Option{"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
                          Option{"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
                          Option{"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 9}})
        EXPECT_EQ(optionOf(accepted, option.level, option.option), option.value) << option.name;
    close(accepted);
    EXPECT_EQ(WTERMSIG(program.stop(SIGTERM)), SIGTERM);
}

} // namespace
