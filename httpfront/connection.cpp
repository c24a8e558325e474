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
constexpr std::size_t pooledExchangesKept = 16;
constexpr auto closeDelay = std::chrono::milliseconds(500);
constexpr std::size_t maxTraceSize = 65536;

// Everything one request needs from its head until its reply has left: borrowed from the loop
// per request, so that an idle connection holds none of it.
struct Exchange {
    ResponseWriter writer;
    ReplyPlan plan;
    BodySkipper skipper{0, false};
    DiscardOutcome outcome = DiscardOutcome::ended;
};

// What every connection of one loop shares: free read-buffer blocks, free exchanges and the
// scratch space of request parsing. Touched only by that loop's thread.
struct LoopResources {
    std::vector<char*> freeBlocks;
    std::vector<std::unique_ptr<Exchange>> freeExchanges;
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
    std::unique_ptr<Exchange> takeExchange() {
        if (freeExchanges.empty()) return std::make_unique<Exchange>();
        std::unique_ptr<Exchange> exchange = std::move(freeExchanges.back());
        freeExchanges.pop_back();
        return exchange;
    }
    void giveExchange(std::unique_ptr<Exchange> exchange) {
        if (exchange && freeExchanges.size() < pooledExchangesKept)
            freeExchanges.push_back(std::move(exchange));
    }
};

LoopResources& loopResources() {
    thread_local LoopResources resources;
    return resources;
}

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
        start_ += static_cast<std::uint32_t>(count);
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
                std::uint32_t bigger = capacity_ * 2;
                char* grown = new char[bigger];
                std::memcpy(grown, data_, end_);
                drop();
                data_ = grown;
                capacity_ = bigger;
            }
        }
        return {data_ + end_, capacity_ - end_};
    }
    void commit(std::size_t count) { end_ += static_cast<std::uint32_t>(count); }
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
            std::uint32_t size = end_ - start_;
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
    std::uint32_t capacity_ = 0, start_ = 0, end_ = 0;
};

