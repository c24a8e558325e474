// connection: the listener, the accept loop, a task per connection, and the failure replies.
#include "httpfront/connection.hpp"

#include "httpfront/body.hpp"
#include "httpfront/eventloop.hpp"
#include "httpfront/task.hpp"
#include "httpfront/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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
constexpr std::string_view missingHostReply =
    CODED_FAILURE("400 Bad Request: missing required Host header");
constexpr std::string_view malformedHostReply =
    CODED_FAILURE("400 Bad Request: malformed Host header");
constexpr std::string_view invalidHeaderNameReply =
    CODED_FAILURE("400 Bad Request: invalid header name");
constexpr std::string_view badRequestReply = CODED_FAILURE("400 Bad Request");
#undef CODED_FAILURE
#undef FAILURE_HEADERS
} // namespace

std::string_view failureReply(ReadFailure failure) {
    switch (failure) {
    case ReadFailure::none:
        return {};
    case ReadFailure::headTooLarge:
        return headTooLargeReply;
    case ReadFailure::badRequest:
        return badRequestReply;
    case ReadFailure::unsupportedTransferEncoding:
        return unsupportedTransferEncodingReply;
    case ReadFailure::unsupportedVersion:
        return unsupportedVersionReply;
    case ReadFailure::missingHost:
        return missingHostReply;
    case ReadFailure::malformedHost:
        return malformedHostReply;
    case ReadFailure::invalidHeaderName:
        return invalidHeaderNameReply;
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
    bool bodyEnded = true; // the request's body (if any) has been read to its end
};

// What every connection of one loop shares: free read-buffer blocks, free exchanges and the
// scratch space of request parsing. Touched only by that loop's thread.
struct LoopResources {
    std::vector<char*> freeBlocks;
    std::vector<std::unique_ptr<Exchange>> freeExchanges;
    RequestScratch scratch;
    RequestView view;
    const Server::State* server = nullptr; // the server this loop's thread serves

    ~LoopResources() {
        for (char* block : freeBlocks)
            delete[] block;
    }
    char* takeBlock() {
        if (freeBlocks.empty())
            return new char[readBufferSize];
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
        if (freeExchanges.empty())
            return std::make_unique<Exchange>();
        std::unique_ptr<Exchange> exchange = std::move(freeExchanges.back());
        freeExchanges.pop_back();
        return exchange;
    }
    // Takes back an exchange; a reply its connection could not send is dropped with it.
    void giveExchange(std::unique_ptr<Exchange> exchange) {
        if (!exchange || freeExchanges.size() >= pooledExchangesKept)
            return;
        exchange->writer.output().clear();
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
        if (start_ == end_)
            start_ = end_ = 0;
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
                std::uint32_t size = end_;
                char* grown = new char[bigger];
                std::memcpy(grown, data_, size);
                drop();
                data_ = grown;
                capacity_ = bigger;
                end_ = size;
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
        if (data_ == nullptr)
            return;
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
        if (trace.size() + line.size() + 1 > maxTraceSize)
            break;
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
        if (settings.errorLog)
            settings.errorLog(text);
    }
};

namespace {

// ---- a connection ----

// What the connection's coroutine does next.
enum class Next : std::uint8_t { waitForSocket, lingerThenClose, close };

// Replies to pipelined requests collect in the output up to this size before they are sent.
constexpr std::size_t batchedOutputLimit = 16384;

// One connection: its state between requests, and its exchanges as a sequence of steps.
// run() goes as far as it can without waiting and says what to wait for; the coroutine below
// does the waiting. Kept small: it is most of what an idle connection costs.
class Connection {
  public:
    // 'peer' is moved from before the coroutine first suspends.
    Connection(int fd, std::string&& peer) : fd_(fd), peer_(std::move(peer)) {
        EventLoop::current().watch(fd, waiter_);
        scanner_.reset(false);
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

    // Shuts down the sending side: the peer sees the end of our replies, and its unread bytes
    // cannot turn our close into a reset that destroys them.
    void halfClose() { shutdown(fd_, SHUT_WR); }

    // While lingering: reads and drops what the peer has sent. True while the peer may send
    // more; false once it has closed or the socket failed.
    bool dropInput() {
        for (;;) {
            buffer_.consume(buffer_.unread().size());
            auto [space, room] = buffer_.space();
            ssize_t n = recv(fd_, space, room, 0);
            if (n > 0)
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return true;
            return false;
        }
    }
    IoWaiter& waiter() { return waiter_; }

    // Reads, handles and answers requests, one after another, until it must wait or the
    // connection ends.
    Next run() {
        for (;;) {
            switch (state_) {
            case State::readingHead: {
                Progress progress = readHead();
                if (progress != Progress::done)
                    return waitOrClose(progress);
                if (failure_ != ReadFailure::none) {
                    state_ = State::sendingFailure;
                } else if (!handle()) {
                    state_ = State::flushingThenClosing;
                } else {
                    state_ = bodyRule() == BodyRule::discardOptions ? State::skippingOptionsBody
                                                                    : State::planning;
                }
                break;
            }
            case State::sendingFailure: {
                // Replies already due leave first, then the failure reply.
                Progress progress = flushOutput();
                if (progress == Progress::done)
                    progress = sendFailure();
                if (progress != Progress::done)
                    return waitOrClose(progress);
                return failure_ == ReadFailure::headTooLarge ? Next::lingerThenClose : closing();
            }
            case State::flushingThenClosing: {
                Progress progress = flushOutput();
                if (progress != Progress::done)
                    return waitOrClose(progress);
                return closing();
            }
            case State::skippingOptionsBody:
                if (skipBody(optionsBodyLimit) == Progress::wait)
                    return Next::waitForSocket;
                endOptionsBody();
                state_ = State::planning;
                break;
            case State::planning:
                exchange_->writer.finish();
                planConnection(exchange_->writer, exchange_->plan);
                state_ = bodyRule() == BodyRule::discardBeforeHead ? State::skippingBodyBeforeHead
                                                                   : State::completing;
                break;
            case State::skippingBodyBeforeHead:
                if (skipBody(discardLimit + 1) == Progress::wait)
                    return Next::waitForSocket;
                applyDiscardOutcome(exchange_->outcome, exchange_->plan);
                state_ = State::completing;
                break;
            case State::completing:
                completeResponse(exchange_->writer, exchange_->plan);
                state_ = mayBatch() ? State::ending : State::sending;
                break;
            case State::sending: {
                Progress progress = flushOutput();
                if (progress != Progress::done)
                    return waitOrClose(progress);
                state_ = bodyRule() == BodyRule::discardAfterReply ? State::skippingBodyAfterReply
                                                                   : State::ending;
                break;
            }
            case State::skippingBodyAfterReply:
                if (exchange_->plan.declaredLength > static_cast<std::int64_t>(discardLimit)) {
                    exchange_->outcome = DiscardOutcome::tooBig; // not worth reading
                } else if (skipBody(discardLimit) == Progress::wait) {
                    return Next::waitForSocket;
                }
                if (exchange_->outcome == DiscardOutcome::tooBig)
                    exchange_->plan.halfCloseAndWait = true;
                state_ = State::ending;
                break;
            case State::ending: {
                ReplyPlan plan = exchange_->plan;
                if (plan.halfCloseAndWait)
                    return Next::lingerThenClose;
                if (plan.closeAfter)
                    return closing();
                if (exchange_->writer.output().empty())
                    loopResources().giveExchange(std::move(exchange_));
                buffer_.settle();
                scanner_.reset(lastWasPost_);
                budget_ = headBudget;
                state_ = State::readingHead;
                break;
            }
            }
        }
    }

  private:
    enum class State : std::uint8_t {
        readingHead,            // until a head is complete, or cannot be read
        sendingFailure,         // the fixed reply of a head that could not be read
        flushingThenClosing,    // a handler failed: send what was due before it, then close
        skippingOptionsBody,    // OPTIONS "*": up to 4,096 body bytes
        planning,               // commit the response, decide about the connection
        skippingBodyBeforeHead, // an unread body, up to 262,145 bytes
        completing,             // assemble the reply in the output
        sending,                // send the output
        skippingBodyAfterReply, // "100-continue": up to 262,144 body bytes, then close
        ending,                 // give the exchange back; close or read the next head
    };
    enum class Progress : std::uint8_t { done, wait, closed };
    enum class ReadResult : std::uint8_t { data, wouldBlock, endOfInput, failed };

    static Next waitOrClose(Progress progress) {
        return progress == Progress::wait ? Next::waitForSocket : Next::close;
    }

    // How a connection that is done ends: at once, or, while bytes the peer sent are still
    // unread (buffered, or a body not read to its end), by a half-close and a wait, since
    // closing over unread bytes resets the connection and can destroy the reply just sent.
    Next closing() const {
        bool bodyIsUnread = exchange_ && !exchange_->bodyEnded;
        return !buffer_.unread().empty() || bodyIsUnread ? Next::lingerThenClose : Next::close;
    }

    // ---- the head ----

    // Reads until a head is complete (done), the socket is empty (wait) or the peer is gone
    // (closed). A head that cannot be read sets failure_ and reports done.
    Progress readHead() {
        for (;;) {
            HeadScanner::Step step = scanner_.scan(buffer_.unread());
            if (step.status == HeadScanner::Status::failed)
                return fail(ReadFailure::badRequest);
            if (step.status == HeadScanner::Status::complete)
                return parse(step);
            if (budget_ == 0)
                return fail(ReadFailure::headTooLarge);
            std::size_t budget = budget_;
            ReadResult result = readSome(budget);
            budget_ = static_cast<std::uint32_t>(budget);
            if (result == ReadResult::data)
                continue;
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

    Progress fail(ReadFailure failure) {
        failure_ = failure;
        return Progress::done;
    }

    Progress parse(const HeadScanner::Step& step) {
        LoopResources& resources = loopResources();
        ReadFailure failure =
            parseHead(buffer_.unreadData() + step.headStart, step.headEnd - step.headStart,
                      resources.view, resources.scratch);
        if (failure != ReadFailure::none) {
            buffer_.consume(step.headEnd);
            return fail(failure);
        }
        headEnd_ = static_cast<std::uint32_t>(step.headEnd);
        return Progress::done;
    }

    // ---- handling ----

    // Routes the request and runs its handler; false when the handler failed (logged; the
    // connection closes without this reply).
    bool handle() {
        LoopResources& resources = loopResources();
        RequestView& view = resources.view;
        view.peerAddress = peer_;
        lastWasPost_ = view.method == "POST";
        if (!exchange_)
            exchange_ = resources.takeExchange();
        exchange_->skipper = BodySkipper(view.contentLength, view.isChunked);
        exchange_->outcome = DiscardOutcome::ended;
        exchange_->bodyEnded = !view.hasBody();
        bool isHandled = true;
        try {
            exchange_->plan =
                routeRequest(resources.server->settings.routes, view, exchange_->writer);
        } catch (...) {
            resources.server->log(panicText(peer_));
            isHandled = false;
        }
        // The view is not used past this point: its bytes are consumed and later steps wait.
        buffer_.consume(headEnd_);
        return isHandled;
    }
    BodyRule bodyRule() const { return exchange_->plan.bodyRule; }

    // Reads and drops body bytes until the body ends, 'limit' of them were dropped, or it fails;
    // the outcome is kept for the step that follows.
    Progress skipBody(std::size_t limit) {
        for (;;) {
            BodySkipper::Step step = exchange_->skipper.skip(buffer_.unread(), limit);
            buffer_.consume(step.consumed);
            if (step.status != BodySkipper::Status::needMore) {
                exchange_->bodyEnded = step.status == BodySkipper::Status::ended;
                exchange_->outcome =
                    step.status == BodySkipper::Status::ended          ? DiscardOutcome::ended
                    : step.status == BodySkipper::Status::limitReached ? DiscardOutcome::tooBig
                                                                       : DiscardOutcome::failed;
                return Progress::done;
            }
            std::size_t unlimited = SIZE_MAX;
            ReadResult result = readSome(unlimited);
            if (result == ReadResult::data)
                continue;
            if (result == ReadResult::wouldBlock)
                return Progress::wait;
            exchange_->outcome = DiscardOutcome::failed;
            return Progress::done;
        }
    }

    // An OPTIONS body over its allowance closes the connection, the writer saying so itself.
    void endOptionsBody() {
        DiscardOutcome outcome = exchange_->outcome;
        if (outcome == DiscardOutcome::ended)
            return;
        exchange_->plan.closeAfter = true;
        if (outcome == DiscardOutcome::tooBig) {
            exchange_->writer.setHeader("Connection", "close");
            exchange_->plan.halfCloseAndWait = true;
        }
    }

    // A reply may wait in the output while the next pipelined request is already buffered, so
    // that the replies leave together; everything is sent before the socket is read again.
    bool mayBatch() const {
        const ReplyPlan& plan = exchange_->plan;
        return !buffer_.unread().empty() && !plan.closeAfter && !plan.halfCloseAndWait &&
               plan.bodyRule != BodyRule::discardAfterReply &&
               exchange_->writer.output().size() < batchedOutputLimit;
    }

    // ---- the socket ----

    // Sends the output. Head and body of a reply leave in one send unless the socket is full.
    Progress flushOutput() {
        if (!exchange_)
            return Progress::done;
        std::string& output = exchange_->writer.output();
        while (sent_ < output.size()) {
            ssize_t n = send(fd_, output.data() + sent_, output.size() - sent_, MSG_NOSIGNAL);
            if (n >= 0) {
                sent_ += static_cast<std::uint32_t>(n);
            } else if (errno == EAGAIN) {
                return Progress::wait;
            } else if (errno != EINTR) {
                return Progress::closed;
            }
        }
        output.clear();
        sent_ = 0;
        return Progress::done;
    }

    Progress sendFailure() {
        std::string_view reply = failureReply(failure_).substr(sent_);
        while (!reply.empty()) {
            ssize_t n = send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                reply.remove_prefix(static_cast<std::size_t>(n));
                sent_ += static_cast<std::uint32_t>(n);
            } else if (errno == EAGAIN) {
                return Progress::wait;
            } else if (errno != EINTR) {
                return Progress::closed;
            }
        }
        return Progress::done;
    }

    // One recv of at most 'limit' bytes (which it reduces by what it read), after sending any
    // replies that are due. Skipped while the last read drained the socket: new bytes or a
    // hang-up raise a new wake-up.
    ReadResult readSome(std::size_t& limit) {
        Progress flushed = flushOutput();
        if (flushed == Progress::wait)
            return ReadResult::wouldBlock;
        if (flushed == Progress::closed)
            return ReadResult::failed;
        if (!mayHaveMore_)
            return ReadResult::wouldBlock;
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
            if (n == 0)
                return ReadResult::endOfInput;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                mayHaveMore_ = false;
                return ReadResult::wouldBlock;
            }
            return ReadResult::failed;
        }
    }

    int fd_;
    IoWaiter waiter_;
    ReadBuffer buffer_;
    HeadScanner scanner_;
    std::uint32_t budget_ = headBudget;
    std::uint32_t headEnd_ = 0;
    std::uint32_t sent_ = 0; // bytes of the output (or failure reply) already sent
    State state_ = State::readingHead;
    ReadFailure failure_ = ReadFailure::none;
    bool lastWasPost_ = false;
    bool mayHaveMore_ = true;
    std::string peer_;
    std::unique_ptr<Exchange> exchange_;
};

// Serves one connection until either side closes it; every wait is for this socket or a timer.
// 'peer' is moved from before the first suspension, while the caller's string still lives.
DetachedTask serveConnection(int fd, std::string&& peer) {
    Connection connection(fd, std::move(peer));
    for (;;) {
        switch (connection.run()) {
        case Next::waitForSocket:
            co_await connection.readiness();
            break;
        case Next::lingerThenClose: {
            // Half-close, then read and drop until the peer closes or the delay has passed.
            connection.halfClose();
            EventLoop& loop = EventLoop::current();
            IoWaiter& waiter = connection.waiter();
            loop.setDeadline(waiter, closeDelay);
            do {
                if (!connection.dropInput())
                    break;
                co_await connection.readiness();
            } while (waiter.events != 0);
            loop.cancelDeadline(waiter);
            co_return;
        }
        case Next::close:
            co_return;
        }
    }
}

// ---- the listener ----

// TCP_NODELAY and keep-alive probes (15 s idle, every 15 s, 9 of them). Set on the listener,
// whose accepted sockets inherit them, so a new connection costs no setsockopt calls; best
// effort, as a connection whose options cannot be set is still served.
void setConnectionOptions(int fd) {
    int on = 1, idle = 15, interval = 15, probes = 9;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string delayText(std::chrono::milliseconds delay) {
    if (delay >= std::chrono::seconds(1))
        return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

void startConnection(Server::State& server, int fd, std::string peer) {
    EventLoop& target = *server.loops[server.nextLoop++ % server.loops.size()];
    if (&target == &EventLoop::current()) {
        serveConnection(fd, std::move(peer));
        return;
    }
    target.post([fd, peer = std::move(peer)]() mutable { serveConnection(fd, std::move(peer)); });
}

// Accepts connections and hands each to a loop, round robin: one per wake-up, the listener
// being level-triggered, so that connections already accepted get their turn in between.
// Running out of descriptors is waited out with a growing delay; any other failure ends serving.
DetachedTask acceptLoop(Server::State& server) {
    constexpr auto firstDelay = std::chrono::milliseconds(5);
    constexpr auto maxDelay = std::chrono::milliseconds(1000);
    IoWaiter waiter;
    EventLoop& loop = EventLoop::current();
    loop.watchListener(server.listenFd, waiter);
    std::chrono::milliseconds delay{0};
    for (;;) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int fd = accept4(server.listenFd, reinterpret_cast<sockaddr*>(&address), &size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            delay = std::chrono::milliseconds(0);
            startConnection(server, fd, peerAddressText(reinterpret_cast<sockaddr*>(&address)));
            co_await EventLoop::ready(waiter);
            continue;
        }
        int error = errno;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error == EAGAIN) {
            co_await EventLoop::ready(waiter);
            continue;
        }
        std::string text = sysErrorText("accept tcp " + server.listenerText, "accept4", error);
        if (error == EMFILE || error == ENFILE || error == ETIMEDOUT) {
            delay = delay.count() == 0 ? firstDelay : std::min(delay * 2, maxDelay);
            server.log("http: Accept error: " + text + "; retrying in " + delayText(delay));
            // The waiting connections keep the listener readable: unwatched, it cannot spin
            // the loop during the wait.
            loop.unwatch(server.listenFd);
            co_await EventLoop::sleepFor(delay);
            loop.watchListener(server.listenFd, waiter);
            continue;
        }
        server.failure = text;
        close(server.listenFd);
        server.listenFd = -1;
        for (auto& each : server.loops)
            each->stop();
        co_return;
    }
}

// ---- opening the listener ----

bool canOpen(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Whether an IPv6 socket with IPv6-only off can take IPv4 peers; probed once per process.
bool supportsMappedIPv4() {
    static const bool supported = [] {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0)
            return false;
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
    if (uname(&name) != 0)
        return false;
    int kernelMajor = 0, kernelMinor = 0;
    std::sscanf(name.release, "%d.%d", &kernelMajor, &kernelMinor);
    return kernelMajor < major || (kernelMajor == major && kernelMinor < minor);
}

// The listen backlog from the kernel's setting, read once per process.
int listenBacklog() {
    static const int backlog = [] {
        constexpr int fallback = 128;
        int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fallback;
        char text[64];
        ssize_t size = read(fd, text, sizeof text - 1);
        close(fd);
        if (size <= 0 || text[0] < '0' || text[0] > '9')
            return fallback;
        long value = 0;
        for (ssize_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + (text[i] - '0');
            if (value >= 16777215)
                return fallback;
        }
        if (value == 0)
            return fallback;
        if (value > 65535 && kernelIsOlderThan(4, 1))
            value = 65535;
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
    if (colon == std::string_view::npos)
        return false;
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
        if (!host.empty() && inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1)
            return false;
        out.size = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&out.address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (!host.empty() && inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1)
            return false;
        out.size = sizeof(sockaddr_in);
    }
    return true;
}

// Opens, binds and listens with one protocol; the descriptor, or the failing call.
int openListener(const ListenAddress& address, int protocol, SysCallFailure& failure) {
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
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("setsockopt");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) != 0)
        return fail("bind");
    if (::listen(fd, listenBacklog()) != 0)
        return fail("listen");
    setConnectionOptions(fd);
    return fd;
}

unsigned usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

} // namespace

