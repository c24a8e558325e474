// connection: one accepted connection, from its first byte to its close: reading heads through
// its buffer, the fixed failure replies, handing requests to routing, carrying out routing's
// plans for the body, the reply and the ending, and sending. Decides nothing about the
// connection itself.
#include "httpfront/connection.hpp"

#include "httpfront/eventloop.hpp"
#include "httpfront/pools.hpp"
#include "httpfront/task.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <execinfo.h>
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

// Replies to pipelined requests collect in the output up to this size before they are sent.
constexpr std::size_t batchedOutputLimit = 16384;
// What one connection does in one turn of its loop before the others that are ready get theirs:
// reads of at most readSizePerTurn bytes each (64 KiB in all), and heads read (twice the 16 the
// benchmark's pipelining client sends per write, so that such a batch takes one turn).
constexpr std::uint8_t readsPerTurn = 16;
constexpr std::size_t readSizePerTurn = 4096;
constexpr std::uint8_t headsPerTurn = 32;
// How long a closing connection drops what its peer still sends before it closes.
constexpr auto lingerDelay = std::chrono::milliseconds(500);

// How far a step of the connection got: it finished, it must wait for the socket, or the peer is
// gone (closed before a request began, or the socket failed), which ends the connection at once.
enum class Step : std::uint8_t { done, wait, peerGone };

// The connection's output as completion's byte sink.
class OutputSink final : public ByteSink {
  public:
    OutputSink(ByteBuffer& output, BlockPool& blocks) : output_(output), blocks_(blocks) {}
    char* reserve(std::size_t size) override { return output_.space(blocks_, size).first; }
    void commit(std::size_t size) override { output_.commit(size); }

  private:
    ByteBuffer& output_;
    BlockPool& blocks_;
};

// One connection's socket, peer text, buffers and request in progress, and the steps
// serveConnection takes with them; each step goes as far as it can without waiting. It is the
// coroutine's one parameter, so that the frame holds each of these once: kept small, the frame is
// what an idle connection costs.
class Connection {
  public:
    Connection(Socket socket, std::string peer, ConnectionContext& context)
        : socket_(std::move(socket)), peer_(std::move(peer)), context_(context) {}
    // Moved into the coroutine's frame before its socket is watched.
    Connection(Connection&& other) noexcept
        : socket_(std::move(other.socket_)), peer_(std::move(other.peer_)),
          context_(other.context_), input_(std::move(other.input_)),
          output_(std::move(other.output_)), request_(std::move(other.request_)) {}
    ~Connection() {
        context_.pools.giveRequest(std::move(request_));
        input_.release(context_.pools.blocks);
        output_.release(context_.pools.blocks);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Registers the socket with the loop, once the connection is where it stays. False when it
    // cannot be: nothing would wake the connection, so it ends.
    bool watchSocket() { return EventLoop::current().watch(socket_.fd(), waiter_); }

    // Awaiter: waits until the socket reports readiness, or, when the connection has used its
    // turn, until the loop has served the others that are ready. Afterwards the socket may have
    // bytes again, and a new turn begins.
    struct SocketReadiness {
        Connection& connection;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> handle) noexcept {
            if (connection.hasUsedTurn_)
                return EventLoop::current().resumeLater(handle);
            connection.waiter_.handle = handle;
            return true;
        }
        void await_resume() const noexcept {
            connection.mayHaveMore_ = true;
            connection.hasUsedTurn_ = false;
            connection.turnReads_ = connection.turnHeads_ = 0;
        }
    };
    SocketReadiness readiness() { return {*this}; }

    // ---- the head ----

    // Reads until a head is complete or cannot be read (done; headHasFailed() tells), the socket
    // is empty or the turn is used (wait), or the peer is gone. Replies held back for batching
    // leave first.
    Step readHead() {
        if (turnHeads_ >= headsPerTurn)
            return endTurn();
        if (!request_) {
            request_ = context_.pools.takeRequest();
            request_->startHead(headBudget, lastWasPost_);
        }
        RequestState& request = *request_;
        for (;;) {
            HeadScanner::Step step = request.scanner.scan(input_.data(), input_.bytes().size());
            if (step.status == HeadScanner::Status::failed) {
                noteUnreadableHead(ReadFailure::badRequest);
                return Step::done;
            }
            if (step.status == HeadScanner::Status::complete) {
                ++turnHeads_;
                takeHead(step);
                return Step::done;
            }
            if (request.headBudgetLeft == 0) {
                noteUnreadableHead(ReadFailure::headTooLarge);
                return Step::done;
            }
            std::size_t budget = request.headBudgetLeft;
            Step read = receive(budget);
            request.headBudgetLeft = static_cast<std::uint32_t>(budget);
            if (read == Step::done)
                continue;
            if (read == Step::wait) {
                // Nothing of a head yet: the request's state goes back to the loop until bytes
                // come, and so does the buffer (not when only the turn has ended).
                if (!hasUsedTurn_) {
                    input_.settle(context_.pools.blocks);
                    if (input_.isEmpty())
                        context_.pools.giveRequest(std::move(request_));
                }
                return Step::wait;
            }
            if (peerHasClosed_ && request.scanner.hasRequestBytes(input_.bytes().size())) {
                noteUnreadableHead(ReadFailure::badRequest);
                return Step::done;
            }
            return Step::peerGone; // closed before a request began, or reset: no reply
        }
    }

