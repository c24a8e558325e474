// connection: one accepted connection, from its first byte to its close: its channel (the
// socket, its buffers, its turn), reading heads, the fixed failure replies, handing requests to
// routing, carrying out routing's plans for the body, the reply and the ending, and sending.
// Decides nothing about the connection itself: each step returns what it found.
#include "httpfront/connection.hpp"

#include "httpfront/eventloop.hpp"
#include "httpfront/pacing.hpp"
#include "httpfront/task.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <execinfo.h>
#include <optional>
#include <sys/socket.h>

namespace httpfront {

namespace {

// ---- failure replies ----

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

// The exact reply to a request that could not be read.
std::string_view failureReply(ReadFailure failure) {
    switch (failure) {
    case ReadFailure::headTooLarge:
        return headTooLargeReply;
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
    case ReadFailure::none:
    case ReadFailure::badRequest:
        break;
    }
    return badRequestReply;
}

// ---- a handler that failed ----

constexpr std::size_t maxTraceSize = 65536;

// The error-log text for the exception being handled: peer, what failed, the stack.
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

// ---- the connection ----

// How long a closing connection drops what its peer still sends before it closes.
constexpr auto lingerDelay = std::chrono::milliseconds(500);

// How far a step of the connection got: it finished, it must wait for the socket, or the peer is
// gone (closed before a request began, or the socket failed), which ends the connection at once.
enum class Progress : std::uint8_t { done, wait, peerGone };

// What one receive found: bytes (done), nothing for now (wait), or the peer gone: closed its
// side (the end of input) or failed.
struct Received {
    Progress progress = Progress::done;
    bool peerHasClosed = false; // with peerGone: the peer closed, rather than the socket failed
    std::size_t size = 0;       // with done: the bytes read
};

// What reading a head found: how far it got and, once done, why the head cannot be read (none
// when it can) and whether the peer's close cut it short.
struct HeadRead {
    Progress progress = Progress::done;
    ReadFailure failure = ReadFailure::none;
    bool peerHasClosed = false;
};

// The socket side of a connection: the socket, its buffers and its turn on the loop. Reads into
// the input, sends the output, lingers, and waits for the socket or a later turn; it knows
// nothing of requests.
class Channel {
  public:
    Channel(Socket socket, ConnectionContext& context)
        : socket_(std::move(socket)), context_(context) {}
    Channel(Channel&&) = default; // into the frame, before its socket is watched
    ~Channel() {
        input_.release(context_.blocks);
        output_.release(context_.blocks);
    }

    // Registers the socket with the loop, once the channel is where it stays. False when it
    // cannot be: nothing would wake the connection, so it ends.
    bool watchSocket() { return EventLoop::current().watch(socket_.fd(), waiter_); }

    // The awaiter's three calls: waits until the socket reports readiness, or, when the turn is
    // used, until the loop has served the others that are ready. Then a new turn begins, in
    // which the socket may have bytes again.
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) noexcept {
        if (turn_.isUsed())
            return EventLoop::current().resumeLater(handle);
        waiter_.handle = handle;
        return true;
    }
    void await_resume() noexcept {
        mayHaveMore_ = true;
        turn_.begin();
    }

    // One recv of at most 'limit' bytes into the input, after sending any replies held back for
    // batching. Skipped while the last read drained the socket: new bytes or a hang-up raise a
    // new wake-up.
    Received receive(std::size_t limit) {
        if (Progress sent = send(); sent != Progress::done)
            return {.progress = sent};
        if (!turn_.mayRead())
            return {.progress = endTurn()};
        if (!mayHaveMore_)
            return {.progress = Progress::wait};
        auto [space, room] = input_.space(context_.blocks);
        std::size_t wanted = std::min({room, limit, readSize});
        ssize_t n = receiveSome(socket_.fd(), space, wanted);
        if (n > 0) {
            std::size_t size = static_cast<std::size_t>(n);
            turn_.countRead();
            input_.commit(size);
            mayHaveMore_ = size == wanted || waiter_.sawHangup();
            return {.size = size};
        }
        if (n < 0 && errno == EAGAIN) {
            mayHaveMore_ = false;
            return {.progress = Progress::wait};
        }
        return {.progress = Progress::peerGone, .peerHasClosed = n == 0};
    }

    // Sends the output. Head and body of a reply leave in one send unless the socket is full;
    // the output's block goes back to the loop once everything has left.
    Progress send() {
        while (!output_.isEmpty()) {
            std::string_view bytes = output_.bytes();
            ssize_t n = sendSome(socket_.fd(), bytes.data(), bytes.size());
            if (n < 0)
                return errno == EAGAIN ? Progress::wait : Progress::peerGone;
            output_.consume(static_cast<std::size_t>(n));
        }
        output_.settle(context_.blocks);
        return Progress::done;
    }

    // The turn: whether another head may be read in it, counting one, and ending it (the
    // channel then waits for a later turn; replies held back for batching stay held, so that
    // they still leave together).
    bool mayReadHead() const { return turn_.mayReadHead(); }
    void countHead() { turn_.countHead(); }
    Progress endTurn() {
        turn_.end();
        return Progress::wait;
    }
    bool hasUsedTurn() const { return turn_.isUsed(); }

