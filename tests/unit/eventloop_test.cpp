// eventloop: work posted to a loop owns what it carries, so a connection handed to a loop that
// stops before running it is closed, not leaked.
#include "httpfront/eventloop.hpp"
#include "httpfront/socket.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace httpfront;
using testing_support::isOpen;

TEST(EventLoop, PostedSocketClosesWhenTheLoopGoesAwayWithoutRunningIt) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[1]);
    SysCallFailure failure;
    std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
    ASSERT_TRUE(loop) << failure.call;
    bool hasRun = false;
    EXPECT_TRUE(loop->post([socket = Socket(ends[0]), &hasRun] { hasRun = socket.isOpen(); }));
    loop->stop();
    loop->run(); // stopped before it drained its inbox
    loop.reset();
    EXPECT_FALSE(hasRun);
    EXPECT_FALSE(isOpen(ends[0]));
}

TEST(EventLoop, PostedWorkRunsOnTheLoop) {
    SysCallFailure failure;
    std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
    ASSERT_TRUE(loop) << failure.call;
    bool hasRun = false;
    EventLoop* raw = loop.get();
    EXPECT_TRUE(loop->post([&hasRun, raw] {
        hasRun = true;
        raw->stop();
    }));
    loop->run();
    EXPECT_TRUE(hasRun);
}

} // namespace
