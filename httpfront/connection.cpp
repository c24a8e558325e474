// connection: the listener, the accept loop, a task per connection, and the failure replies.
#include "httpfront/connection.hpp"

#include "httpfront/body.hpp"
#include "httpfront/eventloop.hpp"
#include "httpfront/task.hpp"
#include "httpfront/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace httpfront {

// ---- failure replies ----

namespace {
#define FAILURE_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define CODED_FAILURE(text) "HTTP/1.1 " text FAILURE_HEADERS text
constexpr std::string_view headTooLargeReply = CODED_FAILURE("431 Request Header Fields Too Large");
constexpr std::string_view unsupportedTransferEncodingReply =
    "HTTP/1.1 501 Not Implemented" FAILURE_HEADERS "Unsupported transfer encoding";
constexpr std::string_view unsupportedVersionReply =
    CODED_FAILURE("505 HTTP Version Not Supported: unsupported protocol version");
constexpr std::string_view missingHostReply = CODED_FAILURE("400 Bad Request: missing required Host header");
constexpr std::string_view malformedHostReply = CODED_FAILURE("400 Bad Request: malformed Host header");
constexpr std::string_view invalidHeaderNameReply = CODED_FAILURE("400 Bad Request: invalid header name");
constexpr std::string_view badRequestReply = CODED_FAILURE("400 Bad Request");
#undef CODED_FAILURE
#undef FAILURE_HEADERS
} // namespace

std::string_view failureReply(ReadFailure failure) {
    switch (failure) {
    case ReadFailure::none: return {};
    case ReadFailure::headTooLarge: return headTooLargeReply;
    case ReadFailure::badRequest: return badRequestReply;
    case ReadFailure::unsupportedTransferEncoding: return unsupportedTransferEncodingReply;
    case ReadFailure::unsupportedVersion: return unsupportedVersionReply;
    case ReadFailure::missingHost: return missingHostReply;
    case ReadFailure::malformedHost: return malformedHostReply;
    case ReadFailure::invalidHeaderName: return invalidHeaderNameReply;
    }
    return badRequestReply;
}

// ---- per-loop resources ----

namespace {

constexpr std::size_t readBufferSize = 4096;
constexpr std::size_t pooledBlocksKept = 64;
constexpr std::size_t pooledWritersKept = 16;
constexpr auto closeDelay = std::chrono::milliseconds(500);
constexpr std::size_t maxTraceSize = 65536;

// What every connection of one loop shares: free read-buffer blocks, free response writers and
// the scratch space of request parsing. Touched only by that loop's thread.
struct LoopResources {
    std::vector<char*> freeBlocks;
    std::vector<std::unique_ptr<ResponseWriter>> freeWriters;
    RequestScratch scratch;
    RequestView view;

    ~LoopResources() {
        for (char* block : freeBlocks) delete[] block;
    }
    char* takeBlock() {
        if (freeBlocks.empty()) return new char[readBufferSize];
        char* block = freeBlocks.back();
        freeBlocks.pop_back();
        return block;
    }
    void giveBlock(char* block) {
        if (freeBlocks.size() < pooledBlocksKept)
            freeBlocks.push_back(block);
        else
            delete[] block;
    }
};

LoopResources& loopResources() {
    thread_local LoopResources resources;
    return resources;
}

// A response writer borrowed from the loop for one request.
class BorrowedWriter {
public:
    BorrowedWriter() {
        auto& free = loopResources().freeWriters;
        if (free.empty()) {
            writer_ = std::make_unique<ResponseWriter>();
        } else {
            writer_ = std::move(free.back());
            free.pop_back();
        }
    }
    ~BorrowedWriter() {
        auto& free = loopResources().freeWriters;
        if (free.size() < pooledWritersKept) free.push_back(std::move(writer_));
    }
    BorrowedWriter(const BorrowedWriter&) = delete;
    BorrowedWriter& operator=(const BorrowedWriter&) = delete;
    ResponseWriter& operator*() { return *writer_; }

private:
    std::unique_ptr<ResponseWriter> writer_;
};

// The connection's read buffer: a pooled 4 KiB block while it holds bytes or is being read
// into, none while the connection is idle. A head that outgrows it gets a larger block of its
// own until the head has been dealt with.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { drop(); }