    bool headHasFailed() const { return request_->failure != ReadFailure::none; }

    // Puts the fixed reply to the head that could not be read into the output.
    void queueFailureReply() {
        output_.append(context_.pools.blocks, failureReply(request_->failure));
    }

    // ---- handling ----

    // Routes the request and runs its handler; false when the handler failed (logged; the
    // connection closes without this reply). Plans what happens to the body.
    bool handle() {
        RequestState& request = *request_;
        RequestView& view = request.view;
        view.peerAddress = peer_;
        lastWasPost_ = view.method == "POST";
        request.skipper = BodySkipper(view.contentLength, view.isChunked);
        request.body = view.hasBody() ? BodyState::unread : BodyState::absent;
        bool isHandled = true;
        try {
            request.facts = routeRequest(context_.routes, view, request.writer);
            if (request.facts.hasBody)
                request.bodyPlan =
                    planBody(request.facts, responseFacts(request.writer, request.facts));
        } catch (...) {
            if (context_.errorLog)
                context_.errorLog(panicText(peer_));
            isHandled = false;
        }
        // The view is not used past this point: its bytes are consumed and later steps wait.
        input_.consume(request.headEnd);
        return isHandled;
    }

    BodyDrop bodyDrop() const { return request_->bodyPlan.when; }

    // Reads and drops body bytes until the body ends, the plan's limit of them were dropped,
    // or it fails (done; the body's state says which), or until the socket is empty or the
    // turn is used (wait).
    Step dropBody() {
        RequestState& request = *request_;
        for (;;) {
            BodySkipper::Step step = request.skipper.skip(input_.bytes(), request.bodyPlan.limit);
            input_.consume(step.consumed);
            switch (step.status) {
            case BodySkipper::Status::ended:
                request.body = BodyState::ended;
                return Step::done;
            case BodySkipper::Status::limitReached:
                request.body = BodyState::overLimit;
                return Step::done;
            case BodySkipper::Status::failed:
                request.body = BodyState::failed;
                return Step::done;
            case BodySkipper::Status::needMore:
                break;
            }
            std::size_t unlimited = SIZE_MAX;
            Step read = receive(unlimited);
            if (read == Step::done)
                continue;
            if (read == Step::wait)
                return Step::wait;
            request.body = BodyState::failed;
            return Step::done;
        }
    }

    // Completes the reply into the output as routing plans it.
    void completeReply() {
        RequestState& request = *request_;
        OutputSink sink(output_, context_.pools.blocks);
        ReplyPlan plan = completeResponse(request.writer, request.facts, request.body, sink);
        request.isReplied = true;
        request.keepsConnection = plan.keepsConnection;
    }

    // Sends what the output holds, unless the reply may wait there while the next pipelined
    // request is already buffered, so that the replies leave together (up to a limit); they
    // all leave before the socket is read again.
    Step sendReplies() {
        const RequestState& request = *request_;
        bool holdsForBatch = !input_.isEmpty() && request.keepsConnection &&
                             request.bodyPlan.when == BodyDrop::none &&
                             output_.bytes().size() < batchedOutputLimit;
        return holdsForBatch ? Step::done : sendOutput();
    }

    // ---- the end of a request ----

    // How the connection goes on once the reply has left: from the reply's plan (there is none
    // after a failure reply or a failed handler), what the peer said, and what it sent that is
    // still unread.
    Ending ending() const {
        const RequestState& request = *request_;
        return endConnection(
            {.keepsConnection = request.keepsConnection, // only a completed reply sets it
             .peerHasClosed = peerHasClosed_,
             .requestWasLast = request.isReplied && isLastRequest(request.facts, request.body),
             .hasUnreadBytes = !input_.isEmpty()});
    }

    // Gets ready to read the next head of a connection that is kept.
    void startNextRequest() {
        input_.settle(context_.pools.blocks);
        request_->startHead(headBudget, lastWasPost_);
    }

    // ---- lingering ----

    // The sending side is shut down, so the peer sees the end of our replies, and what it
    // still sends is dropped until it closes or the delay has passed.
    void startLingering() {
        shutdown(socket_.fd(), SHUT_WR);
        EventLoop::current().setDeadline(waiter_, lingerDelay);
    }
    // True once the delay has passed.
    bool lingerHasEnded() const { return waiter_.isPastDeadline; }
    void stopLingering() { EventLoop::current().cancelDeadline(waiter_); }

    // While lingering: reads and drops what the peer has sent, for the rest of the turn. True
    // while the peer may send more; false once it has closed or the socket failed.
    bool dropInput() {
        while (turnReads_ < readsPerTurn) {
            input_.consume(input_.bytes().size());
            auto [space, room] = input_.space(context_.pools.blocks);
            ssize_t n = receiveSome(socket_.fd(), space, room);
            if (n <= 0)
                return n < 0 && errno == EAGAIN;
            ++turnReads_;
        }
        hasUsedTurn_ = true;
        return true;
    }