    // The bytes read and not yet consumed, and those gathered to be sent.
    ByteBuffer& input() { return input_; }
    const ByteBuffer& input() const { return input_; }
    ByteBuffer& output() { return output_; }
    // Gives the input's storage back to the loop while it holds nothing.
    void settleInput() { input_.settle(context_.blocks); }
    // What the connections of the channel's loop share; the channel keeps the one reference.
    ConnectionContext& context() const { return context_; }

    // The sending side is shut down, so the peer sees the end of our replies, and what it
    // still sends is dropped until it closes or the delay has passed.
    void startLingering() {
        shutdown(socket_.fd(), SHUT_WR);
        EventLoop::current().setDeadline(waiter_, lingerDelay);
    }
    // True once the delay has passed.
    bool lingerHasEnded() const { return waiter_.isPastDeadline; }
    void stopLingering() { EventLoop::current().cancelDeadline(waiter_); }
    // While lingering: reads and drops what the peer has sent, for the rest of the turn. Wait
    // while the peer may send more; peerGone once it has closed or the socket failed.
    Progress dropInput() {
        for (; turn_.mayRead(); turn_.countRead()) {
            input_.consume(input_.bytes().size());
            auto [space, room] = input_.space(context_.blocks);
            ssize_t n = receiveSome(socket_.fd(), space, room);
            if (n <= 0)
                return n < 0 && errno == EAGAIN ? Progress::wait : Progress::peerGone;
        }
        turn_.end();
        return Progress::wait;
    }

  private:
    Socket socket_;
    // A byte of flag and the turn's three, beside the descriptor in the frame.
    bool mayHaveMore_ = true;
    Turn turn_;
    ConnectionContext& context_;
    IoWaiter waiter_;
    ByteBuffer input_;
    ByteBuffer output_;
};

// One connection: its channel, its peer's text and the exchange in progress, and the steps
// serveConnection takes with a request; each goes as far as it can without waiting and returns
// what it found. It is the coroutine's one parameter, so that the frame holds each of these once:
// kept small, the frame is what an idle connection costs.
class Connection {
  public:
    Connection(Socket socket, std::string peer, ConnectionContext& context)
        : channel_(std::move(socket), context), peer_(std::move(peer)) {}
    Connection(Connection&&) = default;
    ~Connection() { giveExchangeBack(); }

    bool watchSocket() { return channel_.watchSocket(); }

    // Awaited as 'co_await connection': the channel's wait. Being its own awaiter, the
    // connection costs its frame nothing per wait.
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) noexcept {
        return channel_.await_suspend(handle);
    }
    void await_resume() noexcept { channel_.await_resume(); }

    // Reads until a head is complete or cannot be read (done, with the failure), the socket is
    // empty or the turn is used (wait), or the peer is gone. After a POST ('afterPost') leading
    // line ends are skipped. Replies held back for batching leave first.
    HeadRead readHead(bool afterPost) {
        if (!channel_.mayReadHead())
            return {.progress = channel_.endTurn()};
        if (!exchange_) {
            exchange_ = context().exchanges.take();
            exchange_->startHead(headBudget, afterPost);
        }
        for (;;) {
            HeadScan scan = exchange_->scanHead(channel_.input());
            if (scan.isComplete) {
                channel_.countHead();
                return {.failure = scan.failure};
            }
            Received read = channel_.receive(exchange_->headBytesLeft());
            exchange_->countHeadBytes(read.size);
            if (read.progress == Progress::wait) {
                // Nothing of a head yet: the exchange goes back to the loop until bytes come, and
                // so does the buffer (not when only the turn has ended).
                if (!channel_.hasUsedTurn()) {
                    channel_.settleInput();
                    if (channel_.input().isEmpty())
                        giveExchangeBack();
                }
                return {.progress = Progress::wait};
            }
            if (read.progress == Progress::peerGone) {
                // Closed before a request began, or reset: the connection ends without a reply.
                if (!read.peerHasClosed || !exchange_->hasBegun(channel_.input()))
                    return {.progress = Progress::peerGone};
                // Closed within a head: it cannot be read.
                return {.failure = ReadFailure::badRequest, .peerHasClosed = true};
            }
        }
    }

    // Puts the fixed reply to a head that could not be read, for 'failure', into the output.
    void queueFailureReply(ReadFailure failure) {
        channel_.output().append(context().blocks, failureReply(failure));
    }

    // Routes the request and runs its handler; returns what the later steps need, or nothing
    // when the handler failed (logged; the connection closes without this reply).
    std::optional<Handled> handle() {
        try {
            return exchange_->handle(context().routes, peer_, channel_.input());
        } catch (...) {
            if (context().errorLog)
                context().errorLog(panicText(peer_));
            return std::nullopt;
        }
    }

