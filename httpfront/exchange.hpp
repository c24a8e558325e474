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
// writer holds the handler's reply only until completion has copied it into the output.
class Exchange {
  public:
    // Starts reading a new head with 'budget' bytes; after a POST leading line ends are skipped.
    void startHead(std::uint32_t budget, bool afterPost);

    // Scans what 'input' holds of the head. True when the head is complete, its view built, or
    // cannot be read (failure() says why; the bytes of such a head are consumed); false when
    // more bytes are needed.
    bool scanHead(ByteBuffer& input);
    // Bytes the head may still take from the socket; reduced by what is read for it.
    std::uint32_t& headBudgetLeft() { return headBudgetLeft_; }
    // Notes that the head cannot be read, for 'why': its fixed reply comes next.
    void noteUnreadableHead(ReadFailure why);
    ReadFailure failure() const { return failure_; }
    // True when bytes of this request, even part of its first line, have arrived.
    bool hasBegun(const ByteBuffer& input) const;

    // Routes the request of the view with the peer's text, runs its handler and consumes the
    // head from 'input'. Returns when the body is to be dropped. Exceptions from the handler pass
    // through with the head left in 'input': the connection closes then, dropping what it holds.
    BodyDrop handle(const RouteTable& routes, std::string_view peer, ByteBuffer& input);
    // Drops what 'input' holds of the body, as planned. True once the body has ended, reached
    // the plan's limit or failed; false when more bytes are needed.
    bool dropBody(ByteBuffer& input);
    // The body cannot be read to its end: the peer went away.
    void noteBodyFailed() { body_ = BodyState::failed; }
    // True when the request handled was a POST: the next head may follow its body's line end.
    bool wasPost() const { return wasPost_; }
    // True when the request, read to its end, says it is its peer's last.
    bool isLast() const { return isLastRequest(facts_, body_); }

    // Completes the reply into 'output'; returns its plan.
    ReplyPlan completeReply(ByteBuffer& output, BlockPool& blocks);
    // Drops the handler's reply: an exchange given back to the loop holds no bytes of it.
    void forgetReply() { writer_.reset(false, true); }

  private:
    HeadScanner scanner_;
    std::uint32_t headBudgetLeft_ = 0;
    std::uint32_t headEnd_ = 0;
    ReadFailure failure_ = ReadFailure::none;
    RequestView view_;
    RequestScratch scratch_;
    RequestFacts facts_;
    ResponseWriter writer_;
    BodySkipper skipper_{0, false};
    BodyState body_ = BodyState::absent;
    std::size_t bodyLimit_ = 0;
    bool wasPost_ = false;
};

// The steps are defined here, where the connection's steps that call them can inline them: one
// call each per request.

inline void Exchange::startHead(std::uint32_t budget, bool afterPost) {
    scanner_.reset(afterPost);
    headBudgetLeft_ = budget;
    headEnd_ = 0;
    failure_ = ReadFailure::none;
}

inline bool Exchange::scanHead(ByteBuffer& input) {
    HeadScanner::Step step = scanner_.scan(input.data(), input.bytes().size());
    if (step.status == HeadScanner::Status::failed) {
        noteUnreadableHead(ReadFailure::badRequest);
        return true;
    }
    if (step.status == HeadScanner::Status::complete) {
        ReadFailure failure = scanner_.buildView(input.data(), view_, scratch_);
        if (failure != ReadFailure::none) {
            input.consume(step.headEnd);
            noteUnreadableHead(failure);
            return true;
        }
        headEnd_ = static_cast<std::uint32_t>(step.headEnd);
        return true;
    }
    if (headBudgetLeft_ == 0) {
        noteUnreadableHead(ReadFailure::headTooLarge);
        return true;
    }
    return false;
}

inline void Exchange::noteUnreadableHead(ReadFailure why) {
    failure_ = why;
    body_ = BodyState::absent;
}

inline bool Exchange::hasBegun(const ByteBuffer& input) const {
    return scanner_.hasRequestBytes(input.bytes().size());
}

inline BodyDrop Exchange::handle(const RouteTable& routes, std::string_view peer,
                                 ByteBuffer& input) {
    view_.peerAddress = peer;
    wasPost_ = view_.method == "POST";
    skipper_ = BodySkipper(view_.contentLength, view_.isChunked);
    body_ = view_.hasBody() ? BodyState::unread : BodyState::absent;
    facts_ = routeRequest(routes, view_, writer_);
    BodyPlan plan;
    if (facts_.hasBody)
        plan = planBody(facts_, responseFacts(writer_, facts_));
    // The view is not used past this point: its bytes are consumed and later steps wait.
    input.consume(headEnd_);
    bodyLimit_ = plan.limit;
    return plan.when;
}

inline bool Exchange::dropBody(ByteBuffer& input) {
    BodySkipper::Step step = skipper_.skip(input.bytes(), bodyLimit_);
    input.consume(step.consumed);
    switch (step.status) {
    case BodySkipper::Status::ended:
        body_ = BodyState::ended;
        return true;
    case BodySkipper::Status::limitReached:
        body_ = BodyState::overLimit;
        return true;
    case BodySkipper::Status::failed:
        body_ = BodyState::failed;
        return true;
    case BodySkipper::Status::needMore:
        break;
    }
    return false;
}

inline ReplyPlan Exchange::completeReply(ByteBuffer& output, BlockPool& blocks) {
    OutputSink sink(output, blocks);
    return completeResponse(writer_, facts_, body_, sink);
}

} // namespace httpfront