// ---- the server ----

Server::Server(ServerSettings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
}

Server::~Server() {
    stop();
    for (auto& thread : state_->threads)
        if (thread.joinable())
            thread.join();
    if (state_->listenFd >= 0)
        close(state_->listenFd);
}

std::string Server::listen() {
    std::string prefix = "listen tcp " + state_->settings.listenAddress;
    ListenAddress address;
    if (!parseListenAddress(state_->settings.listenAddress, address))
        return sysErrorText(prefix, "bind", EINVAL);
    constexpr int multipathTcp = 262;
    SysCallFailure failure;
    // Multipath TCP where the kernel has it; any failure falls back to plain TCP silently.
    int fd = openListener(address, multipathTcp, failure);
    if (fd < 0)
        fd = openListener(address, IPPROTO_TCP, failure);
    if (fd < 0)
        return sysErrorText(prefix, failure.call, failure.error);
    state_->listenFd = fd;
    // The listener first, then as many loops as descriptors allow, up to the number asked for.
    unsigned count = state_->settings.loopCount ? state_->settings.loopCount : usableCpuCount();
    while (state_->loops.size() < count) {
        std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
        if (!loop)
            break;
        state_->loops.push_back(std::move(loop));
    }
    if (state_->loops.empty()) {
        close(fd);
        state_->listenFd = -1;
        return sysErrorText(prefix, failure.call, failure.error);
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    state_->listenerText = peerAddressText(reinterpret_cast<sockaddr*>(&bound));
    return {};
}

int Server::port() const {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return -1;
    if (bound.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

std::string Server::serve() {
    State& state = *state_;
    for (std::size_t i = 1; i < state.loops.size(); ++i)
        state.threads.emplace_back([&state, loop = state.loops[i].get()] {
            loopResources().server = &state;
            loop->run();
        });
    loopResources().server = &state;
    EventLoop& first = *state.loops.front();
    first.post([&state] { acceptLoop(state); });
    first.run();
    for (auto& loop : state.loops)
        loop->stop();
    for (auto& thread : state.threads)
        thread.join();
    state.threads.clear();
    return state.failure;
}

void Server::stop() {
    for (auto& loop : state_->loops)
        loop->stop();
}

} // namespace httpfront
