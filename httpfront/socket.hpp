// socket: a descriptor with one owner, closed exactly once when that owner goes away, and the
// calls on descriptors that a signal can interrupt, each retried in one place,
// and the hot ones made straight to the kernel.
#pragma once

#include <cerrno>
#include <csignal>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace httpfront {

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // The descriptor, or -1 when there is none.
    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Closes the descriptor now (a second call does nothing).
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Runs 'call' again for as long as it fails with EINTR; its result otherwise, errno kept.
template <typename Call> auto retryInterrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// The hot calls go to the kernel directly: the C library's wrappers also handle thread
// cancellation, which this program never uses and which costs more than the rest of a call.
// Sanitizer builds keep the wrappers, whose use their runtimes watch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HTTPFRONT_THROUGH_WRAPPERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define HTTPFRONT_THROUGH_WRAPPERS 1
#endif
#endif
#ifdef HTTPFRONT_THROUGH_WRAPPERS
constexpr bool callsKernelDirectly = false;
#else
constexpr bool callsKernelDirectly = true;
#endif
#undef HTTPFRONT_THROUGH_WRAPPERS

// recv, send (never raising SIGPIPE), accept4 (non-blocking, close-on-exec) and write, each
// retried while a signal interrupts it.
inline ssize_t receiveSome(int fd, char* into, std::size_t size) {
    return retryInterrupted([&]() -> ssize_t {
        if constexpr (callsKernelDirectly)
            return ::syscall(SYS_recvfrom, fd, into, size, 0, nullptr, nullptr);
        else
            return ::recv(fd, into, size, 0);
    });
}
inline ssize_t sendSome(int fd, const char* bytes, std::size_t size) {
    return retryInterrupted([&]() -> ssize_t {
        if constexpr (callsKernelDirectly)
            return ::syscall(SYS_sendto, fd, bytes, size, MSG_NOSIGNAL, nullptr, 0);
        else
            return ::send(fd, bytes, size, MSG_NOSIGNAL);
    });
}
inline int acceptConnection(int listenFd, sockaddr* address, socklen_t* size) {
    return retryInterrupted(
        [&] { return ::accept4(listenFd, address, size, SOCK_NONBLOCK | SOCK_CLOEXEC); });
}
inline ssize_t writeSome(int fd, const void* bytes, std::size_t size) {
    return retryInterrupted([&]() -> ssize_t {
        if constexpr (callsKernelDirectly)
            return ::syscall(SYS_write, fd, bytes, size);
        else
            return ::write(fd, bytes, size);
    });
}

// epoll_wait, once: an interruption is the caller's to handle.
inline int waitForEvents(int epollFd, epoll_event* events, int maxEvents, int timeout) {
    if constexpr (callsKernelDirectly) {
#ifdef SYS_epoll_wait
        return static_cast<int>(::syscall(SYS_epoll_wait, epollFd, events, maxEvents, timeout));
#else
        return static_cast<int>(
            ::syscall(SYS_epoll_pwait, epollFd, events, maxEvents, timeout, nullptr, _NSIG / 8));
#endif
    } else {
        return ::epoll_wait(epollFd, events, maxEvents, timeout);
    }
}

} // namespace httpfront
