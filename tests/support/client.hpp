// A raw TCP test client: exact bytes in, exact bytes out, a receive timeout so a hang fails.
// Also the Date mask: a reply's Date value is checked for its form and replaced by "<date>".
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// Connects a blocking socket to 127.0.0.1:port (or [::1]:port) and returns it; throws
// std::runtime_error naming the failing call and its error. A 'receiveBufferSize' above 0 is set
// before connecting, so that the window the socket offers follows it from the start.
inline int connectToLoopback(int port, bool useIPv6 = false, int receiveBufferSize = 0) {
    int fd = socket(useIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (receiveBufferSize > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize);
    int result;
    if (useIPv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0) {
        int error = errno;
        close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    return fd;
}

// The local port of the connected socket 'fd', as the server sees it.
inline int localPortOf(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// Closes 'fd' with a reset (SO_LINGER 0) instead of a FIN.
inline void closeWithReset(int fd) {
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close(fd);
}

// The size of a client's receive buffer, for a client that takes a large reply in small parts.
struct ReceiveBuffer {
    int bytes;
};

class Client {
  public:
    // Connects to 127.0.0.1:port (or [::1]:port); every receive gives up after 'timeout'.
    explicit Client(int port, bool useIPv6 = false,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5))
        : fd_(connectToLoopback(port, useIPv6)) {
        setTimeout(timeout);
    }
    // Connects to 127.0.0.1:port with a receive buffer of 'buffer' bytes (as the kernel rounds it).
    Client(int port, ReceiveBuffer buffer,
           std::chrono::milliseconds timeout = std::chrono::seconds(5))
        : fd_(connectToLoopback(port, false, buffer.bytes)) {
        setTimeout(timeout);
    }
    ~Client() {
        if (fd_ >= 0)
            close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    void setTimeout(std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = timeout.count() / 1000;
        tv.tv_usec = (timeout.count() % 1000) * 1000;
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Every send gives up after 'timeout' (none by default): a peer that stops reading then
    // fails the send instead of holding it.
    void setSendTimeout(std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = timeout.count() / 1000;
        tv.tv_usec = (timeout.count() % 1000) * 1000;
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // The local port, as the server sees it.
    int localPort() const { return localPortOf(fd_); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("send failed");
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void shutdownWrite() { shutdown(fd_, SHUT_WR); }
    // Closes with a reset (SO_LINGER 0) instead of a FIN.
    void reset() {
        closeWithReset(fd_);
        fd_ = -1;
    }

    // Receives exactly 'count' bytes, or fewer when the peer closes or the timeout passes.
    std::string receive(size_t count) {
        std::string out;
        char buffer[65536];
        while (out.size() < count) {
            ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // Receives until the peer closes (or the timeout passes).
    std::string receiveAll() { return receive(SIZE_MAX); }
    // Receives until the peer closes; 'endedInOrder' tells whether the stream ended with the
    // peer's orderly close, not with a reset or the timeout.
    std::string receiveToEnd(bool& endedInOrder) {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            endedInOrder = n == 0;
            return out;
        }
    }
    // True when the peer has closed its side: a receive gives end of input (or a reset).
    bool isClosedByPeer() {
        char byte;
        ssize_t n = recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // True when no byte and no end of input has arrived yet (a look that does not wait).
    bool hasNothingToRead() const {
        char byte;
        ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // True when nothing arrives and the connection stays open for 'wait'.
    bool staysOpenAndQuiet(std::chrono::milliseconds wait) {
        setTimeout(wait);
        char byte;
        ssize_t n = recv(fd_, &byte, 1, 0);
        setTimeout(std::chrono::seconds(5));
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

  private:
    int fd_ = -1;
};

// Sends one probe byte to a server that has half-closed the connection: while it lingers it
// reads and drops the byte; once it has closed, the byte draws a reset, which the next poll
// reports as a hang-up. True once the reset has shown.
inline bool probeShowsClose(int fd, std::chrono::milliseconds wait) {
    (void)::send(fd, "x", 1, MSG_NOSIGNAL);
    pollfd hangUp{fd, 0, 0};
    return poll(&hangUp, 1, static_cast<int>(wait.count())) == 1 &&
           (hangUp.revents & (POLLHUP | POLLERR)) != 0;
}

// Probes (as above) every 20 ms until the server's close shows, for 3 s at the most; true once
// it has shown.
inline bool probeUntilClosed(int fd) {
    for (int probe = 0; probe < 150; ++probe)
        if (probeShowsClose(fd, std::chrono::milliseconds(20)))
            return true;
    return false;
}

// The length the Date mask removes from each masked value (29 characters become "<date>").
constexpr size_t dateMaskDifference = 29 - 6;

// Replaces every "Date: " value of the form "Mon, 02 Jan 2006 15:04:05 GMT" by "<date>";
// a Date value of any other form is left alone, so the comparison fails.
inline std::string maskDates(std::string text) {
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
        "Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(text, date, "\r\nDate: <date>\r\n");
}

// The number of bytes on the wire of a reply written with masked dates.
inline size_t wireSize(std::string_view masked) {
    size_t count = 0;
    for (size_t at = masked.find("Date: <date>"); at != std::string_view::npos;
         at = masked.find("Date: <date>", at + 1))
        ++count;
    return masked.size() + count * dateMaskDifference;
}

// Receives the reply 'expectedMasked' describes and returns it masked.
inline std::string receiveMasked(Client& client, std::string_view expectedMasked) {
    return maskDates(client.receive(wireSize(expectedMasked)));
}

} // namespace testing_support
