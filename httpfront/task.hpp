// task: the coroutine type of detached tasks (a connection, the accept loop).
// A task starts at once, frees its frame when it ends, and is tracked by the loop it runs on
// so that a stopping loop can destroy it.
#pragma once

#include "httpfront/eventloop.hpp"

#include <coroutine>
#include <exception>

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
        // A task catches its own failures; one that escapes is a bug.
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

} // namespace httpfront
