// response: what a reply carries of the handler's calls, as the reply writer writes it: the
// committed fields (sorting, sanitising, what a commit freezes), the results of body writes, the
// framing of a body that outgrows the 2,048-byte buffer, and the last head written again.
#include "httpfront/response.hpp"
#include "httpfront/text.hpp"

#include "support/bytes.hpp"
#include "support/client.hpp"
#include "support/rows.hpp"
#include "support/sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using httpfront::ConnectionField;
using httpfront::HeadPlan;
using httpfront::ReplyWriter;
using httpfront::RequestKind;
using httpfront::ResponseWriter;
using httpfront::WriteResult;

using testing_support::pattern;
using testing_support::PrintTo;
using testing_support::rowName;
using testing_support::StringSink;

constexpr RequestKind get11{};
constexpr RequestKind head11{.isHead = true};
constexpr RequestKind get10{.isAtLeast11 = false};
// A plan that writes none of the front's fields: the reply holds what the handler made alone.
constexpr HeadPlan handlerPartOnly{.writesDate = false};

// What a handler does to its writer.
using Fill = void (*)(ResponseWriter& writer);

// The reply 'writer' writes for a request of 'kind' after 'fill', with 'plan'; Date values
// masked.
std::string reply(ReplyWriter& writer, Fill fill, RequestKind kind = get11,
                  HeadPlan plan = handlerPartOnly) {
    writer.reset(kind);
    fill(writer);
    writer.finish();
    StringSink sink;
    writer.writeReply(plan, sink);
    return testing_support::maskDates(sink.bytes);
}

// The field lines of a reply's head: after its status line, up to the empty line.
std::string fieldLines(std::string_view reply) {
    std::size_t start = reply.find("\r\n") + 2;
    return std::string(reply.substr(start, reply.find("\r\n\r\n", start - 2) + 2 - start));
}
// The bytes after a reply's head.
std::string bodyOf(std::string_view reply) {
    return std::string(reply.substr(reply.find("\r\n\r\n") + 4));
}

// ---- the committed fields ----

struct HeadCase {
    const char* name;
    Fill fill;              // sets fields, then commits
    std::string_view lines; // the field lines the reply carries
};
class CommittedHead : public testing::TestWithParam<HeadCase> {};
TEST_P(CommittedHead, CarriesTheFieldsAsTheyWereWhenCommitted) {
    ReplyWriter writer;
    EXPECT_EQ(fieldLines(reply(writer, GetParam().fill)), GetParam().lines);
}
INSTANTIATE_TEST_SUITE_P(
    All, CommittedHead,
    testing::Values(HeadCase{"sortedByCanonicalName",
                             [](ResponseWriter& w) {
                                 w.setHeader("x-b", "3");
                                 w.setHeader("content-type", "2");
                                 w.setHeader("X-A", "4");
                                 w.setHeader("a", "1");
                                 w.setHeader("X_a", "5");
                                 w.commitStatus(200);
                             },
                             "A: 1\r\nContent-Type: 2\r\nX-A: 4\r\nX-B: 3\r\nX_a: 5\r\n"},
                    HeadCase{"setReplacesInAnyLetterCase",
                             [](ResponseWriter& w) {
                                 w.setHeader("x-gc-msg-type", "1");
                                 w.setHeader("X-GC-MSG-TYPE", "2");
                                 w.commitStatus(200);
                             },
                             "X-Gc-Msg-Type: 2\r\n"},
                    HeadCase{"crAndLfBecomeSpaces",
                             [](ResponseWriter& w) {
                                 w.setHeader("X-V", "a\r\nb\rc\nd");
                                 w.commitStatus(200);
                             },
                             "X-V: a  b c d\r\n"},
                    HeadCase{"valueTrimmed",
                             [](ResponseWriter& w) {
                                 w.setHeader("X-V", " \t\r\n v \t w \n\t ");
                                 w.setHeader("X-Empty", " \r\n ");
                                 w.commitStatus(200);
                             },
                             "X-Empty: \r\nX-V: v \t w\r\n"},
                    HeadCase{"invalidNamesLeftOut",
                             [](ResponseWriter& w) {
                                 w.setHeader("Bad Name", "1");
                                 w.setHeader("X(y)", "2");
                                 w.setHeader("", "3");
                                 w.setHeader("X-\xc3\xa9", "4");
                                 w.setHeader("Bad:Name", "5");
                                 w.setHeader("Good", "6");
                                 w.commitStatus(200);
                             },
                             "Good: 6\r\n"},
                    HeadCase{"deletedFieldGone",
                             [](ResponseWriter& w) {
                                 w.setHeader("A", "1");
                                 w.setHeader("B", "2");
                                 w.setHeader("C", "3");
                                 w.deleteHeader("a");
                                 w.deleteHeader("Missing");
                                 w.commitStatus(200);
                             },
                             "B: 2\r\nC: 3\r\n"},
                    HeadCase{"fieldsAfterCommitStatusNotSent",
                             [](ResponseWriter& w) {
                                 w.setHeader("A", "1");
                                 w.commitStatus(404);
                                 w.setHeader("B", "2");
                                 w.setHeader("A", "changed");
                                 w.commitStatus(500);
                             },
                             "A: 1\r\n"},
                    HeadCase{"fieldsAfterFirstWriteNotSent",
                             [](ResponseWriter& w) {
                                 w.setHeader("A", "1");
                                 w.write("x");
                                 w.deleteHeader("A");
                                 w.setHeader("B", "2");
                             },
                             "A: 1\r\n"},
                    HeadCase{"finishCommitsWhatIsSet",
                             [](ResponseWriter& w) { w.setHeader("A", "1"); }, "A: 1\r\n"}),
    rowName);