    std::string_view unread() const { return {data_ + start_, end_ - start_}; }
    char* unreadData() { return data_ + start_; }
    void consume(std::size_t count) {
        start_ += count;
        if (start_ == end_) start_ = end_ = 0;
    }
    // Room to read into at the end, made by moving unread bytes to the front or, when the
    // buffer is full of them, by growing it.
    std::pair<char*, std::size_t> space() {
        if (data_ == nullptr) {
            data_ = loopResources().takeBlock();
            capacity_ = readBufferSize;
        }
        if (end_ == capacity_) {
            if (start_ > 0) {
                std::memmove(data_, data_ + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            } else {
                std::size_t bigger = capacity_ * 2;
                char* grown = new char[bigger];
                std::memcpy(grown, data_, end_);
                drop();
                data_ = grown;
                capacity_ = bigger;
            }
        }
        return {data_ + end_, capacity_ - end_};
    }
    void commit(std::size_t count) { end_ += count; }
    // Gives the storage back while nothing is buffered (idle connections cost no buffer), and
    // returns a grown buffer to the pooled size once its bytes fit.
    void settle() {
        if (start_ == end_) {
            drop();
            return;
        }
        if (capacity_ > readBufferSize && end_ - start_ <= readBufferSize) {
            char* block = loopResources().takeBlock();
            std::memcpy(block, data_ + start_, end_ - start_);
            std::size_t size = end_ - start_;
            drop();
            data_ = block;
            capacity_ = readBufferSize;
            end_ = size;
        }
    }

private:
    void drop() {
        if (data_ == nullptr) return;
        if (capacity_ == readBufferSize)
            loopResources().giveBlock(data_);
        else
            delete[] data_;
        data_ = nullptr;
        capacity_ = start_ = end_ = 0;
    }
    char* data_ = nullptr;
    std::size_t capacity_ = 0, start_ = 0, end_ = 0;
};

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string sysErrorText(std::string_view prefix, const char* call, int error) {
    std::string text(prefix);
    text += ": ";
    text += call;
    text += ": ";
    text += errnoText(error);
    return text;
}

// ---- I/O helpers of a connection ----

enum class ReadResult { data, wouldBlock, endOfInput, failed };

// One recv; 'mayHaveMore' says whether another recv could find bytes without a new wake-up.
ReadResult readSome(int fd, ReadBuffer& buffer, std::size_t& limit, bool& mayHaveMore,
                    const IoWaiter& waiter) {
    auto [space, room] = buffer.space();
    std::size_t wanted = std::min(room, limit);
    for (;;) {
        ssize_t n = recv(fd, space, wanted, 0);
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
            limit -= static_cast<std::size_t>(n);
            // A short read drained the socket: further bytes or a hang-up raise a new event.
            mayHaveMore = static_cast<std::size_t>(n) == wanted || waiter.sawHangup();
            return ReadResult::data;
        }
        if (n == 0) return ReadResult::endOfInput;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return ReadResult::wouldBlock;
        return ReadResult::failed;
    }
}

// Sends all of 'bytes', waiting for room when the socket is full; false when the peer is gone.
Task<bool> sendRest(int fd, IoWaiter& waiter, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN) {
            co_await EventLoop::ready(waiter);
        } else if (errno != EINTR) {
            co_return false;
        }
    }
    co_return true;
}

// Skips body bytes already buffered; reports needMore when the socket must be read.
BodySkipper::Status skipBuffered(BodySkipper& skipper, ReadBuffer& buffer, std::size_t limit) {
    BodySkipper::Step step = skipper.skip(buffer.unread(), limit);
    buffer.consume(step.consumed);
    return step.status;
}

// Reads and skips body bytes until the body ends, 'limit' bytes were skipped, or it fails.
Task<BodySkipper::Status> skipFromSocket(int fd, IoWaiter& waiter, ReadBuffer& buffer,
                                         BodySkipper& skipper, std::size_t limit) {
    bool mayHaveMore = true;
    for (;;) {
        std::size_t unlimited = SIZE_MAX;
        ReadResult result = mayHaveMore ? readSome(fd, buffer, unlimited, mayHaveMore, waiter)
                                        : ReadResult::wouldBlock;
        if (result == ReadResult::wouldBlock) {
            co_await EventLoop::ready(waiter);
            mayHaveMore = true;
            continue;
        }
        if (result != ReadResult::data) co_return BodySkipper::Status::failed;
        BodySkipper::Status status = skipBuffered(skipper, buffer, limit);
        if (status != BodySkipper::Status::needMore) co_return status;
    }
}

DiscardOutcome toDiscardOutcome(BodySkipper::Status status) {
    switch (status) {
    case BodySkipper::Status::ended: return DiscardOutcome::ended;
    case BodySkipper::Status::limitReached: return DiscardOutcome::tooBig;
    default: return DiscardOutcome::failed;
    }
}

