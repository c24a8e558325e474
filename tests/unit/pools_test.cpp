// The byte buffer a connection reads into: bytes not yet consumed move down to the front of the
// block when the end is reached, so a reader that keeps an unfinished line stays in one block.
// The spare pool: what it keeps comes back, what it cannot keep is freed, and it frees the rest.
#include "httpfront/pools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using httpfront::BlockPool;
using httpfront::ByteBuffer;
using httpfront::SparePool;

// A reader's round: fill all the room offered, then consume all but the start of a line that
// has not ended. However many rounds pass, the room offered and the bytes kept make one block,
// and the kept bytes are those last committed, in order.
TEST(ByteBuffer, KeptBytesMoveDownRatherThanTheBufferGrowing) {
    BlockPool pool;
    ByteBuffer buffer;
    std::string stream; // every byte committed, in order
    std::size_t consumed = 0;
    for (std::size_t round = 0; round < 64; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto [space, room] = buffer.space(pool);
        ASSERT_EQ(buffer.bytes().size() + room, BlockPool::blockSize);
        for (std::size_t i = 0; i < room; ++i)
            space[i] = static_cast<char>('a' + (stream.size() + i) % 23);
        stream.append(space, room);
        buffer.commit(room);
        ASSERT_EQ(buffer.bytes(), std::string_view(stream).substr(consumed));
        std::size_t kept = 1 + round * 61 % 4000; // the unfinished line, 1 to 4,000 bytes
        buffer.consume(buffer.bytes().size() - kept);
        consumed = stream.size() - kept;
    }
    buffer.release(pool);
}

// Objects that count how many of them are alive.
struct Counted {
    static inline int alive = 0;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};

TEST(SparePool, KeepsUpToItsCountGivesThemBackLastFirstAndFreesTheRest) {
    {
        SparePool<Counted> pool(2);
        std::vector<std::unique_ptr<Counted>> taken;
        for (int i = 0; i < 3; ++i)
            taken.push_back(pool.take());
        Counted* first = taken[0].get();
        Counted* second = taken[1].get();
        for (auto& object : taken)
            pool.give(std::move(object));
        EXPECT_EQ(Counted::alive, 2) << "the third given back is freed";
        EXPECT_EQ(pool.take().get(), second);
        std::unique_ptr<Counted> again = pool.take();
        EXPECT_EQ(again.get(), first);
        pool.give(std::move(again));
        pool.give(nullptr);
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0) << "the pool frees what it keeps";
}

} // namespace
