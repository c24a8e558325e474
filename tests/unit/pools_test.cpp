// The byte buffer a connection reads into: bytes not yet consumed move down to the front of the
// block when the end is reached, so a reader that keeps an unfinished line stays in one block.
#include "httpfront/pools.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using httpfront::BlockPool;
using httpfront::ByteBuffer;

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

} // namespace
