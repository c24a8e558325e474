// exchange: one request from its first byte until its reply has left, without the socket.
#include "httpfront/exchange.hpp"

namespace httpfront {

// Takes one request through head scan, routing, body drop and reply, the steps passing their
// results on in the exchange's members. startHead comes first and clears the last head's state;
// scanHead is then repeated as bytes arrive until it returns true, and only with failure_ at none
// is there a view for handle. handle sets body_ and bodyLimit_ for dropBody, and completeReply
// uses body_ as the last step left it.
void Exchange::startHead(std::uint32_t budget, bool afterPost) {
    scanner_.reset(afterPost);
    headBudgetLeft_ = budget;
    headEnd_ = 0;
    failure_ = ReadFailure::none;
}

bool Exchange::scanHead(ByteBuffer& input) {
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
    // Tested only after the scan, so a head whose last byte uses up the budget is still accepted;
    // one still incomplete with 0 left fails.
    if (headBudgetLeft_ == 0) {
        noteUnreadableHead(ReadFailure::headTooLarge);
        return true;
    }
    return false;
}

// Resets body_ because no view tells of a body here, and a reused exchange would otherwise keep
// the previous request's state.
void Exchange::noteUnreadableHead(ReadFailure why) {
    failure_ = why;
    body_ = BodyState::absent;
}

bool Exchange::hasBegun(const ByteBuffer& input) const {
    return scanner_.hasRequestBytes(input.bytes().size());
}

BodyDrop Exchange::handle(const RouteTable& routes, std::string_view peer, ByteBuffer& input) {
    view_.peerAddress = peer;
    wasPost_ = view_.method == "POST";
    skipper_ = BodySkipper(view_.contentLength, view_.isChunked);
    body_ = view_.hasBody() ? BodyState::unread : BodyState::absent;
    BodyPlan plan;
    try {
        facts_ = routeRequest(routes, view_, writer_);
        if (facts_.hasBody)
            plan = planBody(facts_, responseFacts(writer_, facts_));
    } catch (...) {
        // headEnd_ is consumed on this path too, so input starts past the head whether or not
        // routing threw.
        input.consume(headEnd_);
        throw;
    }
    // The view is not used past this point: its bytes are consumed and later steps wait.
    input.consume(headEnd_);
    bodyLimit_ = plan.limit;
    return plan.when;
}

bool Exchange::dropBody(ByteBuffer& input) {
    BodySkipper::Step step = skipper_.skip(input.bytes(), bodyLimit_);
    // Consumed before the status is looked at: even on needMore these bytes are gone, and the next
    // call continues from skipper_'s own state.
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

ReplyPlan Exchange::completeReply(ByteBuffer& output, BlockPool& blocks) {
    OutputSink sink(output, blocks);
    return completeResponse(writer_, facts_, body_, sink);
}

} // namespace httpfront