std::string sysErrorText(std::string_view prefix, const char* call, int error) {
    std::string text(prefix);
    text += ": ";
    text += call;
    text += ": ";
    text += errnoText(error);
    return text;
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

// What a connection step reports: finished, must wait for the socket, or the connection ends.
enum class Progress { done, wait, closed };

// The state of one connection between its requests, and the steps of an exchange as ordinary
// functions; the coroutine below only sequences them and waits. Kept small: it is what an idle
// connection costs.
class Connection {
public:
    Connection(int fd, std::string peer, const Server::State& server)
        : fd_(fd), server_(server), peer_(std::move(peer)) {
        EventLoop::current().watch(fd, waiter_);
    }
    ~Connection() {
        loopResources().giveExchange(std::move(exchange_));
        close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Awaiter: waits for readiness; afterwards the socket may have bytes for us again.
    struct ReadinessAwaiter {
        Connection& connection;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept {
            connection.waiter_.handle = handle;
        }
        void await_resume() const noexcept { connection.mayHaveMore_ = true; }
    };
    ReadinessAwaiter readiness() { return {*this}; }

    // ---- the head ----

    void startHead() {
        scanner_.reset(lastWasPost_);
        budget_ = headBudget;
    }
    // Reads until a head is complete (done), the socket is empty (wait) or the peer is gone
    // (closed). A head that cannot be read leaves its failure reply pending and reports done.
    Progress readHead() {
        for (;;) {
            step_ = scanner_.scan(buffer_.unread());
            if (step_.status == HeadScanner::Status::failed) return fail(ReadFailure::badRequest);
            if (step_.status == HeadScanner::Status::complete) return parse();
            if (budget_ == 0) return fail(ReadFailure::headTooLarge);
            std::size_t budget = budget_;
            ReadResult result = readSome(budget);
            budget_ = static_cast<std::uint32_t>(budget);
            if (result == ReadResult::data) continue;
            if (result == ReadResult::wouldBlock) {
                buffer_.settle();
                return Progress::wait;
            }
            if (result == ReadResult::endOfInput &&
                scanner_.hasRequestBytes(buffer_.unread().size()))
                return fail(ReadFailure::badRequest);
            return Progress::closed; // closed before a request began, or reset: no reply
        }
    }
    bool hasFailed() const { return failure_ != ReadFailure::none; }
    bool failureWantsLinger() const { return failure_ == ReadFailure::headTooLarge; }

    // ---- handling ----

    // Routes the request and runs its handler; false when the handler failed (logged, and the
    // connection closes without a reply).
    bool handle() {
        RequestView& view = loopResources().view;
        view.peerAddress = peer_;
        lastWasPost_ = view.method == "POST";
        exchange_ = loopResources().takeExchange();
        exchange_->skipper = BodySkipper(view.contentLength, view.isChunked);
        try {
            exchange_->plan = routeRequest(server_.settings.routes, view, exchange_->writer);
        } catch (...) {
            server_.log(panicText(peer_));
            return false;
        }
        buffer_.consume(step_.headEnd);
        return true;
    }
    BodyRule bodyRule() const { return exchange_->plan.bodyRule; }
    bool bodyFitsAfterReply() const {
        return exchange_->plan.declaredLength <= static_cast<std::int64_t>(discardLimit);
    }

    // Reads and drops body bytes until the body ends, 'limit' of them were dropped, or it fails;
    // the outcome is kept for the step that follows.
    Progress skipBody(std::size_t limit) {
        for (;;) {
            BodySkipper::Step step = exchange_->skipper.skip(buffer_.unread(), limit);
            buffer_.consume(step.consumed);
            if (step.status != BodySkipper::Status::needMore) {
                exchange_->outcome = toDiscardOutcome(step.status);
                return Progress::done;
            }
            std::size_t unlimited = SIZE_MAX;
            ReadResult result = readSome(unlimited);
            if (result == ReadResult::data) continue;
            if (result == ReadResult::wouldBlock) return Progress::wait;
            exchange_->outcome = DiscardOutcome::failed;
            return Progress::done;
        }
    }
    void markBodyUnskipped() { exchange_->outcome = DiscardOutcome::tooBig; }

    // An OPTIONS body over its allowance closes the connection, the writer saying so itself.
    void endOptionsBody() {
        DiscardOutcome outcome = exchange_->outcome;
        if (outcome == DiscardOutcome::ended) return;
        exchange_->plan.closeAfter = true;
        if (outcome == DiscardOutcome::tooBig) {
            exchange_->writer.setHeader("Connection", "close");
            exchange_->plan.halfCloseAndWait = true;
        }
    }
    // The handler's part is over: commit and decide about the connection.
    void planReply() {
        exchange_->writer.finish();
        planConnection(exchange_->writer, exchange_->plan);
    }
    void endBodyBeforeHead() { applyDiscardOutcome(exchange_->outcome, exchange_->plan); }
    void completeReply() {
        completeResponse(exchange_->writer, exchange_->plan);
        pending_ = exchange_->writer.output();
    }
    void endBodyAfterReply() {
        if (exchange_->outcome == DiscardOutcome::tooBig) exchange_->plan.halfCloseAndWait = true;
    }

    // ---- sending and ending ----

    // Sends the pending reply; head and body leave in one send unless the socket is full.
    Progress sendPending() {
        while (!pending_.empty()) {
            ssize_t n = send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                pending_.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN) {
                return Progress::wait;
            } else if (errno != EINTR) {
                return Progress::closed;
            }
        }
        return Progress::done;
    }

    enum class Ending { keep, close, linger };
    // Gives the exchange back and says how the connection goes on.
    Ending endExchange() {
        ReplyPlan plan = exchange_->plan;
        loopResources().giveExchange(std::move(exchange_));
        if (plan.halfCloseAndWait) return Ending::linger;
        if (plan.closeAfter) return Ending::close;
        buffer_.settle();
        return Ending::keep;
    }
    // Shuts down the sending side: the peer sees the end of our replies, and its unread bytes
    // cannot turn our close into a reset that destroys them.
    void halfClose() { shutdown(fd_, SHUT_WR); }

private:
    enum class ReadResult { data, wouldBlock, endOfInput, failed };

    // One recv of at most 'limit' bytes (which it reduces by what it read). Skipped while the
    // last read drained the socket: new bytes or a hang-up raise a new wake-up.
    ReadResult readSome(std::size_t& limit) {
        if (!mayHaveMore_) return ReadResult::wouldBlock;
        auto [space, room] = buffer_.space();
        std::size_t wanted = std::min(room, limit);
        for (;;) {
            ssize_t n = recv(fd_, space, wanted, 0);
            if (n > 0) {
                buffer_.commit(static_cast<std::size_t>(n));
                limit -= static_cast<std::size_t>(n);
                mayHaveMore_ = static_cast<std::size_t>(n) == wanted || waiter_.sawHangup();
                return ReadResult::data;
            }
            if (n == 0) return ReadResult::endOfInput;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                mayHaveMore_ = false;
                return ReadResult::wouldBlock;
            }
            return ReadResult::failed;
        }
    }

    Progress fail(ReadFailure failure) {
        failure_ = failure;
        pending_ = failureReply(failure);
        return Progress::done;
    }

    Progress parse() {
        LoopResources& resources = loopResources();
        ReadFailure failure =
            parseHead(buffer_.unreadData() + step_.headStart, step_.headEnd - step_.headStart,
                      resources.view, resources.scratch);
        if (failure != ReadFailure::none) return fail(failure);
        return Progress::done;
    }

    static DiscardOutcome toDiscardOutcome(BodySkipper::Status status) {
        switch (status) {
        case BodySkipper::Status::ended: return DiscardOutcome::ended;
        case BodySkipper::Status::limitReached: return DiscardOutcome::tooBig;
        default: return DiscardOutcome::failed;
        }
    }

    int fd_;
    IoWaiter waiter_;
    ReadBuffer buffer_;
    HeadScanner scanner_;
    HeadScanner::Step step_{};
    std::uint32_t budget_ = 0;
    ReadFailure failure_ = ReadFailure::none;
    bool lastWasPost_ = false;
    bool mayHaveMore_ = true;
    const Server::State& server_;
    std::string peer_;
    std::string_view pending_;
    std::unique_ptr<Exchange> exchange_;
};

