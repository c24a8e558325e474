// Running out of memory ends only what needed it: a buffer that cannot grow throws and keeps its
// bytes; a task whose frame cannot be allocated never starts and closes the socket it was given;
// a task that meets std::bad_alloc ends there, its socket closed, and the loop goes on. A task
// the server cannot serve without is the opposite: either failure ends its loop's run(). Also
// what a loop's block pool keeps and frees. Built without sanitizers only: this executable
// replaces the allocation functions to make them fail.
#include "httpfront/eventloop.hpp"
#include "httpfront/exchange.hpp"
#include "httpfront/pools.hpp"
#include "httpfront/socket.hpp"
#include "httpfront/task.hpp"
#include "support/allocation_hook.hpp"
#include "support/files.hpp"
#include "support/sink.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// When set, the next allocation fails, whatever its form; a test sets it just before the call
// that is to meet it.
bool failNextAllocation = false;
// Allocations asked for, failed ones too.
std::size_t allocationCount = 0;
} // namespace

bool testing_support::admitsAllocation(AllocationForm) {
    ++allocationCount;
    return !std::exchange(failNextAllocation, false);
}

namespace {

using namespace httpfront;
using testing_support::isOpen;

TEST(OutOfMemory, BufferThatCannotGrowThrowsAndKeepsItsBytes) {
    BlockPool pool;
    ByteBuffer buffer;
    std::string full(BlockPool::blockSize, 'x');
    full.back() = 'y';
    buffer.append(pool, full);
    failNextAllocation = true;
    EXPECT_THROW(buffer.space(pool, 1), std::bad_alloc);
    EXPECT_EQ(buffer.bytes(), full);
    auto [space, room] = buffer.space(pool, 1); // memory is back: it grows
    EXPECT_GE(room, 1u);
    EXPECT_EQ(buffer.bytes(), full);
    buffer.release(pool);
}

// A loop keeps 64 free blocks for the connections to come and frees those given back beyond
// them: the next 64 blocks taken cost no allocation, and the memory of the others goes back.
TEST(BlockPool, KeepsSixtyFourFreeBlocksAndFreesTheRest) {
    BlockPool pool;
    std::vector<char*> blocks(65);
    for (char*& block : blocks)
        block = pool.take();
    auto heldBytes = [] { return static_cast<long>(mallinfo2().uordblks); };
    long heldBefore = heldBytes();
    for (char* block : blocks)
        pool.give(block);
    long freed = heldBefore - heldBytes();
    EXPECT_GE(freed, static_cast<long>(BlockPool::blockSize));
    EXPECT_LT(freed, static_cast<long>(2 * BlockPool::blockSize));
    allocationCount = 0;
    for (char*& block : blocks)
        block = pool.take();
    EXPECT_EQ(allocationCount, 1u);
    for (char* block : blocks)
        pool.give(block);
}

// Keeping a head for the next reply is never worth the reply: when its copy cannot be made, the
// reply still leaves whole, and the next one writes its head anew.
TEST(OutOfMemory, HeadThatCouldNotBeKeptLeavesTheReplyWhole) {
    ReplyWriter writer;
    auto reply = [&writer](bool failsToKeep) {
        writer.reset({});
        writer.write("abc");
        writer.finish();
        testing_support::StringSink sink;
        sink.bytes.reserve(1024);         // the sink's room is not the allocation that fails
        failNextAllocation = failsToKeep; // the kept head's copy
        writer.writeReply({.writesDate = false, .writesLength = true}, sink);
        EXPECT_FALSE(failNextAllocation);
        return sink.bytes;
    };
    constexpr std::string_view whole = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    EXPECT_EQ(reply(true), whole);
    EXPECT_EQ(reply(false), whole);
    EXPECT_EQ(reply(false), whole);
}

TEST(OutOfMemory, WriterWhoseHeadLinesCouldNotBeBuiltBuildsThemForTheNextReply) {
    ReplyWriter writer;
    writer.setHeader("Content-Type", "text/plain");
    failNextAllocation = true; // the first commit's field order
    EXPECT_THROW(writer.commitStatus(200), std::bad_alloc);
    writer.reset({});
    writer.setHeader("Content-Type", "text/plain");
    BlockPool pool;
    ByteBuffer output;
    OutputSink sink(output, pool);
    completeResponse(writer, RequestFacts{}, ResponseFacts{}, BodyState::absent, sink);
    EXPECT_NE(output.bytes().find("\r\nContent-Type: text/plain\r\n"), std::string_view::npos)
        << output.bytes();
    output.release(pool);
}

DetachedTask holdSocket(Socket socket, bool& hasRun) {
    hasRun = socket.isOpen();
    co_await EventLoop::sleepFor(std::chrono::milliseconds(1));
}

DetachedTask meetBadAlloc(Socket socket, bool& hasRun) {
    hasRun = socket.isOpen();
    co_await EventLoop::sleepFor(std::chrono::milliseconds(1));
    throw std::bad_alloc();
}

struct LoopFixture : ::testing::Test {
    void SetUp() override {
        SysCallFailure failure;
        loop = EventLoop::open(failure);
        ASSERT_TRUE(loop) << failure.call;
        ASSERT_EQ(pipe(ends), 0);
        close(ends[1]);
    }
    std::unique_ptr<EventLoop> loop;
    int ends[2]{};
};

TEST_F(LoopFixture, TaskWithoutAFrameNeverStartsAndClosesItsSocket) {
    bool hasRun = false;
    failNextAllocation = true;
    holdSocket(Socket(ends[0]), hasRun);
    EXPECT_FALSE(hasRun);
    EXPECT_FALSE(isOpen(ends[0]));
}

// Stops 'loop' after 'delay', noting that it ran.
DetachedTask stopAfter(EventLoop& loop, std::chrono::milliseconds delay, bool& hasRun) {
    co_await EventLoop::sleepFor(delay);
    hasRun = true;
    loop.stop();
}

TEST_F(LoopFixture, TaskThatMeetsBadAllocEndsAloneAndTheLoopGoesOn) {
    bool failingHasRun = false, laterHasRun = false;
    meetBadAlloc(Socket(ends[0]), failingHasRun);
    ASSERT_TRUE(failingHasRun);
    stopAfter(*loop, std::chrono::milliseconds(20), laterHasRun);
    loop->run();
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_TRUE(laterHasRun);
}

// Waits for the loop's next round, as a connection that has used its turn does.
struct NextRound {
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) noexcept {
        return EventLoop::current().resumeLater(handle);
    }
    void await_resume() const noexcept {}
};

