// exchange: one request from its first byte until its reply has left, without the socket: the
// head scanned in the connection's read buffer, the view built, the request routed and handled,
// its body dropped as planned, and the reply completed into the connection's output. The
// connection reads and sends around it; each step returns what it decided, and the steps after
// it take that as an argument.
#pragma once

#include "httpfront/body.hpp"
#include "httpfront/pools.hpp"
#include "httpfront/request.hpp"
#include "httpfront/response.hpp"
#include "httpfront/routing.hpp"

#include <cstddef>
#include <cstdint>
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

// Everything one request needs from its first byte until its reply has left: borrowed from the
// loop while a request is in progress, so that an idle connection holds none of it. The view
// points into the connection's read buffer and is used only until the handler returns; the
// writer holds the handler's reply only until completion has copied it into the output. The
// scanner and the skipper keep where their walk over the head and the body stopped.
class Exchange {
  public:
    // Starts reading a new head with 'budget' bytes; after a POST leading line ends are skipped.
    void startHead(std::uint32_t budget, bool afterPost);

    // Scans what 'input' holds of the head: done when the head is read and its view built;
    // failed, with why, when it cannot be read; needMore otherwise.
    HeadRead scanHead(ByteBuffer& input);
    // Bytes the head may still take from the socket.
    std::size_t headBytesLeft() const { return headBudgetLeft_; }
    // Counts 'size' bytes read from the socket for the head against its budget.
    void countHeadBytes(std::size_t size) { headBudgetLeft_ -= static_cast<std::uint32_t>(size); }
    // True when bytes of this request, even part of its first line, have arrived.
    bool hasBegun(const ByteBuffer& input) const;

    // Routes the request read as 'head' with the peer's text, runs its handler, consumes the
    // head from 'input' and makes ready to drop its body. Returns what it decided. Exceptions
    // from the handler pass through with the head left in 'input': the connection closes then,
    // dropping what it holds.
    Handled handle(const RouteTable& routes, std::string_view peer, ByteBuffer& input,
                   const HeadRead& head);
    // Drops what 'input' holds of the body, as 'plan' says: where the body stands once it has
    // ended, reached the plan's limit or failed; dropping while more bytes are needed.
    BodyState dropBufferedBody(ByteBuffer& input, BodyPlan plan);

    // Completes the reply to the request 'handled' into 'output', the body standing at 'body';
    // returns the reply's plan.
    ReplyPlan completeReply(ByteBuffer& output, BlockPool& blocks, const Handled& handled,
                            BodyState body);
    // Frees what a large reply left in the writer: an exchange given back to the loop keeps no
    // large reply, only a head small enough to be written again.
    void releaseLargeReply() { writer_.releaseLargeMemory(); }

  private:
    HeadScanner scanner_;
    std::uint32_t headBudgetLeft_ = 0;
    RequestView view_;
    RequestScratch scratch_;
    ReplyWriter writer_;
    BodySkipper skipper_;
};

// The steps are defined here, where the connection's steps that call them can inline them: one
// call each per request.

inline void Exchange::startHead(std::uint32_t budget, bool afterPost) {
    scanner_.reset(afterPost);
    headBudgetLeft_ = budget;
}

inline HeadRead Exchange::scanHead(ByteBuffer& input) {
    HeadRead head = scanner_.scan(input.data(), input.bytes().size());
    if (head.status == HeadStatus::done) {
        ReadFailure failure = scanner_.buildView(input.data(), view_, scratch_);
        if (failure != ReadFailure::none)
            return {.status = HeadStatus::failed, .failure = failure};
    } else if (head.status == HeadStatus::needMore && headBudgetLeft_ == 0) {
        return {.status = HeadStatus::failed, .failure = ReadFailure::headTooLarge};
    }
    return head;
}

inline bool Exchange::hasBegun(const ByteBuffer& input) const {
    return scanner_.hasRequestBytes(input.bytes().size());
}

inline Handled Exchange::handle(const RouteTable& routes, std::string_view peer, ByteBuffer& input,
                                const HeadRead& head) {
    view_.peerAddress = peer;
    Handled handled = routeRequest(routes, view_, writer_);
    if (handled.plan != BodyPlan::none)
        skipper_ = BodySkipper(view_.contentLength, view_.isChunked);
    // The view is not used past this point: its bytes are consumed and later steps wait.
    input.consume(head.headEnd);
    return handled;
}

inline BodyState Exchange::dropBufferedBody(ByteBuffer& input, BodyPlan plan) {
    BodySkipper::Step step = skipper_.skip(input.bytes(), dropLimit(plan));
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
    return BodyState::dropping;
}

inline ReplyPlan Exchange::completeReply(ByteBuffer& output, BlockPool& blocks,
                                         const Handled& handled, BodyState body) {
    OutputSink sink(output, blocks);
    return completeResponse(writer_, handled.request, handled.response, body, sink);
}

} // namespace httpfront
