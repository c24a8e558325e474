// pools: the loop's reusable blocks and request states, and the connection's byte buffer.
#include "httpfront/pools.hpp"

#include <cstring>

namespace httpfront {

namespace {
// How many free request states a loop keeps for connections to come; more are freed.
constexpr std::size_t requestsKept = 16;
} // namespace

BlockPool::~BlockPool() {
    for (char* block : free_)
        delete[] block;
}

std::pair<char*, std::size_t> ByteBuffer::space(BlockPool& pool, std::size_t wanted) {
    if (data_ == nullptr) {
        data_ = pool.take();
        capacity_ = BlockPool::blockSize;
    }
    if (capacity_ - end_ < wanted && start_ > 0) {
        std::memmove(data_, data_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == capacity_ || capacity_ - end_ < wanted) {
        std::uint32_t bigger = capacity_ * 2;
        while (bigger - end_ < wanted)
            bigger *= 2;
        std::uint32_t size = end_ - start_;
        char* grown = new char[bigger];
        std::memcpy(grown, data_ + start_, size);
        release(pool);
        data_ = grown;
        capacity_ = bigger;
        end_ = size;
    }
    return {data_ + end_, capacity_ - end_};
}

void ByteBuffer::shrink(BlockPool& pool) {
    if (end_ - start_ <= BlockPool::blockSize) {
        char* block = pool.take();
        std::uint32_t size = end_ - start_;
        std::memcpy(block, data_ + start_, size);
        release(pool);
        data_ = block;
        capacity_ = BlockPool::blockSize;
        end_ = size;
    }
}

void RequestState::startHead(std::uint32_t budget, bool afterPost) {
    scanner.reset(afterPost);
    headBudgetLeft = budget;
    headEnd = 0;
    failure = ReadFailure::none;
    bodyPlan = {};
    isReplied = false;
    keepsConnection = false;
}

LoopPools::LoopPools() { freeRequests.reserve(requestsKept); }

std::unique_ptr<RequestState> LoopPools::takeRequest() {
    if (freeRequests.empty())
        return std::make_unique<RequestState>();
    std::unique_ptr<RequestState> request = std::move(freeRequests.back());
    freeRequests.pop_back();
    return request;
}

void LoopPools::giveRequest(std::unique_ptr<RequestState> request) {
    if (!request || freeRequests.size() >= requestsKept)
        return;
    // What the handler wrote goes now, not when the state next serves a request.
    request->writer.reset(false, true);
    freeRequests.push_back(std::move(request));
}

} // namespace httpfront
