// eventloop: one epoll instance per thread, a timer heap and a cross-thread inbox.
// Owns waiting (readiness, sleeps) and the list of live coroutines; knows nothing of HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/epoll.h>

namespace httpfront {

// The coroutine waiting on one descriptor's readiness; epoll's data points here.
struct IoWaiter {
    std::coroutine_handle<> handle;
    // The epoll events of the last wake-up. Events reported while nobody waits (the task waits
    // for a later turn) are added, so that a hang-up is not lost.
    std::uint32_t events = 0;
    // True once the waiter's deadline has passed (see EventLoop::setDeadline).
    bool isPastDeadline = false;
    // True when the last wake-up reported that the peer closed or the socket failed.
    bool sawHangup() const { return (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0; }
};

// A detached coroutine the loop can destroy when it stops: linked while the coroutine lives,
// placed first in its promise (see task.hpp).
struct LiveCoroutine {
    LiveCoroutine* previous = nullptr;
    LiveCoroutine* next = nullptr;
};
// Destroys the coroutine whose promise holds 'coroutine' (defined with the promise type, in
// task.cpp: the loop needs no more of it).
void destroyDetached(LiveCoroutine& coroutine);

// Work handed to a loop, possibly from another thread: a move-only callable. Work still waiting
// when the loop goes away is destroyed unrun, and with it what it owns (an accepted socket
// closes).
class PostedWork {
  public:
    template <typename Work>
    PostedWork(Work work) : work_(std::make_unique<Holder<Work>>(std::move(work))) {}
    void operator()() { work_->run(); }

  private:
    struct Runnable {
        virtual ~Runnable() = default;
        virtual void run() = 0;
    };
    template <typename Work> struct Holder final : Runnable {
        explicit Holder(Work w) : work(std::move(w)) {}
        void run() override { work(); }
        Work work;
    };
    std::unique_ptr<Runnable> work_;
};

// A system call that failed, and its error number.
struct SysCallFailure {
    const char* call = nullptr;
    int error = 0;
};

class EventLoop {
  public:
    // Opens a loop (its epoll instance and wake-up descriptor); nullptr when the system refuses
    // one, with the failing call in 'failure'.
    static std::unique_ptr<EventLoop> open(SysCallFailure& failure);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop running on this thread (set by run(); the constructing thread until then).
    static EventLoop& current();

    // Watches 'fd' for reading and writing, edge-triggered, resuming 'waiter' on any readiness.
    // One epoll_ctl per descriptor for its whole life; closing the descriptor unregisters it.
    // False, with errno set, when the descriptor cannot be watched: nothing would ever wake
    // its waiter.
    [[nodiscard]] bool watch(int fd, IoWaiter& waiter);
    // Watches a listening socket that every loop watches, level-triggered and exclusively: a
    // connection that arrives wakes one loop that waits, not all of them, and the listener is
    // reported for as long as connections wait, so one accept per wake-up needs no accept that
    // fails to find the queue empty. False, with errno set, when it cannot be watched. Callable
    // from any thread, as unwatch is.
    [[nodiscard]] bool watchListener(int fd, IoWaiter& waiter);
    // Stops watching 'fd' (a listener that must not wake the loop while it backs off).
    void unwatch(int fd);

    // Awaiter: suspends until the descriptor behind 'waiter' reports readiness. Call only after
    // a read or write returned EAGAIN, so that no edge can be missed.
    struct ReadinessAwaiter {
        IoWaiter& waiter;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { waiter.handle = handle; }
        void await_resume() const noexcept {}
    };
    static ReadinessAwaiter ready(IoWaiter& waiter) { return {waiter}; }

    // Awaiter: suspends for 'duration' without holding up the loop.
    struct SleepAwaiter {
        std::chrono::milliseconds duration;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };
    static SleepAwaiter sleepFor(std::chrono::milliseconds duration) { return {duration}; }

    // Gives the coroutine waiting on 'waiter' a deadline 'delay' from now: then
    // waiter.isPastDeadline becomes true, and the coroutine is resumed if it is waiting for
    // readiness. One deadline per waiter; end it with cancelDeadline when the waiter goes away
    // first.
    void setDeadline(IoWaiter& waiter, std::chrono::milliseconds delay);
    void cancelDeadline(IoWaiter& waiter);

    // Resumes 'handle' once the loop has served what is ready now, and before it waits again:
    // a task that has had its turn goes behind the others. False when there is no memory to
    // note it (the task then goes on at once).
    bool resumeLater(std::coroutine_handle<> handle) noexcept;

    // Runs 'work' on this loop's thread soon; callable from any thread. False, with errno set,
    // when the loop could not be woken for it: the work waits until something else wakes the
    // loop, so a caller on another thread must treat that as the end of serving.
    [[nodiscard]] bool post(PostedWork work);

    // Serves events until stop() or a failure; then destroys every coroutine still alive on
    // this loop. Returns the failure that ended it (epoll_wait's, or one given to fail()), or
    // one without a call after stop().
    SysCallFailure run();
    // Makes run() return; callable from any thread.
    void stop();
    // Ends this loop's run() with 'failure' (the first one given wins); call on the loop's own
    // thread, from a task the server cannot serve without.
    void fail(SysCallFailure failure);

    void track(LiveCoroutine& coroutine);
    void untrack(LiveCoroutine& coroutine);

  private:
    EventLoop(int epollFd, int wakeFd);

    struct Timer {
        std::int64_t deadline;
        std::uint64_t sequence;
        std::coroutine_handle<> handle; // a sleeper; or
        IoWaiter* waiter;               // a deadline: whoever waits there then
        bool operator>(const Timer& other) const {
            return deadline != other.deadline ? deadline > other.deadline
                                              : sequence > other.sequence;
        }
    };
    static std::int64_t nowMilliseconds();
    int nextTimeout() const;
    void fireTimers();
    void resumeDeferred();
    // Writes the wake-up; false, with errno set, when none could be written nor is pending.
    bool wake();
    bool hasQueuedWork() const;
    void drainInbox();
    void destroyAll();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    IoWaiter wakeWaiter_;
    std::vector<Timer> timers_;                     // min-heap by deadline
    std::vector<std::coroutine_handle<>> later_;    // to resume after this round
    std::vector<std::coroutine_handle<>> resuming_; // the round's, being resumed
    std::uint64_t timerSequence_ = 0;
    std::mutex inboxMutex_;
    std::vector<PostedWork> inbox_;
    std::vector<PostedWork> draining_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> isStopping_{false};
    SysCallFailure failure_;
    LiveCoroutine* live_ = nullptr;
};

} // namespace httpfront
