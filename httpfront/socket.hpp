// socket: a descriptor with one owner, closed exactly once when that owner goes away.
#pragma once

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

} // namespace httpfront