std::string panicText(std::string_view peer) {
    std::string value = "unknown failure";
    try {
        throw;
    } catch (const std::exception& failure) {
        value = failure.what();
    } catch (...) {
    }
    std::string text = "http: panic serving ";
    text += peer;
    text += ": ";
    text += value;
    text += '\n';
    void* frames[64];
    int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    std::string trace;
    for (int i = 0; i < count && symbols != nullptr; ++i) {
        std::string_view line = symbols[i];
        if (trace.size() + line.size() + 1 > maxTraceSize) break;
        trace += line;
        trace += '\n';
    }
    free(symbols);
    return text + trace;
}

} // namespace

// ---- the server's shared state ----

struct Server::State {
    ServerSettings settings;
    int listenFd = -1;
    std::string listenerText; // "[::]:8085", for accept errors
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<std::thread> threads;
    std::string failure;
    unsigned nextLoop = 0;

    void log(std::string_view text) const {
        if (settings.errorLog) settings.errorLog(text);
    }
};

namespace {

// ---- a connection ----

// Discards a body nobody read: from the buffer, then from the socket if it has not all arrived.
#define SKIP_BODY(skipper, limit, outcome)                                                         \
    do {                                                                                           \
        BodySkipper::Status status_ = skipBuffered(skipper, buffer, limit);                        \
        if (status_ == BodySkipper::Status::needMore)                                              \
            status_ = co_await skipFromSocket(fd, waiter, buffer, skipper, limit);                 \
        outcome = toDiscardOutcome(status_);                                                       \
    } while (false)

// Serves one connection: reads a request, answers it, and goes on until either side closes.
// The frame holds only the socket, the buffer handle and a few flags, so that an idle
// connection costs little; buffers and writers are borrowed from the loop while in use.
DetachedTask serveConnection(int fd, std::string peer, const Server::State& server) {
    Socket socket(fd);
    IoWaiter waiter;
    EventLoop::current().watch(fd, waiter);
    ReadBuffer buffer;
    HeadScanner scanner;
    bool lastWasPost = false;
    bool mayHaveMore = true;

    for (;;) {
        // Read a head: every byte read until it is complete counts against the budget.
        scanner.reset(lastWasPost);
        std::size_t budget = headBudget;
        ReadFailure failure = ReadFailure::none;
        HeadScanner::Step step{};
        for (;;) {
            step = scanner.scan(buffer.unread());
            if (step.status == HeadScanner::Status::failed) failure = ReadFailure::badRequest;
            if (step.status != HeadScanner::Status::needMore) break;
            if (budget == 0) {
                failure = ReadFailure::headTooLarge;
                break;
            }
            ReadResult result = mayHaveMore ? readSome(fd, buffer, budget, mayHaveMore, waiter)
                                            : ReadResult::wouldBlock;
            if (result == ReadResult::data) continue;
            if (result == ReadResult::wouldBlock) {
                buffer.settle();
                co_await EventLoop::ready(waiter);
                mayHaveMore = true;
                continue;
            }
            if (result == ReadResult::endOfInput &&
                scanner.hasRequestBytes(buffer.unread().size())) {
                failure = ReadFailure::badRequest;
                break;
            }
            co_return; // closed before a request began, or reset: no reply
        }

        LoopResources& resources = loopResources();
        RequestView& view = resources.view;
        if (failure == ReadFailure::none)
            failure = parseHead(buffer.unreadData() + step.headStart, step.headEnd - step.headStart,
                                view, resources.scratch);
        if (failure != ReadFailure::none) {
            if (!co_await sendRest(fd, waiter, failureReply(failure))) co_return;
            if (failure == ReadFailure::headTooLarge) {
                shutdown(fd, SHUT_WR);
                co_await EventLoop::current().sleepFor(closeDelay);
            }
            co_return;
        }

        // Handle it. The view points into the buffer and the loop's scratch: it is not used
        // after the first suspension below.
        view.peerAddress = peer;
        lastWasPost = view.method == "POST";
        BodySkipper skipper(view.contentLength, view.isChunked);
        BorrowedWriter borrowed;
        ResponseWriter& writer = *borrowed;
        ReplyPlan plan;
        try {
            plan = routeRequest(server.settings.routes, view, writer);
        } catch (...) {
            server.log(panicText(peer));
            co_return;
        }
        buffer.consume(step.headEnd);

        DiscardOutcome outcome = DiscardOutcome::ended;
        if (plan.bodyRule == BodyRule::discardOptions) {
            SKIP_BODY(skipper, optionsBodyLimit + 1, outcome);
            if (outcome != DiscardOutcome::ended) {
                // A longer body is not worth reading: close after the reply.
                plan.closeAfter = true;
                if (outcome == DiscardOutcome::tooBig) {
                    writer.setHeader("Connection", "close");
                    plan.halfCloseAndWait = true;
                }
            }
        }
        writer.finish();
        planConnection(writer, plan);
        if (plan.bodyRule == BodyRule::discardBeforeHead) {
            SKIP_BODY(skipper, discardLimit + 1, outcome);
            applyDiscardOutcome(outcome, plan);
        }
        completeResponse(writer, plan);

        // Head and body leave in one send; only a full socket buffer needs a second.
        std::string_view reply = writer.output();
        ssize_t sent = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) co_return;
        if (sent < static_cast<ssize_t>(reply.size()) &&
            !co_await sendRest(fd, waiter, reply.substr(sent < 0 ? 0 : std::size_t(sent))))
            co_return;

        if (plan.bodyRule == BodyRule::discardAfterReply) {
            if (plan.declaredLength > static_cast<std::int64_t>(discardLimit)) {
                outcome = DiscardOutcome::tooBig;
            } else {
                SKIP_BODY(skipper, discardLimit, outcome);
            }
            if (outcome == DiscardOutcome::tooBig) plan.halfCloseAndWait = true;
        }
        if (plan.halfCloseAndWait) {
            // The peer gets our FIN after the reply and its unread bytes cannot reset it away.
            shutdown(fd, SHUT_WR);
            co_await EventLoop::current().sleepFor(closeDelay);
            co_return;
        }
        if (plan.closeAfter) co_return;
        buffer.settle();
    }
}
#undef SKIP_BODY