  private:
    // Sends the output. Head and body of a reply leave in one send unless the socket is full;
    // the output's block goes back to the loop once everything has left.
    Step sendOutput() {
        while (!output_.isEmpty()) {
            std::string_view bytes = output_.bytes();
            ssize_t n = sendSome(socket_.fd(), bytes.data(), bytes.size());
            if (n >= 0)
                output_.consume(static_cast<std::size_t>(n));
            else
                return errno == EAGAIN ? Step::wait : Step::peerGone;
        }
        output_.settle(context_.pools.blocks);
        return Step::done;
    }

    // The head cannot be read, for 'why': its fixed reply comes next.
    void noteUnreadableHead(ReadFailure why) {
        request_->failure = why;
        request_->body = BodyState::absent;
    }

    // Builds the view of the head the scanner found complete, or notes why it cannot be read.
    void takeHead(const HeadScanner::Step& step) {
        RequestState& request = *request_;
        ReadFailure failure =
            request.scanner.buildView(input_.data(), request.view, request.scratch);
        if (failure != ReadFailure::none) {
            input_.consume(step.headEnd);
            noteUnreadableHead(failure);
            return;
        }
        request.headEnd = static_cast<std::uint32_t>(step.headEnd);
    }

    // Ends the connection's turn: it waits for a later one. Replies held back for batching stay
    // held, so that they still leave together.
    Step endTurn() {
        hasUsedTurn_ = true;
        return Step::wait;
    }

    // One recv of at most 'limit' bytes (which it reduces by what it read), after sending any
    // replies held back for batching. Skipped while the last read drained the socket: new bytes
    // or a hang-up raise a new wake-up. The end of input counts as the peer gone, and is noted.
    Step receive(std::size_t& limit) {
        if (Step sent = sendOutput(); sent != Step::done)
            return sent;
        if (turnReads_ >= readsPerTurn)
            return endTurn();
        if (!mayHaveMore_)
            return Step::wait;
        auto [space, room] = input_.space(context_.pools.blocks);
        std::size_t wanted = std::min({room, limit, readSizePerTurn});
        ssize_t n = receiveSome(socket_.fd(), space, wanted);
        if (n > 0) {
            ++turnReads_;
            input_.commit(static_cast<std::size_t>(n));
            limit -= static_cast<std::size_t>(n);
            mayHaveMore_ = static_cast<std::size_t>(n) == wanted || waiter_.sawHangup();
            return Step::done;
        }
        if (n < 0 && errno == EAGAIN) {
            mayHaveMore_ = false;
            return Step::wait;
        }
        peerHasClosed_ = n == 0;
        return Step::peerGone;
    }

    Socket socket_;
    // One byte of flags and two counters, beside the descriptor in the frame.
    bool lastWasPost_ : 1 = false;
    bool mayHaveMore_ : 1 = true;
    bool peerHasClosed_ : 1 = false;
    bool hasUsedTurn_ : 1 = false;
    std::uint8_t turnReads_ = 0; // reads with data since the turn began
    std::uint8_t turnHeads_ = 0; // heads read since the turn began
    std::string peer_;
    ConnectionContext& context_;
    IoWaiter waiter_;
    ByteBuffer input_;
    ByteBuffer output_;
    std::unique_ptr<RequestState> request_; // while a request is in progress
};

// Serves one connection, one request after another, until it ends; every wait is for this
// socket or, while lingering, a timer. The frame owns the connection, so nothing depends on the
// caller's locals.
DetachedTask serveConnection(Connection connection) {
    if (!connection.watchSocket())
        co_return;
    for (;;) {
        Step step;
        while ((step = connection.readHead()) == Step::wait)
            co_await connection.readiness();
        if (step == Step::peerGone)
            co_return;
        if (connection.headHasFailed()) {
            connection.queueFailureReply();
        } else if (connection.handle()) {
            if (connection.bodyDrop() == BodyDrop::beforeReply)
                while (connection.dropBody() == Step::wait)
                    co_await connection.readiness();
            connection.completeReply();
        }
        while ((step = connection.sendReplies()) == Step::wait)
            co_await connection.readiness();
        if (step == Step::peerGone)
            co_return;
        if (connection.bodyDrop() == BodyDrop::afterReply)
            while (connection.dropBody() == Step::wait)
                co_await connection.readiness();
        Ending ending = connection.ending();
        if (ending == Ending::keepReading) {
            connection.startNextRequest();
            continue;
        }
        if (ending == Ending::linger) {
            connection.startLingering();
            while (connection.dropInput()) {
                co_await connection.readiness();
                if (connection.lingerHasEnded())
                    break;
            }
            connection.stopLingering();
        }
        co_return;
    }
}

} // namespace

void startConnection(Socket socket, std::string peer, ConnectionContext& context) {
    serveConnection(Connection(std::move(socket), std::move(peer), context));
}

} // namespace httpfront
