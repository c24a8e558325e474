// body: the skipper over length and chunked bodies, each case fed at once and again split at
// every byte boundary: where the body ends (so the next request keeps its bytes), how many payload
// bytes it passed, malformed framing, and the skip limit.
#include "httpfront/body.hpp"

#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using httpfront::BodySkipper;
using Status = BodySkipper::Status;
using testing_support::PrintTo;
using testing_support::rowName;

std::string_view statusName(Status status) {
    switch (status) {
    case Status::needMore:
        return "needMore";
    case Status::ended:
        return "ended";
    case Status::limitReached:
        return "limitReached";
    case Status::failed:
        return "failed";
    }
    return "?";
}

// Where skipping stopped: the status, the input used up and the payload bytes passed.
struct Skipped {
    std::string_view status;
    std::size_t consumed;
    std::size_t payload;
    bool operator==(const Skipped&) const = default;
    friend void PrintTo(const Skipped& s, std::ostream* os) {
        *os << s.status << " consumed=" << s.consumed << " payload=" << s.payload;
    }
};

// Feeds 'input' the way the connection does: what a call leaves unconsumed is offered again
// with the bytes that arrive next. The input arrives in two pieces, split at 'split'.
Skipped skipInTwo(std::int64_t length, bool isChunked, std::string_view input, std::size_t limit,
                  std::size_t split) {
    BodySkipper skipper(length, isChunked);
    BodySkipper::Step step = skipper.skip(input.substr(0, split), limit);
    std::size_t consumed = step.consumed;
    if (step.status == Status::needMore) {
        step = skipper.skip(input.substr(consumed), limit);
        consumed += step.consumed;
    }
    return {statusName(step.status), consumed, skipper.skipped()};
}

struct BodyCase {
    const char* name;
    std::int64_t length; // the declared Content-Length (ignored when chunked)
    bool isChunked;
    std::string_view input;
    std::size_t limit;
    std::string_view want;
    std::size_t consumed; // input used up (checked unless the framing failed)
    std::size_t payload;
};

class SkipBody : public testing::TestWithParam<BodyCase> {};

TEST_P(SkipBody, FindsTheEndAtOnceAndSplitAnywhere) {
    const BodyCase& c = GetParam();
    Skipped whole = skipInTwo(c.length, c.isChunked, c.input, c.limit, c.input.size());
    ASSERT_EQ(whole.status, c.want);
    if (c.want != "failed") {
        EXPECT_EQ(whole.consumed, c.consumed);
        EXPECT_EQ(whole.payload, c.payload);
    }
    for (std::size_t split = 0; split < c.input.size(); ++split) {
        Skipped pieces = skipInTwo(c.length, c.isChunked, c.input, c.limit, split);
        if (c.want == "failed")
            EXPECT_EQ(pieces.status, whole.status) << "split at " << split;
        else
            EXPECT_EQ(pieces, whole) << "split at " << split;
    }
}

constexpr std::size_t noLimit = SIZE_MAX;

// A chunk-size line may hold 4,096 bytes before its line feed, the trailer section 4,096 in all;
// more is malformed whether or not the line's end has arrived yet.
std::string sizeLineOf(std::size_t bytesBeforeLineFeed) {
    return "5;" + std::string(bytesBeforeLineFeed - 3, 'x') + "\r\nhello\r\n0\r\n\r\n";
}
std::string trailersOf(std::size_t sectionBytes) {
    return "0\r\nX: " + std::string(sectionBytes - 7, 'x') + "\r\n\r\n";
}
const std::string longestSizeLine = sizeLineOf(4096);
const std::string overlongSizeLine = sizeLineOf(4097);
const std::string longestTrailers = trailersOf(4096);
const std::string overlongTrailers = trailersOf(4097);