// ---- the listener ----

void setConnectionOptions(int fd) {
    int on = 1, idle = 15, interval = 15, probes = 9;
    // Best effort: a connection whose options cannot be set is still served.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string delayText(std::chrono::milliseconds delay) {
    if (delay >= std::chrono::seconds(1)) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

void startConnection(Server::State& server, int fd, std::string peer) {
    EventLoop& target = *server.loops[server.nextLoop++ % server.loops.size()];
    if (&target == &EventLoop::current()) {
        serveConnection(fd, std::move(peer), server);
        return;
    }
    target.post([fd, peer = std::move(peer), &server]() mutable {
        serveConnection(fd, std::move(peer), server);
    });
}

// Accepts connections and hands each to a loop, round robin. Running out of descriptors is
// waited out with a growing delay; any other failure ends serving.
DetachedTask acceptLoop(Server::State& server) {
    constexpr auto firstDelay = std::chrono::milliseconds(5);
    constexpr auto maxDelay = std::chrono::milliseconds(1000);
    IoWaiter waiter;
    EventLoop& loop = EventLoop::current();
    loop.watch(server.listenFd, waiter);
    std::chrono::milliseconds delay{0};
    for (;;) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int fd = accept4(server.listenFd, reinterpret_cast<sockaddr*>(&address), &size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            delay = std::chrono::milliseconds(0);
            setConnectionOptions(fd);
            startConnection(server, fd, peerAddressText(reinterpret_cast<sockaddr*>(&address)));
            continue;
        }
        int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN) {
            co_await EventLoop::ready(waiter);
            continue;
        }
        std::string text = sysErrorText("accept tcp " + server.listenerText, "accept4", error);
        if (error == EMFILE || error == ENFILE || error == ETIMEDOUT) {
            delay = delay.count() == 0 ? firstDelay : std::min(delay * 2, maxDelay);
            server.log("http: Accept error: " + text + "; retrying in " + delayText(delay));
            co_await loop.sleepFor(delay);
            continue;
        }
        server.failure = text;
        close(server.listenFd);
        server.listenFd = -1;
        for (auto& each : server.loops) each->stop();
        co_return;
    }
}

// ---- opening the listener ----

struct SysError {
    const char* call = nullptr;
    int error = 0;
};

