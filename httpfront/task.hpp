// task: the two kinds of coroutine task. A connection's task (DetachedTask) is one of many:
// running out of memory ends that task alone. A task the server cannot serve without (the
// accept loop: ServerTask) is the opposite: its failure is the server's.
#pragma once

#include "httpfront/eventloop.hpp"

#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace httpfront {

// The promise of both kinds: the task starts at once, and its frame comes from the nothrow
// allocation, so that a frame that cannot be allocated is told by
// get_return_object_on_allocation_failure rather than thrown at the caller.
struct EagerPromise {
    std::suspend_never initial_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    static void* operator new(std::size_t size) noexcept {
        return ::operator new(size, std::nothrow);
    }
    static void operator delete(void* frame) noexcept { ::operator delete(frame); }
};

// A task that starts at once, frees its frame when it ends, and is tracked by the loop it runs on
// so that a stopping loop can destroy it. Running out of memory ends only the task that needed
// it: a frame that cannot be allocated never starts (its arguments, a socket among them, are
// destroyed by the caller), and a task that meets std::bad_alloc ends there, its frame's
// destructors closing what it owned.
struct DetachedTask {
    struct promise_type : EagerPromise {
        LiveCoroutine live; // first: destroyDetached finds the promise from it

        promise_type() { EventLoop::current().track(live); }
        ~promise_type() { EventLoop::current().untrack(live); }
        DetachedTask get_return_object() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        static DetachedTask get_return_object_on_allocation_failure() noexcept { return {}; }
        // Out of memory ends this task alone; any other failure that escapes a task is a bug.
        void unhandled_exception() noexcept {
            try {
                throw;
            } catch (const std::bad_alloc&) {
            } catch (...) {
                std::terminate();
            }
        }
    };
};

// What a task the server cannot serve without reports when memory runs out.
constexpr SysCallFailure outOfMemory{"operator new", ENOMEM};

// A task that starts at once on the current loop and whose frame its ServerTask owns. It never
// ends silently: a frame that cannot be allocated, or an exception that escapes the task, ends
// the loop's run() with the failure (out of memory; anything else is a bug and terminates).
class ServerTask {
  public:
    struct promise_type : EagerPromise {
        ServerTask get_return_object() noexcept {
            return ServerTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always final_suspend() noexcept { return {}; }
        static ServerTask get_return_object_on_allocation_failure() noexcept {
            EventLoop::current().fail(outOfMemory);
            return {};
        }
        void unhandled_exception() noexcept {
            try {
                throw;
            } catch (const std::bad_alloc&) {
                EventLoop::current().fail(outOfMemory);
            } catch (...) {
                std::terminate();
            }
        }
    };

    ServerTask() = default;
    ServerTask(ServerTask&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    ServerTask& operator=(ServerTask&& other) noexcept {
        std::swap(frame_, other.frame_);
        return *this;
    }
    ServerTask(const ServerTask&) = delete;
    ServerTask& operator=(const ServerTask&) = delete;
    // Destroys the frame, wherever the task stands; its loop must not resume it afterwards.
    ~ServerTask() {
        if (frame_)
            frame_.destroy();
    }

  private:
    explicit ServerTask(std::coroutine_handle<promise_type> frame) : frame_(frame) {}
    std::coroutine_handle<promise_type> frame_;
};

} // namespace httpfront
