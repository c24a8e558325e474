// task: the coroutine type of detached tasks (a connection, the accept loop).
// A task starts at once, frees its frame when it ends, and is tracked by the loop it runs on
// so that a stopping loop can destroy it.
#pragma once

#include "httpfront/eventloop.hpp"

#include <coroutine>
#include <exception>
#include <utility>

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

inline void destroyDetached(LiveCoroutine& coroutine) {
    auto& promise = reinterpret_cast<DetachedTask::promise_type&>(coroutine);
    std::coroutine_handle<DetachedTask::promise_type>::from_promise(promise).destroy();
}

} // namespace httpfront

namespace httpfront {

// A lazily started coroutine returning T, awaited by its caller (cold paths: back-off, bodies
// that have not arrived yet, replies that did not fit the socket buffer).
template <typename T> class Task {
public:
    struct promise_type {
        T value{};
        std::coroutine_handle<> continuation;

        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<>
            await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
                return handle.promise().continuation;
            }
            void await_resume() const noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        void return_value(T result) noexcept { value = result; }
        void unhandled_exception() noexcept { std::terminate(); }
    };

    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        handle_.promise().continuation = caller;
        return handle_;
    }
    T await_resume() noexcept { return handle_.promise().value; }

private:
    std::coroutine_handle<promise_type> handle_;
};

} // namespace httpfront
