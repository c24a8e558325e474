// The built program's listen backlog: the first number in /proc/sys/net/core/somaxconn, read once
// at start, or 128 when the file cannot be read, does not start with a digit, says 0 or reaches
// 16,777,215. Each row puts its text in the file's place (a bind mount, in network and mount
// namespaces of the test's own) and reads the listener's backlog back from the kernel.
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <net/if.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr const char* settingPath = "/proc/sys/net/core/somaxconn";

// Gives this process a network namespace of its own with loopback up, and a mount namespace of
// its own whose mounts reach no other; false when it may not (it needs root).
bool enterOwnNamespaces() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool isUp = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        close(fd);
    return isUp;
}

// The backlog of the socket listening on 'port', as the kernel keeps it (a listener's Send-Q in
// ss); -1 when nothing listens there.
long backlogOf(int port) {
    std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr)
        return -1;
    char line[256] = {};
    bool hasLine = std::fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    std::istringstream fields(line);
    std::string state;
    long queued = -1, backlog = -1;
    fields >> state >> queued >> backlog;
    return hasLine && state == "LISTEN" ? backlog : -1;
}

struct BacklogCase {
    const char* name;
    std::optional<std::string> setting; // the file's text; none: there is no such file
    long backlog;
};

TEST(Backlog, FromTheKernelSettingOr128) {
    if (!enterOwnNamespaces())
        GTEST_SKIP() << "needs root, for namespaces of its own";
    // The kernel cuts every backlog to its own setting: this one is above every row's.
    std::ofstream(settingPath) << "20000000\n";
    const std::vector<BacklogCase> cases = {
        {"plain", "4096\n", 4096},
        {"above65535", "70000\n", 70000},
        {"largest", "16777214\n", 16777214},
        {"reachesTheLimit", "16777215\n", 128},
        {"zero", "0\n", 128},
        {"firstNumberOnly", "512 1024\n", 512},
        {"letterAfterTheNumber", "512k\n", 512},
        {"noLineEnd", "2048", 2048},
        {"letterFirst", "x512\n", 128},
        {"spaceFirst", " 512\n", 128},
        {"empty", "", 128},
        {"noFile", std::nullopt, 128},
    };
    char settingTemplate[] = "/tmp/rank-sync-somaxconn-XXXXXX";
    int settingFd = mkstemp(settingTemplate);
    ASSERT_GE(settingFd, 0);
    close(settingFd);
    for (const BacklogCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Without the file: an empty directory in place of the one that holds it.
        const char* target = row.setting ? settingPath : "/proc/sys/net/core";
        if (row.setting) {
            std::ofstream(settingTemplate, std::ios::trunc) << *row.setting;
            ASSERT_EQ(mount(settingTemplate, target, nullptr, MS_BIND, nullptr), 0);
        } else {
            ASSERT_EQ(mount("none", target, "tmpfs", 0, nullptr), 0);
        }
        {
            Program program;
            EXPECT_TRUE(program.waitUntilServing());
            EXPECT_EQ(backlogOf(programPort), row.backlog);
            program.stop();
        }
        ASSERT_EQ(umount2(target, 0), 0);
    }
    unlink(settingTemplate);
}

} // namespace
