// connection: one accepted connection, from its first byte to its close: reading heads through
// its buffer, the fixed failure replies, handing requests to routing, executing routing's
// decision about the body and the connection, and sending. Decides nothing about the connection
// itself.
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

// What the connection's coroutine does next.
enum class Next : std::uint8_t { waitForSocket, lingerThenClose, close };

// Replies to pipelined requests collect in the output up to this size before they are sent.
constexpr std::size_t batchedOutputLimit = 16384;
// How long a closing connection drops what its peer still sends before it closes.
constexpr auto lingerDelay = std::chrono::milliseconds(500);

// One connection: reads, handles and answers requests one after another. run() goes as far as
// it can without waiting and says what to wait for; the coroutine below does the waiting. Kept
// small: with the coroutine's frame it is what an idle connection costs.
class Connection {
  public:
    Connection(int fd, const std::string& peer, ConnectionContext& context)
        : fd_(fd), peer_(peer), context_(context) {
        EventLoop::current().watch(fd, waiter_);
    }
    ~Connection() {
        context_.pools.giveRequest(std::move(request_));
        input_.release(context_.pools.blocks);
        output_.release(context_.pools.blocks);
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

    // Lingering: the sending side is shut down, so the peer sees the end of our replies, and
    // what it still sends is dropped until it closes or the delay has passed.
    void startLingering() {
        shutdown(fd_, SHUT_WR);
        EventLoop::current().setDeadline(waiter_, lingerDelay);
    }
    // True when the delay woke the connection rather than the socket.
    bool lingerHasEnded() const { return waiter_.events == 0; }
    void stopLingering() { EventLoop::current().cancelDeadline(waiter_); }

    // While lingering: reads and drops what the peer has sent. True while the peer may send
    // more; false once it has closed or the socket failed.
    bool dropInput() {
        for (;;) {
            input_.consume(input_.bytes().size());
            auto [space, room] = input_.space(context_.pools.blocks);
            ssize_t n = recv(fd_, space, room, 0);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            return n < 0 && errno == EAGAIN;
        }
    }

    // Reads, handles and answers requests until it must wait or the connection ends.
    Next run() {
        for (;;) {
            switch (state_) {
            case State::readingHead: {
                Progress progress = readHead();
                if (progress != Progress::done)
                    return waitOrClose(progress);
                if (request_->failure != ReadFailure::none) {
                    output_.append(context_.pools.blocks, failureReply(request_->failure));
                    state_ = State::sendingFailure;
                } else {
                    state_ = handle() ? State::committing : State::sendingAfterHandlerFailure;
                }
                break;
            }
            case State::committing:
                // A response the handler left open may still change before its commit.
                if (!request_->writer.isCommitted()) {
                    request_->decision = decide();
                    if (request_->decision.drop == BodyDrop::beforeCommit) {
                        state_ = State::droppingBody;
                        break;
                    }
                    if (request_->decision.writerSaysClose)
                        request_->writer.setHeader("Connection", "close");
                }
                request_->writer.finish();
                state_ = State::completing;
                break;
            case State::completing:
                request_->decision = decide();
                if (request_->decision.drop == BodyDrop::beforeHead) {
                    state_ = State::droppingBody;
                    break;
                }
                completeResponse(request_->writer, request_->facts, request_->decision, output_,
                                 context_.pools.blocks);
                state_ = mayBatch() ? State::ending : State::sending;
                break;
            case State::droppingBody: {
                if (dropBody(request_->decision.dropLimit) == Progress::wait)
                    return Next::waitForSocket;
                BodyDrop drop = request_->decision.drop;
                state_ = drop == BodyDrop::beforeCommit ? State::committing
                         : drop == BodyDrop::beforeHead ? State::completing
                                                        : State::afterReply;
                break;
            }
            case State::sending: {
                Progress progress = flushOutput();
                if (progress != Progress::done)
                    return waitOrClose(progress);
                state_ = request_->decision.drop == BodyDrop::afterReply ? State::droppingBody
                                                                         : State::ending;
                break;
            }
            case State::afterReply:
                request_->decision = decide();
                state_ = State::ending;
                break;
            case State::ending:
                if (request_->decision.ending != Ending::keepReading)
                    return nextFor(request_->decision.ending);
                input_.settle(context_.pools.blocks);
                request_->startHead(headBudget, lastWasPost_);
                state_ = State::readingHead;
                break;
            case State::sendingFailure:
            case State::sendingAfterHandlerFailure: {
                Progress progress = flushOutput();
                if (progress != Progress::done)
                    return waitOrClose(progress);
                return endAfterFailure();
            }
            }
        }
    }

  private:
    enum class State : std::uint8_t {
        readingHead,                // until a head is complete, or cannot be read
        committing,                 // an OPTIONS "*" body first, then commit the response
        completing,                 // a body nobody read first, then the reply into the output
        droppingBody,               // reading and dropping body bytes, as decided
        sending,                    // sending the output
        afterReply,                 // the decision once a body was dropped after the reply
        ending,                     // close, linger, or read the next head
        sendingFailure,             // the fixed reply to a head that could not be read
        sendingAfterHandlerFailure, // the replies due before a handler failed
    };
    enum class Progress : std::uint8_t { done, wait, closed };
    enum class ReadResult : std::uint8_t { data, wouldBlock, endOfInput, failed };

    static Next waitOrClose(Progress progress) {
        return progress == Progress::wait ? Next::waitForSocket : Next::close;
    }
    static Next nextFor(Ending ending) {
        return ending == Ending::halfCloseAndWait ? Next::lingerThenClose : Next::close;
    }

    ConnectionDecision decide() const {
        const RequestState& request = *request_;
        return decideConnection(request.facts, responseFacts(request.writer, request.facts),
                                request.body, !input_.isEmpty());
    }

    // After a failure reply: a head over the budget always half-closes and waits; otherwise the
    // close waits only for bytes left unread (those behind the bad head, or the body of a
    // request whose handler failed).
    Next endAfterFailure() const {
        if (request_->failure == ReadFailure::headTooLarge)
            return Next::lingerThenClose;
        bool bodyIsUnread = request_->body == BodyState::unread;
        return nextFor(closingEnding(!input_.isEmpty() || bodyIsUnread));
    }

    // ---- the head ----

    // Reads until a head is complete (done), the socket is empty (wait) or the peer is gone
    // (closed). A head that cannot be read sets the request's failure and reports done.
    Progress readHead() {
        if (!request_) {
            request_ = context_.pools.takeRequest();
            request_->startHead(headBudget, lastWasPost_);
        }
        RequestState& request = *request_;
        for (;;) {
            HeadScanner::Step step = request.scanner.scan(input_.data(), input_.bytes().size());
            if (step.status == HeadScanner::Status::failed)
                return fail(ReadFailure::badRequest);
            if (step.status == HeadScanner::Status::complete)
                return parse(step);
            if (request.headBudgetLeft == 0)
                return fail(ReadFailure::headTooLarge);
            std::size_t budget = request.headBudgetLeft;
            ReadResult result = readSome(budget);
            request.headBudgetLeft = static_cast<std::uint32_t>(budget);
            if (result == ReadResult::data)
                continue;
            if (result == ReadResult::wouldBlock) {
                // Nothing of a head yet: the request's state goes back to the loop until bytes
                // come, and so does the buffer.
                input_.settle(context_.pools.blocks);
                if (input_.isEmpty())
                    context_.pools.giveRequest(std::move(request_));
                return Progress::wait;
            }
            if (result == ReadResult::endOfInput &&
                request.scanner.hasRequestBytes(input_.bytes().size()))
                return fail(ReadFailure::badRequest);
            return Progress::closed; // closed before a request began, or reset: no reply
        }
    }

    Progress fail(ReadFailure failure) {
        request_->failure = failure;
        request_->body = BodyState::absent;
        return Progress::done;
    }

    Progress parse(const HeadScanner::Step& step) {
        ReadFailure failure = request_->scanner.buildView(input_.data(), context_.pools.view,
                                                          context_.pools.scratch);
        if (failure != ReadFailure::none) {
            input_.consume(step.headEnd);
            return fail(failure);
        }
        request_->headEnd = static_cast<std::uint32_t>(step.headEnd);
        return Progress::done;
    }

    // ---- handling ----

    // Routes the request and runs its handler; false when the handler failed (logged; the
    // connection closes without this reply).
    bool handle() {
        RequestView& view = context_.pools.view;
        RequestState& request = *request_;
        view.peerAddress = peer_;
        lastWasPost_ = view.method == "POST";
        request.skipper = BodySkipper(view.contentLength, view.isChunked);
        request.body = view.hasBody() ? BodyState::unread : BodyState::absent;
        bool isHandled = true;
        try {
            request.facts = routeRequest(context_.routes, view, request.writer);
        } catch (...) {
            if (context_.errorLog)
                context_.errorLog(panicText(peer_));
            isHandled = false;
        }
        // The view is not used past this point: its bytes are consumed and later steps wait.
        input_.consume(request.headEnd);
        return isHandled;
    }

    // Reads and drops body bytes until the body ends, 'limit' of them were dropped, or it
    // fails; the body's state says which.
    Progress dropBody(std::size_t limit) {
        RequestState& request = *request_;
        for (;;) {
            BodySkipper::Step step = request.skipper.skip(input_.bytes(), limit);
            input_.consume(step.consumed);
            switch (step.status) {
            case BodySkipper::Status::ended:
                request.body = BodyState::ended;
                return Progress::done;
            case BodySkipper::Status::limitReached:
                request.body = BodyState::overLimit;
                return Progress::done;
            case BodySkipper::Status::failed:
                request.body = BodyState::failed;
                return Progress::done;
            case BodySkipper::Status::needMore:
                break;
            }
            std::size_t unlimited = SIZE_MAX;
            ReadResult result = readSome(unlimited);
            if (result == ReadResult::data)
                continue;
            if (result == ReadResult::wouldBlock)
                return Progress::wait;
            request.body = BodyState::failed;
            return Progress::done;
        }
    }

    // A reply may wait in the output while the next pipelined request is already buffered, so
    // that the replies leave together; everything is sent before the socket is read again.
    bool mayBatch() const {
        const ConnectionDecision& decision = request_->decision;
        return !input_.isEmpty() && decision.ending == Ending::keepReading &&
               decision.drop == BodyDrop::none && output_.bytes().size() < batchedOutputLimit;
    }

    // ---- the socket ----

    // Sends the output. Head and body of a reply leave in one send unless the socket is full;
    // the output's block goes back to the loop once everything has left.
    Progress flushOutput() {
        while (!output_.isEmpty()) {
            std::string_view bytes = output_.bytes();
            ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                output_.consume(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN) {
                return Progress::wait;
            } else if (errno != EINTR) {
                return Progress::closed;
            }
        }
        output_.settle(context_.pools.blocks);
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
        auto [space, room] = input_.space(context_.pools.blocks);
        std::size_t wanted = std::min(room, limit);
        for (;;) {
            ssize_t n = recv(fd_, space, wanted, 0);
            if (n > 0) {
                input_.commit(static_cast<std::size_t>(n));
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
    State state_ = State::readingHead;
    bool lastWasPost_ = false;
    bool mayHaveMore_ = true;
    IoWaiter waiter_;
    ByteBuffer input_;
    ByteBuffer output_;
    const std::string& peer_;
    ConnectionContext& context_;
    std::unique_ptr<RequestState> request_; // while a request is in progress
};

// Serves one connection until either side closes it; every wait is for this socket or a timer.
// The frame owns the socket and the peer text, so nothing depends on the caller's locals.
DetachedTask serveConnection(Socket socket, std::string peer, ConnectionContext& context) {
    Connection connection(socket.fd(), peer, context);
    for (;;) {
        switch (connection.run()) {
        case Next::waitForSocket:
            co_await connection.readiness();
            break;
        case Next::lingerThenClose:
            // Half-close, then read and drop until the peer closes or the delay has passed.
            connection.startLingering();
            while (connection.dropInput()) {
                co_await connection.readiness();
                if (connection.lingerHasEnded())
                    break;
            }
            connection.stopLingering();
            co_return;
        case Next::close:
            co_return;
        }
    }
}

} // namespace

void startConnection(Socket socket, std::string peer, ConnectionContext& context) {
    serveConnection(std::move(socket), std::move(peer), context);
}

} // namespace httpfront
