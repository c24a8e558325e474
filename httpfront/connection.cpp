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
    case ReadFailure::cutShort:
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
// gone (the socket failed or was reset), which ends the connection at once.
enum class Progress : std::uint8_t { done, wait, peerGone };

// What one receive found: bytes (done), nothing for now (wait), or the peer gone: closed its
// side (the end of input) or failed.
struct Received {
    Progress progress = Progress::done;
    bool peerHasClosed = false; // with peerGone: the peer closed, rather than the socket failed
    std::size_t size = 0;       // with done: the bytes read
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
        std::size_t wanted = std::min(std::min(room, limit), readSize);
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
    // the output's block goes back to the loop once everything has left. (An empty output holds
    // no block: the send that emptied it gave it back. Every receive asks first.)
    Progress send() {
        if (output_.isEmpty())
            return Progress::done;
        do {
            std::string_view bytes = output_.bytes();
            ssize_t n = sendSome(socket_.fd(), bytes.data(), bytes.size());
            if (n < 0)
                return errno == EAGAIN ? Progress::wait : Progress::peerGone;
            output_.consume(static_cast<std::size_t>(n));
        } while (!output_.isEmpty());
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
    // The descriptor and the four bytes of flag and turn sit in the buffers' tail padding
    // ([[no_unique_address]] lets them), so that the channel takes 72 bytes of the frame, not 80.
    [[no_unique_address]] ByteBuffer input_;
    Socket socket_;
    [[no_unique_address]] ByteBuffer output_;
    bool mayHaveMore_ = true;
    Turn turn_;
    ConnectionContext& context_;
    IoWaiter waiter_;
};

// The plan of a reply that is no completed reply (a failure reply, or none when the handler
// failed): the connection ends once the output has left.
constexpr ReplyPlan endsConnection{.keepsConnection = false};

// One connection: its channel, its peer's text and the exchange in progress, and the steps
// serveConnection takes with a request; each goes as far as it can without waiting and returns
// what it found. It is the coroutine's one parameter, so that the frame holds each of these once:
// kept small, the frame is what an idle connection costs. As a channel it is its own awaiter
// ('co_await connection'), which costs the frame nothing per wait.
class Connection : public Channel {
  public:
    Connection(Socket socket, std::string peer, ConnectionContext& context)
        : Channel(std::move(socket), context), peer_(std::move(peer)) {}
    Connection(Connection&&) = default;
    ~Connection() { giveExchangeBack(); }

    // Reads until a head is read (done) or cannot be (failed, with why), the socket is empty or
    // the turn is used (needMore), or the peer is gone before a request began (peerGone). The
    // exchange is taken from the loop once bytes of a head have come, and the head started then;
    // after a POST ('afterPost') leading line ends are skipped. Replies held back for batching
    // leave first.
    HeadRead readHead(bool afterPost) {
        if (!mayReadHead()) {
            endTurn();
            return {};
        }
        for (;;) {
            if (exchange_) {
                HeadRead head = exchange_->scanHead(input());
                if (head.status != HeadStatus::needMore) {
                    countHead();
                    return head;
                }
            }
            Received read = receive(exchange_ ? exchange_->headBytesLeft() : headBudget);
            if (read.progress == Progress::done) {
                if (!exchange_) {
                    exchange_ = context().exchanges.take();
                    exchange_->startHead(headBudget, afterPost);
                }
                exchange_->countHeadBytes(read.size);
                continue;
            }
            if (read.progress == Progress::wait) {
                // Nothing of a head yet: the exchange goes back to the loop until bytes come, and
                // so does the buffer (not when only the turn has ended).
                if (!hasUsedTurn()) {
                    settleInput();
                    if (input().isEmpty())
                        giveExchangeBack();
                }
                return {};
            }
            // Closed before a request began, or reset: the connection ends without a reply.
            if (!read.peerHasClosed || !exchange_ || !exchange_->hasBegun(input()))
                return {.status = HeadStatus::peerGone};
            // Closed within a head: it cannot be read.
            return {.status = HeadStatus::failed, .failure = ReadFailure::cutShort};
        }
    }

    // Puts the fixed reply to a head that could not be read, for 'failure', into the output.
    void queueFailureReply(ReadFailure failure) {
        output().append(context().blocks, failureReply(failure));
    }

    // Routes the request read as 'head' and runs its handler; returns what handling decided, or
    // nothing when the handler failed (logged; the connection closes without this reply).
    std::optional<Handled> handle(const HeadRead& head) {
        try {
            return exchange_->handle(context().routes, peer_, input(), head);
        } catch (...) {
            if (context().errorLog)
                context().errorLog(panicText(peer_));
            return std::nullopt;
        }
    }