// A head planned without the handler's Connection field loses that line alone, and the next
// reply with the same fields gets it back.
TEST(CommittedHead, PlanLeavesOutOnlyTheHandlersConnectionLine) {
    ReplyWriter writer;
    Fill fill = [](ResponseWriter& w) {
        w.setHeader("A", "1");
        w.setHeader("Connection", "keep-alive");
        w.setHeader("Z", "2");
        w.commitStatus(204);
    };
    EXPECT_EQ(reply(writer, fill, get11, {.writesDate = false, .keepsHandlerConnection = false}),
              "HTTP/1.1 204 No Content\r\nA: 1\r\nZ: 2\r\n\r\n");
    EXPECT_EQ(reply(writer, fill, get11, {.writesDate = false, .keepsHandlerConnection = true}),
              "HTTP/1.1 204 No Content\r\nA: 1\r\nConnection: keep-alive\r\nZ: 2\r\n\r\n");
}

TEST(CommittedHead, StatusIsTheFirstCommittedOrTwoHundred) {
    ReplyWriter writer;
    writer.reset(get11);
    writer.commitStatus(404);
    writer.commitStatus(500);
    EXPECT_EQ(writer.output().status, 404);
    writer.reset(get11);
    writer.write("x");
    writer.commitStatus(500);
    EXPECT_EQ(writer.output().status, 200);
    writer.reset(get11);
    writer.finish();
    EXPECT_EQ(writer.output().status, 200);
}

TEST(CommittedHead, ResetForgetsTheLastRequest) {
    ReplyWriter writer;
    reply(writer, [](ResponseWriter& w) {
        w.setHeader("A", "1");
        w.write(std::string(3000, 'x'));
    });
    writer.reset(get11);
    EXPECT_EQ(writer.header("A"), "");
    EXPECT_FALSE(writer.output().isCommitted);
    writer.write("y");
    writer.finish();
    EXPECT_FALSE(writer.output().hasOverflowed);
    StringSink sink;
    writer.writeReply(handlerPartOnly, sink);
    EXPECT_EQ(sink.bytes, "HTTP/1.1 200 OK\r\n\r\ny");
}

// ---- a head written again ----

// What a handler does to its writer, for replies that follow one another.
struct Output {
    const char* name;
    Fill fill;
};
const Output outputs[] = {
    {"plain", [](ResponseWriter& w) { w.setHeader("Content-Type", "text/plain"), w.write("abc"); }},
    {"plainOtherBody",
     [](ResponseWriter& w) { w.setHeader("Content-Type", "text/plain"), w.write("xyz"); }},
    {"plainLonger",
     [](ResponseWriter& w) { w.setHeader("Content-Type", "text/plain"), w.write("abcd"); }},
    {"stepOne", [](ResponseWriter& w) { w.setHeader("X-Step", "1"), w.write("abc"); }},
    {"stepTwo", [](ResponseWriter& w) { w.setHeader("X-Step", "2"), w.write("abc"); }},
    {"stepDeleted",
     [](ResponseWriter& w) {
         w.setHeader("X-Step", "1"), w.deleteHeader("X-Step"), w.write("abc");
     }},
    {"html", [](ResponseWriter& w) { w.write("<html>"); }},
    {"pdf", [](ResponseWriter& w) { w.write("%PDF-x"); }},
    {"created",
     [](ResponseWriter& w) {
         w.setHeader("Content-Type", "text/plain"), w.commitStatus(201), w.write("abc");
     }},
    {"ownConnection",
     [](ResponseWriter& w) { w.setHeader("Connection", "keep-alive"), w.write("abc"); }},
    {"overflowing", [](ResponseWriter& w) { w.write(pattern(3000)); }},
    {"overflowingPdf", [](ResponseWriter& w) { w.write("%PDF-" + pattern(2995)); }},
    {"empty", [](ResponseWriter&) {}},
};
// Plans as routing makes them for such outputs, and some it makes for others.
const HeadPlan plans[] = {
    {.writesDate = false},
    {.writesDate = true, .writesLength = true},
    {.writesLength = true, .sniffsType = true},
    {.sniffsType = true, .connection = ConnectionField::close},
    {.keepsHandlerConnection = false, .connection = ConnectionField::keepAlive},
};
const RequestKind requestKinds[] = {get11, head11, get10};

