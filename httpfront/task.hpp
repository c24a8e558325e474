// task: the coroutine type of detached tasks (a connection, the accept loop).
// A task starts at once, frees its frame when it ends, and is tracked by the loop it runs on
// so that a stopping loop can destroy it. Running out of memory ends only the task that needed
// it: a frame that cannot be allocated never starts (its arguments, a socket among them, are
// destroyed by the caller), and a task that meets std::bad_alloc ends there, its frame's
// destructors closing what it owned.
#pragma once

#include "httpfront/eventloop.hpp"

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>

namespace httpfront {

struct DetachedTask {
    struct promise_type {
        LiveCoroutine live; // first: destroyDetached finds the promise from it

        promise_type() { EventLoop::current().track(live); }
        ~promise_type() { EventLoop::current().untrack(live); }
        DetachedTask get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        static void* operator new(std::size_t size) noexcept {
            return ::operator new(size, std::nothrow);
        }
        static void operator delete(void* frame) noexcept { ::operator delete(frame); }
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

} // namespace httpfront