    // Reads and drops the body of 'request' until it ends, the plan's limit of it was dropped,
    // or it fails (done: 'request' then says where its body stands, and whether the peer's
    // close cut it short), or until the socket is empty or the turn is used (wait).
    Progress dropBody(Handled& request) {
        constexpr std::size_t unlimited = SIZE_MAX;
        for (;;) {
            std::optional<BodyState> body = exchange_->dropBody(channel_.input());
            if (body) {
                request.body = *body;
                return Progress::done;
            }
            Received read = channel_.receive(unlimited);
            if (read.progress == Progress::wait)
                return Progress::wait;
            if (read.progress == Progress::peerGone) {
                request.body = BodyState::failed;
                request.peerHasClosed = read.peerHasClosed;
                return Progress::done;
            }
        }
    }

    // Completes the reply into the output, the body standing at 'body'; returns its plan.
    ReplyPlan completeReply(BodyState body) {
        return exchange_->completeReply(channel_.output(), context().blocks, body);
    }

    // Sends what the output holds, unless the reply may wait there for the next pipelined
    // request's: the completed reply of a request 'handled' whose body is out of the way.
    Progress sendReplies(const std::optional<Handled>& handled) {
        bool holds = holdsForBatch({.hasNextRequest = !channel_.input().isEmpty(),
                                    .keepsConnection = handled && handled->keepsConnection,
                                    .dropsBody = handled && handled->drop != BodyDrop::none,
                                    .outputSize = channel_.output().bytes().size()});
        return holds ? Progress::done : channel_.send();
    }

    // How the connection goes on once the reply has left: from what reading the 'head' found,
    // the request 'handled' (none after a failure reply or a failed handler), and what the peer
    // sent that is unread.
    Ending ending(const HeadRead& head, const std::optional<Handled>& handled) const {
        return endConnection(
            {.keepsConnection = handled && handled->keepsConnection,
             .peerHasClosed = head.peerHasClosed || (handled && handled->peerHasClosed),
             .requestWasLast = handled && exchange_->isLast(handled->body),
             .hasUnreadBytes = !channel_.input().isEmpty()});
    }

    // Gets ready to read the next head of a connection that is kept; 'afterPost' as for
    // readHead.
    void startNextRequest(bool afterPost) {
        channel_.settleInput();
        exchange_->startHead(headBudget, afterPost);
    }

    // Lingering, as the channel does it.
    void startLingering() { channel_.startLingering(); }
    bool lingerHasEnded() const { return channel_.lingerHasEnded(); }
    void stopLingering() { channel_.stopLingering(); }
    Progress dropInput() { return channel_.dropInput(); }

  private:
    ConnectionContext& context() const { return channel_.context(); }

    void giveExchangeBack() {
        if (exchange_)
            exchange_->forgetReply();
        context().exchanges.give(std::move(exchange_));
    }

    Channel channel_;
    std::string peer_;
    std::unique_ptr<Exchange> exchange_; // while a request is in progress
};

// Serves one connection, one request after another, until it ends; every wait is for this
// socket or, while lingering, a timer. The frame owns the connection, so nothing depends on the
// caller's locals. What each step found is a value handed to the steps that need it: what
// reading the head found, and the request handled, its body and its reply's plan.
DetachedTask serveConnection(Connection connection) {
    if (!connection.watchSocket())
        co_return;
    bool afterPost = false; // the last request handled was a POST
    for (;;) {
        HeadRead head;
        for (;;) {
            head = connection.readHead(afterPost);
            if (head.progress != Progress::wait)
                break;
            co_await connection;
        }
        if (head.progress == Progress::peerGone)
            co_return;
        std::optional<Handled> handled; // none after a failure reply or a failed handler
        if (head.failure != ReadFailure::none)
            connection.queueFailureReply(head.failure);
        else
            handled = connection.handle();
        if (handled && handled->drop == BodyDrop::beforeReply)
            while (connection.dropBody(*handled) == Progress::wait)
                co_await connection;
        if (handled)
            handled->keepsConnection = connection.completeReply(handled->body).keepsConnection;
        Progress sent;
        for (;;) {
            sent = connection.sendReplies(handled);
            if (sent != Progress::wait)
                break;
            co_await connection;
        }
        if (sent == Progress::peerGone)
            co_return;
        if (handled && handled->drop == BodyDrop::afterReply)
            while (connection.dropBody(*handled) == Progress::wait)
                co_await connection;
        switch (connection.ending(head, handled)) {
        case Ending::keepReading:
            afterPost = handled->wasPost;
            connection.startNextRequest(afterPost);
            continue;
        case Ending::close:
            co_return;
        case Ending::linger:
            break;
        }
        connection.startLingering();
        while (connection.dropInput() == Progress::wait) {
            co_await connection;
            if (connection.lingerHasEnded())
                break;
        }
        connection.stopLingering();
        co_return;
    }
}

} // namespace

void startConnection(Socket socket, std::string peer, ConnectionContext& context) {
    serveConnection(Connection(std::move(socket), std::move(peer), context));
}

} // namespace httpfront