DetachedTask waitForNextRound(bool& hasGoneOn) {
    failNextAllocation = true; // the loop's first note of a task to resume later
    co_await NextRound{};
    hasGoneOn = true;
}

// A task whose wait for the next round cannot be noted goes on at once: nothing would resume it.
TEST_F(LoopFixture, WaitForTheNextRoundThatCannotBeNotedGoesOnAtOnce) {
    bool hasGoneOn = false;
    waitForNextRound(hasGoneOn);
    EXPECT_TRUE(hasGoneOn);
}

ServerTask neverEnds(bool& hasRun) {
    hasRun = true;
    co_await EventLoop::sleepFor(std::chrono::hours(1));
}

TEST_F(LoopFixture, ServerTaskWithoutAFrameEndsItsLoopWithTheFailure) {
    bool hasRun = false;
    failNextAllocation = true;
    ServerTask task = neverEnds(hasRun);
    EXPECT_FALSE(hasRun);
    SysCallFailure failure = loop->run();
    EXPECT_STREQ(failure.call, "operator new");
    EXPECT_EQ(failure.error, ENOMEM);
}

ServerTask meetsBadAllocLater() {
    co_await EventLoop::sleepFor(std::chrono::milliseconds(1));
    throw std::bad_alloc();
}

TEST_F(LoopFixture, ServerTaskThatMeetsBadAllocEndsItsLoopWithTheFailure) {
    ServerTask task = meetsBadAllocLater();
    SysCallFailure failure = loop->run();
    EXPECT_STREQ(failure.call, "operator new");
    EXPECT_EQ(failure.error, ENOMEM);
}

} // namespace