// Serves one connection: reads a request, answers it, and goes on until either side closes.
// Requests are handled strictly one after another; every wait is for this socket or a timer.
DetachedTask serveConnection(int fd, std::string peer, const Server::State& server) {
    Connection connection(fd, std::move(peer), server);
    Progress progress;
    for (;;) {
        connection.startHead();
        while ((progress = connection.readHead()) == Progress::wait)
            co_await connection.readiness();
        if (progress == Progress::closed) co_return;
        if (connection.hasFailed()) {
            while ((progress = connection.sendPending()) == Progress::wait)
                co_await connection.readiness();
            if (progress == Progress::done && connection.failureWantsLinger()) {
                connection.halfClose();
                co_await EventLoop::current().sleepFor(closeDelay);
            }
            co_return;
        }

        if (!connection.handle()) co_return;
        if (connection.bodyRule() == BodyRule::discardOptions) {
            while (connection.skipBody(optionsBodyLimit + 1) == Progress::wait)
                co_await connection.readiness();
            connection.endOptionsBody();
        }
        connection.planReply();
        if (connection.bodyRule() == BodyRule::discardBeforeHead) {
            while (connection.skipBody(discardLimit + 1) == Progress::wait)
                co_await connection.readiness();
            connection.endBodyBeforeHead();
        }
        connection.completeReply();
        while ((progress = connection.sendPending()) == Progress::wait)
            co_await connection.readiness();
        if (progress == Progress::closed) co_return;
        if (connection.bodyRule() == BodyRule::discardAfterReply) {
            if (connection.bodyFitsAfterReply()) {
                while (connection.skipBody(discardLimit) == Progress::wait)
                    co_await connection.readiness();
            } else {
                connection.markBodyUnskipped();
            }
            connection.endBodyAfterReply();
        }
        Connection::Ending ending = connection.endExchange();
        if (ending == Connection::Ending::linger) {
            connection.halfClose();
            co_await EventLoop::current().sleepFor(closeDelay);
        }
        if (ending != Connection::Ending::keep) co_return;
    }
}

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
