// pools: the loop's reusable blocks, and the connection's byte buffer.
#include "httpfront/pools.hpp"

#include <cstring>

namespace httpfront {

BlockPool::~BlockPool() {
    for (std::size_t i = 0; i < freeCount_; ++i)
        delete[] free_[i];
}

std::pair<char*, std::size_t> ByteBuffer::makeSpace(BlockPool& pool, std::size_t wanted) {
    if (data_ == nullptr) {
        data_ = pool.take();
        capacity_ = BlockPool::blockSize;
    }
    // Moving is tried first, as it may spare an allocation.
    if (capacity_ - end_ < wanted && start_ > 0) {
        std::memmove(data_, data_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A full buffer grows even when 'wanted' is 0.
    if (end_ == capacity_ || capacity_ - end_ < wanted) {
        std::uint32_t bigger = capacity_ * 2;
        // With end_ 4000 and 5000 wanted, 8192 leaves 4192, so 16384 is taken.
        while (bigger - end_ < wanted)
            bigger *= 2;
        std::uint32_t size = end_ - start_;
        // Allocated before release(), so that a throwing new leaves the held bytes intact.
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
        // Taken before release() zeroes both offsets.
        std::uint32_t size = end_ - start_;
        std::memcpy(block, data_ + start_, size);
        release(pool);
        data_ = block;
        capacity_ = BlockPool::blockSize;
        end_ = size;
    }
}

} // namespace httpfront
