// socket: a descriptor with one owner, closed exactly once when that owner goes away, and the
// calls on descriptors that a signal can interrupt, each retried in one place.
#pragma once

#include <cerrno>
#include <sys/socket.h>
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

// recv, send (never raising SIGPIPE), accept4 (non-blocking, close-on-exec) and write, each
// retried while a signal interrupts it.
inline ssize_t receiveSome(int fd, char* into, std::size_t size) {
    return retryInterrupted([&] { return ::recv(fd, into, size, 0); });
}
inline ssize_t sendSome(int fd, const char* bytes, std::size_t size) {
    return retryInterrupted([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL); });
}
inline int acceptConnection(int listenFd, sockaddr* address, socklen_t* size) {
    return retryInterrupted(
        [&] { return ::accept4(listenFd, address, size, SOCK_NONBLOCK | SOCK_CLOEXEC); });
}
inline ssize_t writeSome(int fd, const void* bytes, std::size_t size) {
    return retryInterrupted([&] { return ::write(fd, bytes, size); });
}

} // namespace httpfront
