// pacing: a connection's share of its loop's turn, and when its replies may wait to leave
// together.
#include "httpfront/pacing.hpp"

#include "support/rows.hpp"

#include <gtest/gtest.h>

namespace {

using namespace httpfront;
using testing_support::PrintTo;
using testing_support::rowName;

TEST(Turn, AllowsItsReadsAndHeadsThenNoMoreUntilTheNextTurn) {
    Turn turn;
    for (int i = 0; i < readsPerTurn; ++i) {
        // The allowance is asked before each count, so a limit that comes too early fails here
        // with the number of the read, and the check after the loop shows that it does not come
        // too late.
        ASSERT_TRUE(turn.mayRead()) << i;
        turn.countRead();
    }
    EXPECT_FALSE(turn.mayRead());
    for (int i = 0; i < headsPerTurn; ++i) {
        ASSERT_TRUE(turn.mayReadHead()) << i;
        turn.countHead();
    }
    EXPECT_FALSE(turn.mayReadHead());
    // Ending the turn does not wipe its record: isUsed() is still true after end(), and it takes
    // begin() to clear it and open both allowances again.
    turn.end();
    EXPECT_TRUE(turn.isUsed());
    turn.begin();
    EXPECT_TRUE(turn.mayRead());
    EXPECT_TRUE(turn.mayReadHead());
    EXPECT_FALSE(turn.isUsed());
}

// Whether a reply waits in the output for the next pipelined request's.
struct BatchCase {
    const char* name;
    BatchFacts facts;
    bool holds;
};
class Batching : public testing::TestWithParam<BatchCase> {};
TEST_P(Batching, HoldsOnlyWhileTheNextRequestCanJoinIt) {
    EXPECT_EQ(holdsForBatch(GetParam().facts), GetParam().holds);
}
constexpr BatchFacts pipelined{.hasNextRequest = true, .keepsConnection = true, .outputSize = 200};
INSTANTIATE_TEST_SUITE_P(
    All, Batching,
    testing::Values(BatchCase{.name = "nextRequestBuffered", .facts = pipelined, .holds = true},
                    BatchCase{.name = "justUnderTheLimit",
                              .facts = {.hasNextRequest = true,
                                        .keepsConnection = true,
                                        .outputSize = batchedOutputLimit - 1},
                              .holds = true},
                    // Each of these sends at once.
                    BatchCase{.name = "nothingBuffered",
                              .facts = {.keepsConnection = true, .outputSize = 200},
                              .holds = false},
                    BatchCase{.name = "connectionCloses",
                              .facts = {.hasNextRequest = true, .outputSize = 200},
                              .holds = false},
                    BatchCase{.name = "bodyInTheWay",
                              .facts = {.hasNextRequest = true,
                                        .keepsConnection = true,
                                        .dropsBody = true,
                                        .outputSize = 200},
                              .holds = false},
                    BatchCase{.name = "atTheLimit",
                              .facts = {.hasNextRequest = true,
                                        .keepsConnection = true,
                                        .outputSize = batchedOutputLimit},
                              .holds = false}),
    rowName);

} // namespace