INSTANTIATE_TEST_SUITE_P(
    All, SkipBody,
    testing::Values(
        // ---- length ----
        BodyCase{.name = "emptyLength",
                 .length = 0,
                 .isChunked = false,
                 .input = "GET /next",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "lengthExact",
                 .length = 5,
                 .isChunked = false,
                 .input = "hello",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 5,
                 .payload = 5},
        BodyCase{.name = "lengthLeavesNextRequest",
                 .length = 5,
                 .isChunked = false,
                 .input = "helloGET /",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 5,
                 .payload = 5},
        BodyCase{.name = "lengthShort",
                 .length = 8,
                 .isChunked = false,
                 .input = "hello",
                 .limit = noLimit,
                 .want = "needMore",
                 .consumed = 5,
                 .payload = 5},
        BodyCase{.name = "lengthOverLimit",
                 .length = 10,
                 .isChunked = false,
                 .input = "0123456789",
                 .limit = 4,
                 .want = "limitReached",
                 .consumed = 4,
                 .payload = 4},
        BodyCase{.name = "lengthEndsAtLimit",
                 .length = 5,
                 .isChunked = false,
                 .input = "helloGET",
                 .limit = 5,
                 .want = "ended",
                 .consumed = 5,
                 .payload = 5},

        // ---- chunked ----
        BodyCase{.name = "chunked",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 26,
                 .payload = 11},
        BodyCase{.name = "upperAndLowerHex",
                 .length = 0,
                 .isChunked = true,
                 .input = "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 36,
                 .payload = 21},
        BodyCase{.name = "leadingZerosInSize",
                 .length = 0,
                 .isChunked = true,
                 .input = "0005\r\nhello\r\n000\r\n\r\n",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 20,
                 .payload = 5},
        BodyCase{.name = "extensions",
                 .length = 0,
                 .isChunked = true,
                 .input = "5;name=value;x\r\nhello\r\n0;last\r\n\r\n",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 33,
                 .payload = 5},
        BodyCase{.name = "spaceBeforeExtension",
                 .length = 0,
                 .isChunked = true,
                 .input = "5 ;x\r\nhello\r\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 18,
                 .payload = 5},
        BodyCase{.name = "trailers",
                 .length = 0,
                 .isChunked = true,
                 .input = "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\nGET",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 29,
                 .payload = 3},
        BodyCase{.name = "noChunks",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\n\r\n",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 5,
                 .payload = 0},
        BodyCase{.name = "sizeLineUnfinished",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\r\nhello\r\n0\r",
                 .limit = noLimit,
                 .want = "needMore",
                 .consumed = 10,
                 .payload = 5},
        BodyCase{.name = "trailerUnfinished",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\nX-A: 1\r\n",
                 .limit = noLimit,
                 .want = "needMore",
                 .consumed = 11,
                 .payload = 0},
        BodyCase{.name = "payloadLimitCountsDataOnly",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
                 .limit = 7,
                 .want = "limitReached",
                 .consumed = 15,
                 .payload = 7},
        BodyCase{.name = "chunkedEndsAtLimit",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\r\nhello\r\n0\r\n\r\n",
                 .limit = 5,
                 .want = "ended",
                 .consumed = 15,
                 .payload = 5},
        BodyCase{.name = "chunkedOneOverLimit",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\r\nhello\r\n0\r\n\r\n",
                 .limit = 4,
                 .want = "limitReached",
                 .consumed = 7,
                 .payload = 4},
        BodyCase{.name = "largestSize",
                 .length = 0,
                 .isChunked = true,
                 .input = "ffffffffffffffff\r\nabc",
                 .limit = noLimit,
                 .want = "needMore",
                 .consumed = 21,
                 .payload = 3},

        // ---- malformed chunked framing ----
        BodyCase{.name = "sizeNotHex",
                 .length = 0,
                 .isChunked = true,
                 .input = "x\r\nhello\r\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "sizeEmpty",
                 .length = 0,
                 .isChunked = true,
                 .input = "\r\nhello\r\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "sizeSigned",
                 .length = 0,
                 .isChunked = true,
                 .input = "+5\r\nhello\r\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "sizeOver64Bits",
                 .length = 0,
                 .isChunked = true,
                 .input = "10000000000000000\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "sizeBareLineFeed",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\nhello\r\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "dataLongerThanSize",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\r\nhello!\r\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "dataNotFollowedByLineEnd",
                 .length = 0,
                 .isChunked = true,
                 .input = "5\r\nhelloX\n0\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "trailerBareLineFeed",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\nX-A: 1\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        // Trailer lines are field lines: a name, a colon, a value without control bytes.
        BodyCase{.name = "trailerWithoutColon",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\nbad\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "trailerEmptyName",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\n: 1\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "trailerSpaceInName",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\nX A: 1\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "trailerControlByteInValue",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\nX-A: 1\x01\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "trailerFirstLineFolded",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\n X-A: 1\r\n\r\n",
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "trailerFoldedValue",
                 .length = 0,
                 .isChunked = true,
                 .input = "0\r\nX-A: 1\r\n 2\r\n\r\n",
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = 17,
                 .payload = 0},

        // ---- limits on framing lines ----
        BodyCase{.name = "longestSizeLine",
                 .length = 0,
                 .isChunked = true,
                 .input = longestSizeLine,
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = longestSizeLine.size(),
                 .payload = 5},
        BodyCase{.name = "overlongSizeLine",
                 .length = 0,
                 .isChunked = true,
                 .input = overlongSizeLine,
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0},
        BodyCase{.name = "longestTrailers",
                 .length = 0,
                 .isChunked = true,
                 .input = longestTrailers,
                 .limit = noLimit,
                 .want = "ended",
                 .consumed = longestTrailers.size(),
                 .payload = 0},
        BodyCase{.name = "overlongTrailers",
                 .length = 0,
                 .isChunked = true,
                 .input = overlongTrailers,
                 .limit = noLimit,
                 .want = "failed",
                 .consumed = 0,
                 .payload = 0}),
    rowName);

} // namespace
