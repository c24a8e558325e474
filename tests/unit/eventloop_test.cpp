// eventloop: work posted to a loop owns what it carries, so a connection handed to a loop that
// stops before running it is closed, not leaked; a timer that fell due while the loop was busy
// fires at its next round.
#include "httpfront/eventloop.hpp"
#include "httpfront/socket.hpp"
#include "httpfront/task.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <coroutine>
#include <mutex>
#include <thread>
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

// Waits for the loop's next round, as a connection that has used its turn does.
struct NextRound {
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) noexcept {
        return EventLoop::current().resumeLater(handle);
    }
    void await_resume() const noexcept {}
};

DetachedTask stopAfter(EventLoop& loop, std::chrono::milliseconds delay, bool& hasWoken) {
    co_await EventLoop::sleepFor(delay);
    hasWoken = true;
    loop.stop();
}

// Holds the loop in its next round, after it has looked at its timers, for 'delay'.
DetachedTask holdNextRound(std::chrono::milliseconds delay) {
    co_await NextRound{};
    std::this_thread::sleep_for(delay);
}

// A timer that fell due while the loop was held fires in the next round, though nothing else
// happens: the loop's wait is not an endless one. Only a watchdog's stop() would end that one.
TEST(EventLoop, TimerThatFellDueWhileTheLoopWasHeldFiresAtOnce) {
    SysCallFailure failure;
    std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
    ASSERT_TRUE(loop) << failure.call;
    bool hasWoken = false;
    stopAfter(*loop, std::chrono::milliseconds(20), hasWoken);
    holdNextRound(std::chrono::milliseconds(50));
    std::mutex mutex;
    std::condition_variable changed;
    bool hasReturned = false, wasStopped = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return hasReturned; })) {
            wasStopped = true;
            loop->stop();
        }
    });
    loop->run();
    {
        std::lock_guard lock(mutex);
        hasReturned = true;
    }
    changed.notify_all();
    watchdog.join();
    EXPECT_TRUE(hasWoken);
    EXPECT_FALSE(wasStopped) << "the loop waited on with its timer due";
}

} // namespace
