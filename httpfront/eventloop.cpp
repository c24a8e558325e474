// eventloop: one epoll instance per thread, a timer heap and a cross-thread inbox.
#include "httpfront/eventloop.hpp"

#include "httpfront/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace httpfront {

namespace {
thread_local EventLoop* currentLoop = nullptr;
constexpr int maxEvents = 256;
} // namespace

std::unique_ptr<EventLoop> EventLoop::open(SysCallFailure& failure) {
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        failure = {"epoll_create1", errno};
        return nullptr;
    }
    int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        failure = {"eventfd", errno};
        close(epollFd);
        return nullptr;
    }
    std::unique_ptr<EventLoop> loop(new EventLoop(epollFd, wakeFd));
    // A loop that cannot hear its wake-ups would never run what is posted to it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &loop->wakeWaiter_;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
        failure = {"epoll_ctl", errno};
        return nullptr;
    }
    return loop;
}

EventLoop::EventLoop(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {
    if (currentLoop == nullptr)
        currentLoop = this;
}

EventLoop::~EventLoop() {
    destroyAll();
    if (currentLoop == this)
        currentLoop = nullptr;
    close(wakeFd_);
    close(epollFd_);
}

EventLoop& EventLoop::current() { return *currentLoop; }

bool EventLoop::watch(int fd, IoWaiter& waiter) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &waiter;
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::watchListener(int fd, IoWaiter& waiter) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &waiter;
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) { (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

std::int64_t EventLoop::nowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void EventLoop::SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
    EventLoop& loop = current();
    loop.timers_.push_back(
        {nowMilliseconds() + duration.count(), loop.timerSequence_++, handle, nullptr});
    std::push_heap(loop.timers_.begin(), loop.timers_.end(), std::greater<>{});
}

void EventLoop::setDeadline(IoWaiter& waiter, std::chrono::milliseconds delay) {
    waiter.isPastDeadline = false;
    timers_.push_back({nowMilliseconds() + delay.count(), timerSequence_++, {}, &waiter});
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
}

void EventLoop::cancelDeadline(IoWaiter& waiter) {
    // Deadlines are rare (a closing connection's last wait), so a linear search is enough.
    if (std::erase_if(timers_, [&waiter](const Timer& timer) { return timer.waiter == &waiter; }))
        std::make_heap(timers_.begin(), timers_.end(), std::greater<>{});
}

int EventLoop::nextTimeout() const {
    if (!later_.empty() || hasQueuedWork())
        return 0;
    if (timers_.empty())
        return -1;
    std::int64_t wait = timers_.front().deadline - nowMilliseconds();
    return wait < 0 ? 0 : static_cast<int>(wait);
}

void EventLoop::fireTimers() {
    if (timers_.empty())
        return;
    std::int64_t now = nowMilliseconds();
    while (!timers_.empty() && timers_.front().deadline <= now) {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
        Timer timer = timers_.back();
        timers_.pop_back();
        if (timer.waiter != nullptr) {
            timer.handle = timer.waiter->handle;
            timer.waiter->handle = {};
            timer.waiter->isPastDeadline = true;
        }
        if (timer.handle)
            timer.handle.resume();
    }
}

bool EventLoop::resumeLater(std::coroutine_handle<> handle) noexcept {
    try {
        later_.push_back(handle);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void EventLoop::resumeDeferred() {
    // Those deferred while this round runs wait for the next one.
    resuming_.swap(later_);
    for (std::coroutine_handle<> handle : resuming_)
        handle.resume();
    resuming_.clear();
}

bool EventLoop::post(PostedWork work) {
    bool wasEmpty;
    {
        std::lock_guard lock(inboxMutex_);
        wasEmpty = inbox_.empty();
        inbox_.push_back(std::move(work));
        queued_.fetch_add(1, std::memory_order_relaxed);
    }
    return !wasEmpty || wake();
}

bool EventLoop::wake() {
    std::uint64_t one = 1;
    // A full counter (EAGAIN) means a wake-up is pending already.
    return writeSome(wakeFd_, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool EventLoop::hasQueuedWork() const { return queued_.load(std::memory_order_relaxed) != 0; }

void EventLoop::drainInbox() {
    // Resets the wake-up; when it cannot, the descriptor stays readable and the next round
    // comes back here.
    std::uint64_t count;
    (void)!read(wakeFd_, &count, sizeof count);
    {
        std::lock_guard lock(inboxMutex_);
        draining_.swap(inbox_);
    }
    for (auto& work : draining_) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
        work();
    }
    draining_.clear();
}

SysCallFailure EventLoop::run() {
    currentLoop = this;
    epoll_event events[maxEvents];
    while (!isStopping_.load(std::memory_order_relaxed)) {
        int count = waitForEvents(epollFd_, events, maxEvents, nextTimeout());
        if (count < 0 && errno != EINTR) {
            fail({"epoll_wait", errno});
            break;
        }
        bool isWoken = false;
        for (int i = 0; i < count; ++i) {
            auto* waiter = static_cast<IoWaiter*>(events[i].data.ptr);
            if (waiter == &wakeWaiter_) {
                isWoken = true;
            } else if (waiter->handle) {
                waiter->events = events[i].events;
                std::coroutine_handle<> handle = waiter->handle;
                waiter->handle = {};
                handle.resume();
            } else {
                waiter->events |= events[i].events;
            }
        }
        // Posted work runs whether or not its wake-up arrived: work posted from this thread
        // (before run(), say) is never left waiting for a wake-up that could not be written.
        if (isWoken || hasQueuedWork())
            drainInbox();
        fireTimers();
        if (!later_.empty())
            resumeDeferred();
    }
    destroyAll();
    return failure_;
}

void EventLoop::stop() {
    isStopping_.store(true);
    // Called on the loop's own thread, the flag alone is enough; from another, a wake-up that
    // cannot be written leaves the loop to notice the flag at its next event.
    (void)wake();
}

void EventLoop::fail(SysCallFailure failure) {
    if (failure_.call == nullptr)
        failure_ = failure;
    isStopping_.store(true);
}

void EventLoop::track(LiveCoroutine& coroutine) {
    coroutine.previous = nullptr;
    coroutine.next = live_;
    if (live_)
        live_->previous = &coroutine;
    live_ = &coroutine;
}

void EventLoop::untrack(LiveCoroutine& coroutine) {
    if (coroutine.previous)
        coroutine.previous->next = coroutine.next;
    else
        live_ = coroutine.next;
    if (coroutine.next)
        coroutine.next->previous = coroutine.previous;
}

void EventLoop::destroyAll() {
    timers_.clear();
    later_.clear();
    resuming_.clear();
    // Frames unlink themselves from the loop they find as current.
    EventLoop* previous = currentLoop;
    currentLoop = this;
    while (live_ != nullptr)
        destroyDetached(*live_);
    currentLoop = previous;
    std::lock_guard lock(inboxMutex_);
    inbox_.clear();
}

} // namespace httpfront
