// eventloop: work posted to a loop owns what it carries, so a connection handed to a loop that
// stops before running it is closed, not leaked; a timer that fell due while the loop was busy
// fires at its next round; deadlines wake their waiters in the order of their time, a cancelled
// one never, and readiness that comes first wakes a waiter in time.
#include "httpfront/eventloop.hpp"
#include "httpfront/socket.hpp"
#include "httpfront/task.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <coroutine>
#include <fcntl.h>
#include <mutex>
#include <ostream>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Runs 'loop' until something stops it, or for 5 s at the most; true when it had to be stopped
// from outside then (what was awaited never happened).
bool runUntilStoppedOrTimedOut(EventLoop& loop) {
    std::mutex mutex;
    std::condition_variable changed;
    bool hasReturned = false, wasStopped = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return hasReturned; })) {
            wasStopped = true;
            loop.stop();
        }
    });
    loop.run();
    {
        std::lock_guard lock(mutex);
        hasReturned = true;
    }
    changed.notify_all();
    watchdog.join();
    return wasStopped;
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
    EXPECT_FALSE(runUntilStoppedOrTimedOut(*loop)) << "the loop waited on with its timer due";
    EXPECT_TRUE(hasWoken);
}

// ---- deadlines ----

// A pipe whose read end a waiter watches: readable only once a byte is written to it.
struct Pipe {
    Socket readEnd, writeEnd;
    Pipe() {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = Socket(ends[0]);
        writeEnd = Socket(ends[1]);
    }
};

// A waiter that woke, and whether its deadline had passed then.
struct Wake {
    int waiter;
    bool isPastDeadline;
    bool operator==(const Wake&) const = default;
    friend void PrintTo(const Wake& w, std::ostream* os) {
        *os << "{" << w.waiter << (w.isPastDeadline ? ", past its deadline}" : ", in time}");
    }
};

// Watches 'fd' with 'waiter' and waits for its readiness (or its deadline), then notes the wake
// as waiter 'index'; stops the loop once 'wakes' holds 'stopAt' of them.
DetachedTask awaitReadiness(int fd, IoWaiter& waiter, int index, std::vector<Wake>& wakes,
                            std::size_t stopAt) {
    if (!EventLoop::current().watch(fd, waiter)) {
        ADD_FAILURE() << "cannot watch the pipe";
        co_return;
    }
    co_await EventLoop::ready(waiter);
    wakes.push_back({index, waiter.isPastDeadline});
    if (wakes.size() == stopAt)
        EventLoop::current().stop();
}

using std::chrono::milliseconds;

TEST(EventLoop, DeadlinesWakeTheirWaitersInOrderOfTheirTime) {
    SysCallFailure failure;
    std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
    ASSERT_TRUE(loop) << failure.call;
    const milliseconds delays[] = {milliseconds(40), milliseconds(10), milliseconds(30),
                                   milliseconds(20)};
    Pipe pipes[4];
    IoWaiter waiters[4];
    std::vector<Wake> wakes;
    for (int i = 0; i < 4; ++i) {
        awaitReadiness(pipes[i].readEnd.fd(), waiters[i], i, wakes, 4);
        loop->setDeadline(waiters[i], delays[i]);
    }
    EXPECT_FALSE(runUntilStoppedOrTimedOut(*loop)) << "a deadline never woke its waiter";
    EXPECT_EQ(wakes, (std::vector<Wake>{{1, true}, {3, true}, {2, true}, {0, true}}));
}

// Cancelled, the earliest deadline never fires: the two later ones do, in their order.
TEST(EventLoop, CancelledDeadlineNeverFires) {
    SysCallFailure failure;
    std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
    ASSERT_TRUE(loop) << failure.call;
    const milliseconds delays[] = {milliseconds(40), milliseconds(10), milliseconds(20)};
    Pipe pipes[3];
    IoWaiter waiters[3];
    std::vector<Wake> wakes;
    for (int i = 0; i < 3; ++i) {
        awaitReadiness(pipes[i].readEnd.fd(), waiters[i], i, wakes, 2);
        loop->setDeadline(waiters[i], delays[i]);
    }
    loop->cancelDeadline(waiters[1]);
    EXPECT_FALSE(runUntilStoppedOrTimedOut(*loop)) << "a deadline never woke its waiter";
    EXPECT_EQ(wakes, (std::vector<Wake>{{2, true}, {0, true}}));
    EXPECT_FALSE(waiters[1].isPastDeadline);
}

// Writes a byte to 'fd' after 'delay'.
DetachedTask writeAfter(int fd, milliseconds delay) {
    co_await EventLoop::sleepFor(delay);
    EXPECT_EQ(write(fd, "x", 1), 1);
}

// Readiness that comes while the deadline is far off wakes the waiter in time. The byte comes
// from a sleeper, so the loop has gone round its timers (and must have left the deadline be)
// before it arrives.
TEST(EventLoop, ReadinessBeforeTheDeadlineWakesInTime) {
    SysCallFailure failure;
    std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
    ASSERT_TRUE(loop) << failure.call;
    Pipe pipe;
    IoWaiter waiter;
    std::vector<Wake> wakes;
    awaitReadiness(pipe.readEnd.fd(), waiter, 0, wakes, 1);
    loop->setDeadline(waiter, std::chrono::minutes(1));
    writeAfter(pipe.writeEnd.fd(), milliseconds(20));
    EXPECT_FALSE(runUntilStoppedOrTimedOut(*loop)) << "the readiness never woke the waiter";
    EXPECT_EQ(wakes, (std::vector<Wake>{{0, false}}));
}

} // namespace
