// pools: the loop's reusable blocks and request states, and the connection's byte buffer.
#include "httpfront/pools.hpp"

#include <cstring>

namespace httpfront {

namespace {
// How many free blocks and request states a loop keeps for connections to come; more are freed.
constexpr std::size_t blocksKept = 64;
constexpr std::size_t requestsKept = 16;
} // namespace

BlockPool::~BlockPool() {
    for (char* block : free_)
        delete[] block;
}

char* BlockPool::take() {
    if (free_.empty())
        return new char[blockSize];
    char* block = free_.back();
    free_.pop_back();
    return block;
}

void BlockPool::give(char* block) {
    if (free_.size() < blocksKept)
        free_.push_back(block);
    else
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

void ByteBuffer::append(BlockPool& pool, std::string_view bytes) {
    if (bytes.empty())
        return;
    auto [space, room] = this->space(pool, bytes.size());
    std::memcpy(space, bytes.data(), bytes.size());
    end_ += static_cast<std::uint32_t>(bytes.size());
}

void ByteBuffer::settle(BlockPool& pool) {
    if (start_ == end_) {
        release(pool);
        return;
    }
    if (capacity_ > BlockPool::blockSize && end_ - start_ <= BlockPool::blockSize) {
        char* block = pool.take();
        std::uint32_t size = end_ - start_;
        std::memcpy(block, data_ + start_, size);
        release(pool);
        data_ = block;
        capacity_ = BlockPool::blockSize;
        end_ = size;
    }
}

void ByteBuffer::release(BlockPool& pool) {
    if (data_ == nullptr)
        return;
    if (capacity_ == BlockPool::blockSize)
        pool.give(data_);
    else
        delete[] data_;
    data_ = nullptr;
    capacity_ = start_ = end_ = 0;
}

void RequestState::startHead(std::uint32_t budget, bool afterPost) {
    scanner.reset(afterPost);
    headBudgetLeft = budget;
    headEnd = 0;
    failure = ReadFailure::none;
}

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