// A writer keeps its last head for the next reply: whatever came before, its reply is what a new
// writer writes, so no changed field, status, body size, sniffed sample, version or plan is ever
// answered with the kept head, and the same ones are (the pairs of a row with itself).
TEST(HeadWrittenAgain, IsWhatANewWriterWritesAfterAnyReply) {
    for (const Output& second : outputs)
        for (HeadPlan plan : plans)
            for (RequestKind kind : requestKinds) {
                ReplyWriter fresh;
                std::string want = reply(fresh, second.fill, kind, plan);
                for (const Output& first : outputs)
                    for (HeadPlan firstPlan : {plan, plans[1]})
                        for (RequestKind firstKind : requestKinds) {
                            ReplyWriter reused;
                            reply(reused, first.fill, firstKind, firstPlan);
                            ASSERT_EQ(reply(reused, second.fill, kind, plan), want)
                                << first.name << " then " << second.name << ", plan "
                                << &plan - plans;
                        }
            }
}

// The kept head's Date is renewed: a reply in a later second than the kept head's carries the
// later second's Date.
TEST(HeadWrittenAgain, CarriesTheCurrentDate) {
    ReplyWriter writer;
    auto dateOfReply = [&writer] {
        writer.reset(get11);
        writer.write("abc");
        writer.finish();
        StringSink sink;
        writer.writeReply({.writesDate = true, .writesLength = true}, sink);
        std::size_t at = sink.bytes.find("\r\nDate: ");
        return at == std::string::npos ? std::string() : sink.bytes.substr(at + 8, 29);
    };
    std::string first = dateOfReply();
    ASSERT_EQ(first.size(), 29u);
    // The Date text changes once a second: wait for the next one (at most about a second).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (httpfront::currentHttpDate() == first && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string before(httpfront::currentHttpDate());
    ASSERT_NE(before, first);
    std::string second = dateOfReply();
    std::string after(httpfront::currentHttpDate());
    EXPECT_TRUE(second == before || second == after) << second;
}

// ---- body writes ----

struct WriteCase {
    const char* name;
    Fill before;
    std::string_view data;
    std::size_t count;
    bool isError;
    std::string_view body; // the reply's body afterwards
};
class BodyWrite : public testing::TestWithParam<WriteCase> {};
TEST_P(BodyWrite, TakesWhatTheStatusAndTheDeclaredLengthAllow) {
    const WriteCase& c = GetParam();
    ReplyWriter writer;
    writer.reset(get11);
    c.before(writer);
    WriteResult result = writer.write(c.data);
    EXPECT_EQ(result.count, c.count);
    EXPECT_EQ(result.error != nullptr, c.isError);
    writer.finish();
    StringSink sink;
    writer.writeReply(handlerPartOnly, sink);
    EXPECT_EQ(bodyOf(sink.bytes), c.body);
}
INSTANTIATE_TEST_SUITE_P(
    All, BodyWrite,
    testing::Values(WriteCase{.name = "plain",
                              .before = [](ResponseWriter&) {},
                              .data = "abc",
                              .count = 3,
                              .isError = false,
                              .body = "abc"},
                    WriteCase{.name = "noContent",
                              .before = [](ResponseWriter& w) { w.commitStatus(204); },
                              .data = "abc",
                              .count = 0,
                              .isError = true,
                              .body = ""},
                    WriteCase{.name = "notModified",
                              .before = [](ResponseWriter& w) { w.commitStatus(304); },
                              .data = "abc",
                              .count = 0,
                              .isError = true,
                              .body = ""},
                    WriteCase{.name = "informational",
                              .before = [](ResponseWriter& w) { w.commitStatus(103); },
                              .data = "abc",
                              .count = 0,
                              .isError = true,
                              .body = ""},
                    WriteCase{.name = "withinDeclaredLength",
                              .before =
                                  [](ResponseWriter& w) {
                                      w.setHeader("Content-Length", "5");
                                      w.write("ab");
                                  },
                              .data = "cde",
                              .count = 3,
                              .isError = false,
                              .body = "abcde"},
                    WriteCase{.name = "beyondDeclaredLength",
                              .before =
                                  [](ResponseWriter& w) {
                                      w.setHeader("Content-Length", "4");
                                      w.write("ab");
                                  },
                              .data = "cde",
                              .count = 0,
                              .isError = true,
                              .body = "ab"}),
    rowName);

