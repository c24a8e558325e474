// pools: what the connections of one loop reuse so that steady serving allocates nothing: 4 KiB
// byte blocks and spare objects of a kind (the state of a request in progress). Also the byte
// buffer a connection reads into and gathers its replies in. Memory only: it knows no HTTP rule.
// Touched by one loop's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace httpfront {

// Free 4 KiB blocks. A block holds no bytes of meaning once given back: the buffer that used it
// kept its own length.
class BlockPool {
  public:
    static constexpr std::size_t blockSize = 4096;
    // The free blocks are held in the pool itself, so that giving one back never allocates (it
    // runs in destructors, also while a connection ends for want of memory).
    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();
    char* take() {
        if (freeCount_ == 0)
            return new char[blockSize];
        return free_[--freeCount_];
    }
    void give(char* block) {
        if (freeCount_ < blocksKept)
            free_[freeCount_++] = block;
        else
            delete[] block;
    }

  private:
    // How many free blocks a loop keeps for connections to come; more are freed.
    static constexpr std::size_t blocksKept = 64;

    std::array<char*, blocksKept> free_;
    std::size_t freeCount_ = 0;
};

// A connection's bytes in one direction: read but not yet consumed, or gathered but not yet
// sent. Holds a pooled block only while it holds bytes (an idle connection costs no buffer); a
// buffer full of unconsumed bytes grows into a larger block of its own until they fit again.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
          start_(std::exchange(other.start_, 0)), end_(std::exchange(other.end_, 0)) {}
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    // The owner gives the storage back with release() before the buffer goes away.
    ~ByteBuffer() = default;

    std::string_view bytes() const { return {data_ + start_, end_ - start_}; }
    char* data() { return data_ + start_; }
    bool isEmpty() const { return start_ == end_; }
    // Drops 'count' bytes from the front.
    void consume(std::size_t count) {
        start_ += static_cast<std::uint32_t>(count);
        if (start_ == end_)
            start_ = end_ = 0;
    }
    // Room at the end, at least 'wanted' bytes of it (or as much as a block holds when less is
    // asked), made by moving the bytes to the front or by growing. The usual cases, a pooled
    // block for an empty buffer and room already there, take no call.
    std::pair<char*, std::size_t> space(BlockPool& pool, std::size_t wanted = 1) {
        if (data_ == nullptr && wanted <= BlockPool::blockSize) {
            data_ = pool.take();
            capacity_ = BlockPool::blockSize;
        }
        if (data_ != nullptr && end_ < capacity_ && capacity_ - end_ >= wanted)
            return {data_ + end_, capacity_ - end_};
        return makeSpace(pool, wanted);
    }
    // Counts 'count' bytes written into space() as held.
    void commit(std::size_t count) { end_ += static_cast<std::uint32_t>(count); }
    void append(BlockPool& pool, std::string_view bytes) {
        if (capacity_ - end_ < bytes.size() || data_ == nullptr)
            space(pool, bytes.size());
        if (!bytes.empty())
            std::memcpy(data_ + end_, bytes.data(), bytes.size());
        end_ += static_cast<std::uint32_t>(bytes.size());
    }
    // Gives the storage back while nothing is held, and a grown block's bytes back to a pooled
    // one once they fit.
    void settle(BlockPool& pool) {
        if (start_ == end_)
            release(pool);
        else if (capacity_ > BlockPool::blockSize)
            shrink(pool);
    }
    // Drops every byte and gives the storage back.
    void release(BlockPool& pool) {
        if (data_ == nullptr)
            return;
        if (capacity_ == BlockPool::blockSize)
            pool.give(data_);
        else
            delete[] data_;
        data_ = nullptr;
        capacity_ = start_ = end_ = 0;
    }

  private:
    std::pair<char*, std::size_t> makeSpace(BlockPool& pool, std::size_t wanted);
    void shrink(BlockPool& pool);
    char* data_ = nullptr;
    std::uint32_t capacity_ = 0, start_ = 0, end_ = 0;
};

// Spare objects of one kind, kept for the next user rather than freed: up to 'kept' of them.
// Room for every one kept is made at once, so that giving one back never allocates (it runs in
// destructors, also while a connection ends for want of memory).
template <typename Object> class SparePool {
  public:
    explicit SparePool(std::size_t kept) : free_(new Object*[kept]), kept_(kept) {}
    SparePool(const SparePool&) = delete;
    SparePool& operator=(const SparePool&) = delete;
    ~SparePool() {
        while (count_ > 0)
            delete free_[--count_];
    }
    // A spare object, or a new one (std::bad_alloc when there is no memory for it).
    std::unique_ptr<Object> take() {
        if (count_ == 0)
            return std::make_unique<Object>();
        return std::unique_ptr<Object>(free_[--count_]);
    }
    // Keeps 'object' for the next take(), or frees it when enough are kept.
    void give(std::unique_ptr<Object> object) {
        if (object && count_ < kept_)
            free_[count_++] = object.release();
    }

  private:
    std::unique_ptr<Object*[]> free_;
    std::size_t kept_;
    std::size_t count_ = 0;
};

} // namespace httpfront
