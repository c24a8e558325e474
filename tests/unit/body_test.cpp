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

TEST_P(SkipBody, Table) {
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
        BodyCase{"emptyLength", 0, false, "GET /next", noLimit, "ended", 0, 0},
        BodyCase{"lengthExact", 5, false, "hello", noLimit, "ended", 5, 5},
        BodyCase{"lengthLeavesNextRequest", 5, false, "helloGET /", noLimit, "ended", 5, 5},
        BodyCase{"lengthShort", 8, false, "hello", noLimit, "needMore", 5, 5},
        BodyCase{"lengthOverLimit", 10, false, "0123456789", 4, "limitReached", 4, 4},
        BodyCase{"lengthEndsAtLimit", 5, false, "helloGET", 5, "ended", 5, 5},

        // ---- chunked ----
        BodyCase{"chunked", 0, true, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET", noLimit, "ended",
                 26, 11},
        BodyCase{"upperAndLowerHex", 0, true, "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n",
                 noLimit, "ended", 36, 21},
        BodyCase{"leadingZerosInSize", 0, true, "0005\r\nhello\r\n000\r\n\r\n", noLimit, "ended",
                 20, 5},
        BodyCase{"extensions", 0, true, "5;name=value;x\r\nhello\r\n0;last\r\n\r\n", noLimit,
                 "ended", 33, 5},
        BodyCase{"spaceBeforeExtension", 0, true, "5 ;x\r\nhello\r\n0\r\n\r\n", noLimit, "ended",
                 18, 5},
        BodyCase{"trailers", 0, true, "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\nGET", noLimit,
                 "ended", 29, 3},
        BodyCase{"noChunks", 0, true, "0\r\n\r\n", noLimit, "ended", 5, 0},
        BodyCase{"sizeLineUnfinished", 0, true, "5\r\nhello\r\n0\r", noLimit, "needMore", 10, 5},
        BodyCase{"trailerUnfinished", 0, true, "0\r\nX-A: 1\r\n", noLimit, "needMore", 11, 0},
        BodyCase{"payloadLimitCountsDataOnly", 0, true, "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 7,
                 "limitReached", 15, 7},
        BodyCase{"chunkedEndsAtLimit", 0, true, "5\r\nhello\r\n0\r\n\r\n", 5, "ended", 15, 5},
        BodyCase{"chunkedOneOverLimit", 0, true, "5\r\nhello\r\n0\r\n\r\n", 4, "limitReached", 7,
                 4},
        BodyCase{"largestSize", 0, true, "ffffffffffffffff\r\nabc", noLimit, "needMore", 21, 3},

        // ---- malformed chunked framing ----
        BodyCase{"sizeNotHex", 0, true, "x\r\nhello\r\n0\r\n\r\n", noLimit, "failed", 0, 0},
        BodyCase{"sizeEmpty", 0, true, "\r\nhello\r\n0\r\n\r\n", noLimit, "failed", 0, 0},
        BodyCase{"sizeSigned", 0, true, "+5\r\nhello\r\n0\r\n\r\n", noLimit, "failed", 0, 0},
        BodyCase{"sizeOver64Bits", 0, true, "10000000000000000\r\n", noLimit, "failed", 0, 0},
        BodyCase{"sizeBareLineFeed", 0, true, "5\nhello\r\n0\r\n\r\n", noLimit, "failed", 0, 0},
        BodyCase{"dataLongerThanSize", 0, true, "5\r\nhello!\r\n0\r\n\r\n", noLimit, "failed", 0,
                 0},
        BodyCase{"dataNotFollowedByLineEnd", 0, true, "5\r\nhelloX\n0\r\n\r\n", noLimit, "failed",
                 0, 0},
        BodyCase{"trailerBareLineFeed", 0, true, "0\r\nX-A: 1\n\r\n", noLimit, "failed", 0, 0},
        // Trailer lines are field lines: a name, a colon, a value without control bytes.
        BodyCase{"trailerWithoutColon", 0, true, "0\r\nbad\r\n\r\n", noLimit, "failed", 0, 0},
        BodyCase{"trailerEmptyName", 0, true, "0\r\n: 1\r\n\r\n", noLimit, "failed", 0, 0},
        BodyCase{"trailerSpaceInName", 0, true, "0\r\nX A: 1\r\n\r\n", noLimit, "failed", 0, 0},
        BodyCase{"trailerControlByteInValue", 0, true, "0\r\nX-A: 1\x01\r\n\r\n", noLimit, "failed",
                 0, 0},
        BodyCase{"trailerFirstLineFolded", 0, true, "0\r\n X-A: 1\r\n\r\n", noLimit, "failed", 0,
                 0},
        BodyCase{"trailerFoldedValue", 0, true, "0\r\nX-A: 1\r\n 2\r\n\r\n", noLimit, "ended", 17,
                 0},

        // ---- limits on framing lines ----
        BodyCase{"longestSizeLine", 0, true, longestSizeLine, noLimit, "ended",
                 longestSizeLine.size(), 5},
        BodyCase{"overlongSizeLine", 0, true, overlongSizeLine, noLimit, "failed", 0, 0},
        BodyCase{"longestTrailers", 0, true, longestTrailers, noLimit, "ended",
                 longestTrailers.size(), 0},
        BodyCase{"overlongTrailers", 0, true, overlongTrailers, noLimit, "failed", 0, 0}),
    rowName);

} // namespace