// ---- a body that outgrows the buffer ----

std::string chunk(std::string_view sizeHex, std::string_view data) {
    // The size is given as hex text and is not checked against the data, so a row that changes its
    // data must change the size too: 2,048 bytes are "800".
    return std::string(sizeHex) + "\r\n" + std::string(data) + "\r\n";
}

struct FramingCase {
    const char* name;
    RequestKind kind = get11;
    bool setsLength = false;         // the handler sets Content-Length: 5000
    std::vector<std::size_t> writes; // sizes of consecutive writes of pattern()
    bool overflows = true;
    bool isChunked = false;
    std::string body; // the reply's body
};
class Overflow : public testing::TestWithParam<FramingCase> {};
TEST_P(Overflow, FramesTheBodyByVersionAndLength) {
    const FramingCase& c = GetParam();
    ReplyWriter writer;
    writer.reset(c.kind);
    if (c.setsLength)
        writer.setHeader("Content-Length", "5000");
    std::size_t offset = 0;
    for (std::size_t size : c.writes) {
        EXPECT_EQ(writer.write(pattern(size, offset)).count, size);
        offset += size;
    }
    writer.finish();
    EXPECT_EQ(writer.output().hasOverflowed, c.overflows);
    StringSink sink;
    writer.writeReply(handlerPartOnly, sink);
    std::string head = c.kind.isAtLeast11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    if (c.setsLength)
        head += "Content-Length: 5000\r\n";
    if (c.isChunked)
        head += "Transfer-Encoding: chunked\r\n";
    EXPECT_TRUE(testing_support::sameBytes(sink.bytes, head + "\r\n" + c.body));
}
INSTANTIATE_TEST_SUITE_P(
    All, Overflow,
    testing::Values(FramingCase{.name = "fullBufferStays",
                                .writes = {2000, 48},
                                .overflows = false,
                                .body = pattern(2048)},
                    FramingCase{.name = "oneByteOverChunked",
                                .writes = {2048, 1},
                                .isChunked = true,
                                .body = chunk("800", pattern(2048)) + chunk("1", pattern(1, 2048)) +
                                        "0\r\n\r\n"},
                    FramingCase{.name = "piecesChunkedByBuffer",
                                .writes = {1000, 1000, 1000, 1000, 1000},
                                .isChunked = true,
                                .body = chunk("800", pattern(2048)) +
                                        chunk("800", pattern(2048, 2048)) +
                                        chunk("388", pattern(904, 4096)) + "0\r\n\r\n"},
                    FramingCase{.name = "largeWriteIsOneChunk",
                                .writes = {100, 5000},
                                .isChunked = true,
                                .body = chunk("800", pattern(2048)) +
                                        chunk("bec", pattern(3052, 2048)) + "0\r\n\r\n"},
                    FramingCase{.name = "largeFirstWriteIsOneChunk",
                                .writes = {5000},
                                .isChunked = true,
                                .body = chunk("1388", pattern(5000)) + "0\r\n\r\n"},
                    FramingCase{.name = "rawFor10",
                                .kind = get10,
                                .writes = {1000, 1000, 1000, 1000, 1000},
                                .body = pattern(5000)},
                    FramingCase{.name = "rawWithDeclaredLength",
                                .setsLength = true,
                                .writes = {1000, 1000, 1000, 1000, 1000},
                                .body = pattern(5000)},
                    FramingCase{.name = "droppedForHead",
                                .kind = head11,
                                .writes = {1000, 1000, 1000, 1000, 1000},
                                .body = ""}),
    rowName);

// A body that outgrew the buffer is sniffed from its first bytes, not from a later piece.
TEST(Overflow, SniffsTheTypeFromTheBodysFirstBytes) {
    ReplyWriter writer;
    std::string sent = reply(
        writer, [](ResponseWriter& w) { w.write("%PDF-" + pattern(2100)), w.write(pattern(900)); },
        get11, {.writesDate = false, .sniffsType = true});
    EXPECT_EQ(fieldLines(sent), "Content-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n");
}

} // namespace