    // Reads and drops the body as 'plan' says: where it stands once it has ended, the plan's
    // limit of it was dropped, it failed, or the peer's close cut it short; dropping while the
    // socket is empty or the turn is used.
    BodyState dropBody(BodyPlan plan) {
        constexpr std::size_t unlimited = SIZE_MAX;
        for (;;) {
            BodyState body = exchange_->dropBufferedBody(input(), plan);
            if (body != BodyState::dropping)
                return body;
            Received read = receive(unlimited);
            if (read.progress == Progress::wait)
                return body;
            if (read.progress == Progress::peerGone)
                return read.peerHasClosed ? BodyState::cutShort : BodyState::failed;
        }
    }

    // Completes the reply to 'request' into the output, its body standing at 'body'; returns
    // the reply's plan.
    ReplyPlan completeReply(const Handled& request, BodyState body) {
        return exchange_->completeReply(output(), context().blocks, request, body);
    }

    // Sends what the output holds, unless the reply may wait there for the next pipelined
    // request's: a completed reply planned as 'reply' that keeps the connection, of a request
    // whose body is out of the way ('dropsBody': none is dropped, before or after the reply).
    Progress sendReplies(const ReplyPlan& reply, bool dropsBody) {
        bool holds = holdsForBatch({.hasNextRequest = !input().isEmpty(),
                                    .keepsConnection = reply.keepsConnection,
                                    .dropsBody = dropsBody,
                                    .outputSize = output().bytes().size()});
        return holds ? Progress::done : send();
    }

    // How the connection goes on once the reply planned as 'reply' has left: from what reading
    // the 'head' found, the request 'handled' (none after a failure reply or a failed handler),
    // where its body stands, and what the peer sent that is unread.
    Ending ending(const HeadRead& head, const std::optional<Handled>& handled, BodyState body,
                  const ReplyPlan& reply) const {
        return endConnection(
            {.keepsConnection = reply.keepsConnection,
             .peerHasClosed = head.failure == ReadFailure::cutShort || body == BodyState::cutShort,
             .requestWasLast = handled && isLastRequest(handled->request, body),
             .hasUnreadBytes = !input().isEmpty()});
    }

    // Gets ready to read the next head of a connection that is kept; 'afterPost' as for
    // readHead. With no byte of it buffered, the exchange goes back to the loop at once: the
    // next head takes one again when its bytes come.
    void startNextRequest(bool afterPost) {
        settleInput();
        if (input().isEmpty())
            giveExchangeBack();
        else
            exchange_->startHead(headBudget, afterPost);
    }

  private:
    void giveExchangeBack() {
        if (exchange_)
            exchange_->releaseLargeReply();
        context().exchanges.give(std::move(exchange_));
    }

    std::string peer_;
    std::unique_ptr<Exchange> exchange_; // while a request is in progress
};

// Serves one connection, one request after another, until it ends; every wait is for this
// socket or, while lingering, a timer. The frame owns the connection, so nothing depends on the
// caller's locals. Each step returns what it decided, and the steps after it take that value:
// how far reading the head got, what handling the request decided, where its body stands, the
// reply's plan, and how far sending got.
DetachedTask serveConnection(Connection connection) {
    if (!connection.watchSocket())
        co_return;
    bool afterPost = false; // the last request handled was a POST
    for (;;) {
        HeadRead head;
        while ((head = connection.readHead(afterPost)).status == HeadStatus::needMore)
            co_await connection;
        if (head.status == HeadStatus::peerGone)
            co_return;
        std::optional<Handled> handled; // none after a failure reply or a failed handler
        if (head.status == HeadStatus::failed)
            connection.queueFailureReply(head.failure);
        else
            handled = connection.handle(head);
        BodyState body = handled ? handled->body() : BodyState::absent;
        if (handled && dropsBeforeReply(handled->plan))
            while ((body = connection.dropBody(handled->plan)) == BodyState::dropping)
                co_await connection;
        ReplyPlan reply = handled ? connection.completeReply(*handled, body) : endsConnection;
        Progress sent;
        while ((sent = connection.sendReplies(reply, handled && handled->plan != BodyPlan::none)) ==
               Progress::wait)
            co_await connection;
        if (sent == Progress::peerGone)
            co_return;
        if (handled && handled->plan == BodyPlan::dropAfterReply)
            while ((body = connection.dropBody(handled->plan)) == BodyState::dropping)
                co_await connection;
        switch (connection.ending(head, handled, body, reply)) {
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
