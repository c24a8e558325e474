// exchange: one request from its first byte until its reply has left, without the socket: the
// head scanned in the connection's read buffer, the view built, the request routed and handled,
// its body dropped as planned, and the reply completed into the connection's output. The
// connection reads and sends around it.
#pragma once

#include "httpfront/body.hpp"
#include "httpfront/pools.hpp"
#include "httpfront/request.hpp"
#include "httpfront/response.hpp"
#include "httpfront/routing.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace httpfront {

// A connection's output as completion's byte sink.
class OutputSink final : public ByteSink {
  public:
    OutputSink(ByteBuffer& output, BlockPool& blocks) : output_(output), blocks_(blocks) {}
    char* reserve(std::size_t size) override { return output_.space(blocks_, size).first; }
    void commit(std::size_t size) override { output_.commit(size); }

  private:
    ByteBuffer& output_;
    BlockPool& blocks_;
};

// What a scan of a head found: whether the head is read and, when it is, why it cannot be
// read (none when it can).
struct HeadScan {
    bool isComplete = false; // the view is built, or the head cannot be read
    ReadFailure failure = ReadFailure::none;
};

// A request that was routed and handled, as the steps after its handler need it. The frame of
// a connection holds it across waits: its three facts share a byte.
struct Handled {
    BodyDrop drop = BodyDrop::none;     // when its body is dropped
    BodyState body = BodyState::absent; // absent or unread once handled, then as dropped
    bool wasPost : 1 = false;           // the next head may follow the body's line end
    bool keepsConnection : 1 = false;   // the completed reply's plan keeps the connection
    bool peerHasClosed : 1 = false;     // the peer's close cut the body short
};

// Everything one request needs from its first byte until its reply has left: borrowed from the
// loop while a request is in progress, so that an idle connection holds none of it. The view
// points into the connection's read buffer and is used only until the handler returns; the
// writer holds the handler's reply only until completion has copied it into the output.
class Exchange {
  public:
    // Starts reading a new head with 'budget' bytes; after a POST leading line ends are skipped.
    void startHead(std::uint32_t budget, bool afterPost);

    // Scans what 'input' holds of the head. Complete when the head is read, its view built, or
    // cannot be read (with the failure; the bytes of a head whose view failed are consumed);
    // not complete when more bytes are needed.
    HeadScan scanHead(ByteBuffer& input);
    // Bytes the head may still take from the socket.
    std::size_t headBytesLeft() const { return headBudgetLeft_; }
    // Counts 'size' bytes read from the socket for the head against its budget.
    void countHeadBytes(std::size_t size) { headBudgetLeft_ -= static_cast<std::uint32_t>(size); }
    // True when bytes of this request, even part of its first line, have arrived.
    bool hasBegun(const ByteBuffer& input) const;

    // Routes the request of the view with the peer's text, runs its handler and consumes the
    // head from 'input'. Returns when the body is to be dropped and where it stands. Exceptions
    // from the handler pass through with the head left in 'input': the connection closes then,
    // dropping what it holds.
    Handled handle(const RouteTable& routes, std::string_view peer, ByteBuffer& input);
    // Drops what 'input' holds of the body, as planned. Where the body stands once it has ended,
    // reached the plan's limit or failed; nothing while more bytes are needed.
    std::optional<BodyState> dropBody(ByteBuffer& input);
    // True when the request, its body standing at 'body', says it is its peer's last.
    bool isLast(BodyState body) const { return isLastRequest(facts_, body); }

    // Completes the reply into 'output', the body standing at 'body'; returns its plan.
    ReplyPlan completeReply(ByteBuffer& output, BlockPool& blocks, BodyState body);
    // Drops the handler's reply: an exchange given back to the loop holds no bytes of it but the
    // last head, which only a reply made from the same inputs reuses. Any kind of request empties
    // the writer; the next request's routing sets its own.
    void forgetReply() {
        constexpr bool isHead = false;
        constexpr bool isAtLeast11 = true;
        writer_.reset(isHead, isAtLeast11);
    }

  private:
    HeadScanner scanner_;
    std::uint32_t headBudgetLeft_ = 0;
    std::uint32_t headEnd_ = 0;
    RequestView view_;
    RequestScratch scratch_;
    RequestFacts facts_;
    ResponseWriter writer_;
    BodySkipper skipper_;
    std::size_t bodyLimit_ = 0;
};

// The steps are defined here, where the connection's steps that call them can inline them: one
// call each per request.

inline void Exchange::startHead(std::uint32_t budget, bool afterPost) {
    scanner_.reset(afterPost);
    headBudgetLeft_ = budget;
    headEnd_ = 0;
}

inline HeadScan Exchange::scanHead(ByteBuffer& input) {
    HeadScanner::Step step = scanner_.scan(input.data(), input.bytes().size());
    if (step.status == HeadScanner::Status::failed)
        return {.isComplete = true, .failure = ReadFailure::badRequest};
    if (step.status == HeadScanner::Status::complete) {
        ReadFailure failure = scanner_.buildView(input.data(), view_, scratch_);
        if (failure != ReadFailure::none) {
            input.consume(step.headEnd);
            return {.isComplete = true, .failure = failure};
        }
        headEnd_ = static_cast<std::uint32_t>(step.headEnd);
        return {.isComplete = true};
    }
    if (headBudgetLeft_ == 0)
        return {.isComplete = true, .failure = ReadFailure::headTooLarge};
    return {};
}

inline bool Exchange::hasBegun(const ByteBuffer& input) const {
    return scanner_.hasRequestBytes(input.bytes().size());
}

inline Handled Exchange::handle(const RouteTable& routes, std::string_view peer,
                                ByteBuffer& input) {
    view_.peerAddress = peer;
    BodyState body = view_.hasBody() ? BodyState::unread : BodyState::absent;
    bool wasPost = view_.method == "POST";
    skipper_ = BodySkipper(view_.contentLength, view_.isChunked);
    facts_ = routeRequest(routes, view_, writer_);
    BodyPlan plan;
    if (facts_.hasBody)
        plan = planBody(facts_, responseFacts(writer_, facts_));
    // The view is not used past this point: its bytes are consumed and later steps wait.
    input.consume(headEnd_);
    bodyLimit_ = plan.limit;
    return {.drop = plan.when, .body = body, .wasPost = wasPost};
}

inline std::optional<BodyState> Exchange::dropBody(ByteBuffer& input) {
    BodySkipper::Step step = skipper_.skip(input.bytes(), bodyLimit_);
    input.consume(step.consumed);
    switch (step.status) {
    case BodySkipper::Status::ended:
        return BodyState::ended;
    case BodySkipper::Status::limitReached:
        return BodyState::overLimit;
    case BodySkipper::Status::failed:
        return BodyState::failed;
    case BodySkipper::Status::needMore:
        break;
    }
    return std::nullopt;
}

inline ReplyPlan Exchange::completeReply(ByteBuffer& output, BlockPool& blocks, BodyState body) {
    OutputSink sink(output, blocks);
    return completeResponse(writer_, facts_, body, sink);
}

} // namespace httpfront
