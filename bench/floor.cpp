// floor: the least a server can do for this job, run beside ours in the benchmark so that every
// run shows what our front costs above it. One thread, one level-triggered epoll set; per wake-up
// of a connection one recv of what is buffered and one send of a fixed reply per request in it,
// and per request the two console lines our server writes, each in one write(2). It parses
// nothing: each CR LF CR LF ends a request, and a request holding "Connection: close" is answered
// with that field and the connection closes after it. Loopback benchmarks only.
//
//   floor-server PORT [COPIES]   (listens on 127.0.0.1:PORT; console on standard output)
//
// With COPIES above 1 the process forks after listening, COPIES processes in all: they share the
// listening socket, each adding it to an epoll set of its own with EPOLLEXCLUSIVE so that a new
// connection wakes one of them, and they share one console file description.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view endOfHead = "\r\n\r\n";
constexpr std::string_view closeField = "Connection: close";
constexpr std::string_view queryLogPrefix = "[LOG] Запрос от игры! IP: ";
constexpr std::string_view sentLine = "<<< Отправлено в игру: ранг 18, побед 666\n";
constexpr std::size_t readSize = 65536;
constexpr std::size_t dateSize = 29;

// What one connection keeps between wake-ups: its "[LOG]" line, and the last bytes of what it
// sent, which may hold the start of a CR LF CR LF that the next read completes.
struct Peer {
    std::string logLine;
    char carry[3] = {};
    std::size_t carrySize = 0;
};

// The reply as our server sends it: its own field, Date, Content-Length, then Connection: close
// when asked; the Date is rewritten in place once a second.
struct Reply {
    std::string keepAlive =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(dateSize, ' ') +
        "\r\nContent-Length: 6\r\n\r\n18,666";
    std::string closing =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(dateSize, ' ') +
        "\r\nContent-Length: 6\r\nConnection: close\r\n\r\n18,666";
    std::time_t dated = 0;

    void refreshDate() {
        std::time_t now = std::time(nullptr);
        if (now == dated)
            return;
        dated = now;
        std::tm utc;
        gmtime_r(&now, &utc);
        char date[dateSize + 1];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        std::size_t at = keepAlive.find("Date: ") + 6;
        keepAlive.replace(at, dateSize, date, dateSize);
        closing.replace(at, dateSize, date, dateSize);
    }
};

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Sends all of 'bytes'; a full socket is waited for, at most a second per wait.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd one{fd, POLLOUT, 0};
            if (poll(&one, 1, 1000) <= 0)
                return false;
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The options our server gives accepted connections: TCP_NODELAY and keep-alive probes (15 s
// idle, every 15 s, 9 of them). Set on the listener, whose accepted sockets inherit them, as ours
// does, so a connection costs no setsockopt calls.
void setConnectionOptions(int fd) {
    int on = 1, idle = 15, interval = 15, probes = 9;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string peerText(const sockaddr_in& address) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

} // namespace

int main(int argc, char** argv) {
    int copies = argc == 3 ? std::atoi(argv[2]) : 1;
    if (argc < 2 || argc > 3 || copies < 1) {
        std::fprintf(stderr, "usage: floor-server PORT [COPIES]\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // best effort
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0) {
        std::perror("floor-server: listen");
        return 1;
    }
    setConnectionOptions(listener);
    for (int copy = 1; copy < copies; ++copy) {
        pid_t child = fork();
        if (child < 0) {
            std::perror("floor-server: fork");
            return 1;
        }
        if (child == 0)
            break;
    }
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

    std::vector<Peer> peers;
    Reply reply;
    // Up to three carried bytes, then a read.
    std::vector<char> input(3 + readSize);
    std::string output;
    // Alone, a copy takes every connection queued; among several it takes one per wake-up and
    // goes back to waiting, so that the next connection can wake a copy that is idle: one that
    // took all it could would end up holding most of a burst of connections and serving them
    // on one core.
    bool takesAllQueued = copies == 1;
    epoll_event events[256];
    for (;;) {
        int ready = epoll_wait(epoll, events, 256, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return 1;
        reply.refreshDate();
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                for (bool more = true; more; more = takesAllQueued) {
                    sockaddr_in from{};
                    socklen_t size = sizeof from;
                    int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&from), &size,
                                           SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (accepted < 0)
                        break;
                    if (static_cast<std::size_t>(accepted) >= peers.size())
                        peers.resize(static_cast<std::size_t>(accepted) + 1);
                    Peer& peer = peers[static_cast<std::size_t>(accepted)];
                    peer.logLine = std::string(queryLogPrefix) + peerText(from) + "\n";
                    peer.carrySize = 0;
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.fd = accepted;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &added);
                }
                continue;
            }
            Peer& peer = peers[static_cast<std::size_t>(fd)];
            char* start = input.data() + 3 - peer.carrySize;
            std::memcpy(start, peer.carry, peer.carrySize);
            ssize_t n = recv(fd, input.data() + 3, readSize, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                close(fd);
                continue;
            }
            std::string_view bytes(start, peer.carrySize + static_cast<std::size_t>(n));
            output.clear();
            bool closes = false;
            std::size_t requestStart = 0;
            for (std::size_t end; !closes && (end = bytes.find(endOfHead, requestStart)) !=
                                                 std::string_view::npos;) {
                std::string_view request = bytes.substr(requestStart, end - requestStart);
                closes = request.find(closeField) != std::string_view::npos;
                output += closes ? reply.closing : reply.keepAlive;
                writeAll(STDOUT_FILENO, peer.logLine);
                writeAll(STDOUT_FILENO, sentLine);
                requestStart = end + endOfHead.size();
            }
            std::size_t keep = std::min<std::size_t>(3, bytes.size() - requestStart);
            std::memcpy(peer.carry, bytes.data() + bytes.size() - keep, keep);
            peer.carrySize = keep;
            if ((!output.empty() && !sendAll(fd, output)) || closes)
                close(fd);
        }
    }
}