bool canOpen(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Whether an IPv6 socket with IPv6-only off can take IPv4 peers; probed once per process.
bool supportsMappedIPv4() {
    static const bool supported = [] {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return false;
        int off = 0;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr.s6_addr[10] = 0xff;
        address.sin6_addr.s6_addr[11] = 0xff;
        address.sin6_addr.s6_addr[12] = 127;
        address.sin6_addr.s6_addr[15] = 1;
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }();
    return supported;
}

bool supportsIPv4() {
    static const bool supported = canOpen(AF_INET);
    return supported;
}

bool kernelIsOlderThan(int major, int minor) {
    utsname name{};
    if (uname(&name) != 0) return false;
    int kernelMajor = 0, kernelMinor = 0;
    std::sscanf(name.release, "%d.%d", &kernelMajor, &kernelMinor);
    return kernelMajor < major || (kernelMajor == major && kernelMinor < minor);
}

// The listen backlog from the kernel's setting, read once per process.
int listenBacklog() {
    static const int backlog = [] {
        constexpr int fallback = 128;
        int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fallback;
        char text[64];
        ssize_t size = read(fd, text, sizeof text - 1);
        close(fd);
        if (size <= 0 || text[0] < '0' || text[0] > '9') return fallback;
        long value = 0;
        for (ssize_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + (text[i] - '0');
            if (value >= 16777215) return fallback;
        }
        if (value == 0) return fallback;
        if (value > 65535 && kernelIsOlderThan(4, 1)) value = 65535;
        return static_cast<int>(value);
    }();
    return backlog;
}

struct ListenAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
    int family = AF_INET6;
    bool dualStack = false;
};

bool parseListenAddress(std::string_view text, ListenAddress& out) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host(text.substr(0, colon));
    int port = 0;
    std::string_view portText = text.substr(colon + 1);
    auto result = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (result.ec != std::errc{} || result.ptr != portText.data() + portText.size() || port < 0 ||
        port > 65535)
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        bool useIPv6 = supportsMappedIPv4() || !supportsIPv4();
        out.family = useIPv6 ? AF_INET6 : AF_INET;
        out.dualStack = useIPv6;
    } else if (host.find(':') != std::string::npos) {
        out.family = AF_INET6;
    } else {
        out.family = AF_INET;
    }
    if (out.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (!host.empty() && inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return false;
        out.size = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&out.address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (!host.empty() && inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return false;
        out.size = sizeof(sockaddr_in);
    }
    return true;
}

// Opens, binds and listens with one protocol; the descriptor, or the failing call.
int openListener(const ListenAddress& address, int protocol, SysError& failure) {
    int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failure = {"socket", errno};
        return -1;
    }
    auto fail = [&](const char* call) {
        failure = {call, errno};
        close(fd);
        return -1;
    };
    if (address.family == AF_INET6) {
        int ipv6Only = address.dualStack ? 0 : 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &ipv6Only, sizeof ipv6Only) != 0)
            return fail("setsockopt");
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) != 0)
        return fail("bind");
    if (::listen(fd, listenBacklog()) != 0) return fail("listen");
    return fd;
}

unsigned usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

} // namespace

// ---- the server ----

Server::Server(ServerSettings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
    unsigned count = state_->settings.loopCount ? state_->settings.loopCount : usableCpuCount();
    for (unsigned i = 0; i < count; ++i) state_->loops.push_back(std::make_unique<EventLoop>());
}

Server::~Server() {
    stop();
    for (auto& thread : state_->threads)
        if (thread.joinable()) thread.join();
    if (state_->listenFd >= 0) close(state_->listenFd);
}

std::string Server::listen() {
    std::string prefix = "listen tcp " + state_->settings.listenAddress;
    ListenAddress address;
    if (!parseListenAddress(state_->settings.listenAddress, address))
        return sysErrorText(prefix, "bind", EINVAL);
    constexpr int multipathTcp = 262;
    SysError failure;
    // Multipath TCP where the kernel has it; any failure falls back to plain TCP silently.
    int fd = openListener(address, multipathTcp, failure);
    if (fd < 0) fd = openListener(address, IPPROTO_TCP, failure);
    if (fd < 0) return sysErrorText(prefix, failure.call, failure.error);
    state_->listenFd = fd;
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    state_->listenerText = peerAddressText(reinterpret_cast<sockaddr*>(&bound));
    return {};
}

int Server::port() const {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return -1;
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

std::string Server::serve() {
    State& state = *state_;
    for (std::size_t i = 1; i < state.loops.size(); ++i)
        state.threads.emplace_back([loop = state.loops[i].get()] { loop->run(); });
    EventLoop& first = *state.loops.front();
    first.post([&state] { acceptLoop(state); });
    first.run();
    for (auto& loop : state.loops) loop->stop();
    for (auto& thread : state.threads) thread.join();
    state.threads.clear();
    return state.failure;
}

void Server::stop() {
    for (auto& loop : state_->loops) loop->stop();
}

} // namespace httpfront
