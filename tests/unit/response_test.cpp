// response: the committed head (sorting, sanitising, what a commit freezes), the results of
// body writes, and the framing of a body that outgrows the 2,048-byte buffer.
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
using httpfront::ResponseWriter;
using httpfront::WriteResult;

using testing_support::pattern;
using testing_support::PrintTo;
using testing_support::rowName;
using testing_support::StringSink;

// ---- the committed head ----

struct HeadCase {
    const char* name;
    // A plain function pointer, so a row's lambda can capture nothing. It has to commit the head
    // itself, through writeHeader(), write() or finish(), because the test does not do so and
    // checks isCommitted() right after the call.
    void (*fill)(ResponseWriter& writer); // sets fields, then commits
    // The field lines as they go on the wire, each with its CRLF, but without the status line and
    // without the blank line that ends a head.
    std::string_view fields;              // committedFields() afterwards
};
// The rows run under the suite name All/CommittedHead, while the plain TESTs further down register
// as CommittedHead. That keeps this fixture and their default one in separate suites, which
// GoogleTest requires.
class CommittedHead : public testing::TestWithParam<HeadCase> {};
TEST_P(CommittedHead, Table) {
    ResponseWriter writer;
    // The arguments are isHead and isAtLeast11, so every row answers an HTTP/1.1 request that is
    // not HEAD.
    writer.reset(false, true);
    GetParam().fill(writer);
    EXPECT_TRUE(writer.isCommitted());
    EXPECT_EQ(writer.committedFields(), GetParam().fields);
}
INSTANTIATE_TEST_SUITE_P(
    All, CommittedHead,
    testing::Values(HeadCase{"sortedByCanonicalName",
                             [](ResponseWriter& w) {
                                 // Names are put in canonical case first (x-b becomes X-B) and
                                 // then ordered by byte. The hyphen is 0x2D and the underscore
                                 // 0x5F, so X_a comes after both X-A and X-B, and the letter after
                                 // an underscore is not capitalised.
                                 w.setHeader("x-b", "3");
                                 w.setHeader("content-type", "2");
                                 w.setHeader("X-A", "4");
                                 w.setHeader("a", "1");
                                 w.setHeader("X_a", "5");
                                 w.writeHeader(200);
                             },
                             "A: 1\r\nContent-Type: 2\r\nX-A: 4\r\nX-B: 3\r\nX_a: 5\r\n"},
                    HeadCase{"setReplacesInAnyLetterCase",
                             [](ResponseWriter& w) {
                                 // Both spellings have the canonical form X-Gc-Msg-Type, so the
                                 // second call overwrites the first value and one line is left.
                                 w.setHeader("x-gc-msg-type", "1");
                                 w.setHeader("X-GC-MSG-TYPE", "2");
                                 w.writeHeader(200);
                             },
                             "X-Gc-Msg-Type: 2\r\n"},
                    HeadCase{"crAndLfBecomeSpaces",
                             [](ResponseWriter& w) {
                                 // Each CR and each LF turns into one space of its own: the CRLF
                                 // after a gives two spaces, the lone CR and the lone LF one each.
                                 // A value can therefore not start a new header line.
                                 w.setHeader("X-V", "a\r\nb\rc\nd");
                                 w.writeHeader(200);
                             },
                             "X-V: a  b c d\r\n"},
                    HeadCase{"valueTrimmed",
                             [](ResponseWriter& w) {
                                 // Spaces, tabs, CR and LF go from both ends, while the space,
                                 // tab, space between v and w stays as it was.
                                 w.setHeader("X-V", " \t\r\n v \t w \n\t ");
                                 // A value of nothing but whitespace is trimmed to empty, yet the
                                 // field is still sent, as its name, a colon and a space.
                                 w.setHeader("X-Empty", " \r\n ");
                                 w.writeHeader(200);
                             },
                             "X-Empty: \r\nX-V: v \t w\r\n"},
                    HeadCase{"invalidNamesLeftOut",
                             [](ResponseWriter& w) {
                                 // A space, parentheses, an empty name, bytes above ASCII and a
                                 // colon each make a name invalid. Such a field is skipped without
                                 // an error and the valid one beside it is still committed.
                                 w.setHeader("Bad Name", "1");
                                 w.setHeader("X(y)", "2");
                                 w.setHeader("", "3");
                                 w.setHeader("X-\xc3\xa9", "4");
                                 w.setHeader("Bad:Name", "5");
                                 w.setHeader("Good", "6");
                                 w.writeHeader(200);
                             },
                             "Good: 6\r\n"},
                    HeadCase{"deletedFieldGone",
                             [](ResponseWriter& w) {
                                 w.setHeader("A", "1");
                                 w.setHeader("B", "2");
                                 w.setHeader("C", "3");
                                 // Deleting finds the field in any letter case, and deleting a
                                 // name that was not set changes nothing.
                                 w.deleteHeader("a");
                                 w.deleteHeader("Missing");
                                 w.writeHeader(200);
                             },
                             "B: 2\r\nC: 3\r\n"},
                    HeadCase{"fieldsAfterWriteHeaderNotSent",
                             [](ResponseWriter& w) {
                                 w.setHeader("A", "1");
                                 w.writeHeader(404);
                                 // The head froze at writeHeader(404), so neither a new field nor
                                 // a new value for an old one reaches it, and the second
                                 // writeHeader() does not commit again.
                                 w.setHeader("B", "2");
                                 w.setHeader("A", "changed");
                                 w.writeHeader(500);
                             },
                             "A: 1\r\n"},
                    HeadCase{"fieldsAfterFirstWriteNotSent",
                             [](ResponseWriter& w) {
                                 w.setHeader("A", "1");
                                 // The first body write commits the head by itself, so the
                                 // deletion after it comes too late to remove A.
                                 w.write("x");
                                 w.deleteHeader("A");
                                 w.setHeader("B", "2");
                             },
                             "A: 1\r\n"},
                    HeadCase{"finishCommitsWhatIsSet",
                             [](ResponseWriter& w) {
                                 w.setHeader("A", "1");
                                 w.finish();
                             },
                             "A: 1\r\n"}),
    rowName);

// A head planned without the handler's Connection field loses that line alone, and the next
// reply with the same fields gets it back.
TEST(CommittedHead, PlanLeavesOutOnlyTheHandlersConnectionLine) {
    // One writer serves both replies, so a Connection line dropped for the first could be missing
    // from the second if leaving it out changed anything the writer keeps.
    ResponseWriter writer;
    auto reply = [&writer](bool keepsHandlerConnection) {
        writer.reset(false, true);
        writer.setHeader("A", "1");
        writer.setHeader("Connection", "keep-alive");
        writer.setHeader("Z", "2");
        writer.writeHeader(204);
        StringSink sink;
        // Leaving the Date out makes the reply a fixed string that can be compared whole.
        writer.writeReply({.writesDate = false, .keepsHandlerConnection = keepsHandlerConnection},
                          sink);
        return sink.bytes;
    };
    // The reply without the line has to come first: only then does the second one show that the
    // line returns.
    EXPECT_EQ(reply(false), "HTTP/1.1 204 No Content\r\nA: 1\r\nZ: 2\r\n\r\n");
    EXPECT_EQ(reply(true),
              "HTTP/1.1 204 No Content\r\nA: 1\r\nConnection: keep-alive\r\nZ: 2\r\n\r\n");
}

// Three ways to a status: the first of two writeHeader() calls wins, a body write commits 200
// before a later 500 can count, and finish() on an untouched writer also gives 200.
TEST(CommittedHead, StatusIsTheFirstCommittedOrTwoHundred) {
    ResponseWriter writer;
    writer.reset(false, true);
    writer.writeHeader(404);
    writer.writeHeader(500);
    EXPECT_EQ(writer.status(), 404);
    writer.reset(false, true);
    writer.write("x");
    writer.writeHeader(500);
    EXPECT_EQ(writer.status(), 200);
    writer.reset(false, true);
    writer.finish();
    EXPECT_EQ(writer.status(), 200);
}

TEST(CommittedHead, ResetForgetsTheLastRequest) {
    ResponseWriter writer;
    writer.reset(false, true);
    writer.setHeader("A", "1");
    // With 3,000 bytes against a buffer of 2,048, the first request leaves overflow and framing
    // state behind, not just a field, for reset() to clear.
    writer.write(std::string(3000, 'x'));
    writer.finish();
    writer.reset(false, true);
    EXPECT_EQ(writer.header("A"), "");
    EXPECT_FALSE(writer.isCommitted());
    // A second, small body shows that the writer buffers again: "y" is held in the buffer, and
    // nothing is framed or marked as overflowed.
    writer.write("y");
    writer.finish();
    EXPECT_EQ(writer.committedFields(), "");
    EXPECT_FALSE(writer.hasOverflowed());
    EXPECT_EQ(writer.bufferedBody(), "y");
    EXPECT_EQ(writer.framedBody(), "");
}

// ---- a head written again ----

// What a handler does to its writer, for replies that follow one another.
struct Output {
    const char* name;
    void (*fill)(ResponseWriter& writer);
};
// Many rows differ from another in one respect only, so that a kept head reused by mistake would
// show. "abc" and "xyz" have the same length, "<html>" and "%PDF-x" are both 6 bytes but sniff
// differently, and the two overflowing bodies are both 3,000 bytes (5 + 2,995). Keep such pairs
// matched when editing a row.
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
         // Ends with the same fields as if X-Step had never been set, which a head kept from
         // stepOne must not be used for.
         w.setHeader("X-Step", "1"), w.deleteHeader("X-Step"), w.write("abc");
     }},
    {"html", [](ResponseWriter& w) { w.write("<html>"); }},
    {"pdf", [](ResponseWriter& w) { w.write("%PDF-x"); }},
    {"created",
     [](ResponseWriter& w) {
         // Same fields and body as the row "plain", so the status is the only difference between
         // the two.
         w.setHeader("Content-Type", "text/plain"), w.writeHeader(201), w.write("abc");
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
// The two request facts that reset() takes, in the order it takes them.
struct RequestKind {
    bool isHead;
    bool isAtLeast11;
};
const RequestKind requestKinds[] = {{false, true}, {true, true}, {false, false}};

// Writes the reply of 'output' to a request of 'kind' with 'plan'; Date values masked.
std::string reply(ResponseWriter& writer, const Output& output, RequestKind kind, HeadPlan plan) {
    // The order matters: reset() starts the request, the handler's part fills it, finish() commits
    // a head that is still open (the row "empty" commits nothing itself), and only then is the
    // reply written.
    writer.reset(kind.isHead, kind.isAtLeast11);
    output.fill(writer);
    writer.finish();
    StringSink sink;
    writer.writeReply(plan, sink);
    // Two replies compared with each other may be written in different seconds, so their Date
    // values are masked before they are compared.
    return testing_support::maskDates(sink.bytes);
}

// A writer keeps its last head for the next reply: whatever came before, its reply is what a new
// writer writes, so no changed field, status, body size, sniffed sample, version or plan is ever
// answered with the kept head, and the same ones are (the pairs of a row with itself).
TEST(HeadWrittenAgain, IsWhatANewWriterWritesAfterAnyReply) {
    // 13 outputs, 5 plans and 3 request kinds give 195 expected replies. Each is checked after 13
    // x 2 x 3 = 78 earlier replies, 15,210 pairs in all, so every row added to a table multiplies
    // the work.
    for (const Output& second : outputs)
        for (HeadPlan plan : plans)
            for (RequestKind kind : requestKinds) {
                // The expected bytes come from a writer that has answered nothing before, so it
                // has no earlier head to draw on.
                ResponseWriter fresh;
                std::string want = reply(fresh, second, kind, plan);
                // The earlier reply runs once with the same plan, where the kept head may be
                // reused, and once with plans[1], which for the other plans is a change of plan.
                for (const Output& first : outputs)
                    for (HeadPlan firstPlan : {plan, plans[1]})
                        for (RequestKind firstKind : requestKinds) {
                            // A new writer for each pair, so exactly one reply comes before the
                            // one being checked.
                            ResponseWriter reused;
                            // The returned text is not needed; the call is made for the state it
                            // leaves in the writer.
                            reply(reused, first, firstKind, firstPlan);
                            ASSERT_EQ(reply(reused, second, kind, plan), want)
                                << first.name << " then " << second.name << ", plan "
                                << &plan - plans;
                        }
            }
}

// The kept head's Date is renewed: a reply in a later second than the kept head's carries the
// later second's Date.
TEST(HeadWrittenAgain, CarriesTheCurrentDate) {
    ResponseWriter writer;
    auto dateOfReply = [&writer] {
        writer.reset(false, true);
        writer.write("abc");
        writer.finish();
        StringSink sink;
        writer.writeReply({.writesDate = true, .writesLength = true}, sink);
        // The searched text is 8 bytes long, hence the + 8, and an HTTP date is always 29
        // characters. Without a Date line the lambda returns an empty string, which the size check
        // below turns into a failure.
        std::size_t at = sink.bytes.find("\r\nDate: ");
        return at == std::string::npos ? std::string() : sink.bytes.substr(at + 8, 29);
    };
    std::string first = dateOfReply();
    ASSERT_EQ(first.size(), 29u);
    // The Date text changes once a second: wait for the next one (at most about a second).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The deadline uses the steady clock, which clock adjustments do not move. If the date text
    // never changes, the loop ends after 3 seconds and the ASSERT_NE below fails instead of the
    // test hanging.
    while (httpfront::currentHttpDate() == first && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The second may change again while the reply is being written, so the date is read before and
    // after it and the reply may carry either one.
    std::string before(httpfront::currentHttpDate());
    ASSERT_NE(before, first);
    std::string second = dateOfReply();
    std::string after(httpfront::currentHttpDate());
    EXPECT_TRUE(second == before || second == after) << second;
}

// ---- body writes ----

struct WriteCase {
    const char* name;
    // Brings the writer to the state the row is about, such as a committed status or a declared
    // length, before the one write that is measured.
    void (*before)(ResponseWriter& writer);
    std::string_view data;
    // How many bytes write() reports as accepted. In these rows that is the full size or 0, never
    // a part.
    std::size_t count;
    bool isError;
    std::string_view buffered; // bufferedBody() after the write
};
class BodyWrite : public testing::TestWithParam<WriteCase> {};
TEST_P(BodyWrite, Table) {
    ResponseWriter writer;
    writer.reset(false, true);
    GetParam().before(writer);
    WriteResult result = writer.write(GetParam().data);
    EXPECT_EQ(result.count, GetParam().count);
    // Only whether there is an error is checked, not which one.
    EXPECT_EQ(result.error != nullptr, GetParam().isError);
    EXPECT_EQ(writer.bufferedBody(), GetParam().buffered);
}
INSTANTIATE_TEST_SUITE_P(
    All, BodyWrite,
    testing::Values(
        WriteCase{"plain", [](ResponseWriter&) {}, "abc", 3, false, "abc"},
        WriteCase{"noContent", [](ResponseWriter& w) { w.writeHeader(204); }, "abc", 0, true, ""},
        WriteCase{"notModified", [](ResponseWriter& w) { w.writeHeader(304); }, "abc", 0, true, ""},
        WriteCase{"informational", [](ResponseWriter& w) { w.writeHeader(103); }, "abc", 0, true,
                  ""},
        WriteCase{"withinDeclaredLength",
                  [](ResponseWriter& w) {
                      // The declared 5 bytes are used up exactly: 2 already written and 3 more.
                      w.setHeader("Content-Length", "5");
                      w.write("ab");
                  },
                  "cde", 3, false, "abcde"},
        WriteCase{"beyondDeclaredLength",
                  [](ResponseWriter& w) {
                      // 2 + 3 = 5 exceeds the declared 4. The whole second write is refused, not
                      // cut to the 2 bytes that would still fit, so the buffer stays at "ab".
                      w.setHeader("Content-Length", "4");
                      w.write("ab");
                  },
                  "cde", 0, true, "ab"}),
    rowName);

// ---- a body that outgrows the buffer ----

std::string chunk(std::string_view sizeHex, std::string_view data) {
    // The size is given as hex text and is not checked against the data, so a row that changes its
    // data must change the size too: 2,048 bytes are "800".
    return std::string(sizeHex) + "\r\n" + std::string(data) + "\r\n";
}

struct FramingCase {
    const char* name;
    bool isHead, isAtLeast11, setsLength;
    std::vector<std::size_t> writes; // sizes of consecutive writes of pattern()
    bool overflows, isChunked;
    std::string framed;   // framedBody() after finish
    std::string buffered; // bufferedBody() after finish
};
// Each row makes its writes in order, finishes, and then compares how the body was framed with
// what is still buffered.
class Overflow : public testing::TestWithParam<FramingCase> {};
TEST_P(Overflow, Table) {
    const FramingCase& c = GetParam();
    ResponseWriter writer;
    writer.reset(c.isHead, c.isAtLeast11);
    // Declares 5000 whatever the writes add up to, so a row that sets this flag must write exactly
    // 5,000 bytes, as its five writes of 1,000 do.
    if (c.setsLength)
        writer.setHeader("Content-Length", "5000");
    // Each write carries the pattern on from where the last one stopped, so lost, repeated or
    // reordered bytes change the result.
    std::size_t offset = 0;
    for (std::size_t size : c.writes) {
        // Every write counts as accepted in full, even in the HEAD row, where none of the body is
        // framed.
        EXPECT_EQ(writer.write(pattern(size, offset)).count, size);
        offset += size;
    }
    // Has to come before the checks: the expected chunked bodies include the last partial chunk
    // and the closing "0" chunk.
    writer.finish();
    EXPECT_EQ(writer.hasOverflowed(), c.overflows);
    EXPECT_EQ(writer.isChunked(), c.isChunked);
    EXPECT_EQ(writer.framedBody(), c.framed);
    EXPECT_EQ(writer.bufferedBody(), c.buffered);
    // The sample is the first 512 bytes of the body, or all of a shorter one, and is still there
    // once an overflow has emptied the buffer.
    EXPECT_EQ(writer.sniffSample(), pattern(std::min<std::size_t>(offset, 512)));
}
// Five writes of 1,000 on HTTP/1.1 fill the buffer twice, giving two chunks of 2,048 (800 hex),
// and leave 5,000 - 4,096 = 904 (388 hex). A write of 100 and then 5,000 tops the buffer up to
// 2,048 and sends the other 3,052 bytes as one chunk (bec hex). With an empty buffer, 5,000 bytes
// form a single chunk (1388 hex). HTTP/1.0 or a declared length means raw bytes.
INSTANTIATE_TEST_SUITE_P(
    All, Overflow,
    testing::Values(
        FramingCase{
            "fullBufferStays", false, true, false, {2000, 48}, false, false, "", pattern(2048)},
        FramingCase{"oneByteOverChunked",
                    false,
                    true,
                    false,
                    {2048, 1},
                    true,
                    true,
                    chunk("800", pattern(2048)) + chunk("1", pattern(1, 2048)) + "0\r\n\r\n",
                    ""},
        FramingCase{"piecesChunkedByBuffer",
                    false,
                    true,
                    false,
                    {1000, 1000, 1000, 1000, 1000},
                    true,
                    true,
                    chunk("800", pattern(2048)) + chunk("800", pattern(2048, 2048)) +
                        chunk("388", pattern(904, 4096)) + "0\r\n\r\n",
                    ""},
        FramingCase{"largeWriteIsOneChunk",
                    false,
                    true,
                    false,
                    {100, 5000},
                    true,
                    true,
                    chunk("800", pattern(2048)) + chunk("bec", pattern(3052, 2048)) + "0\r\n\r\n",
                    ""},
        FramingCase{"largeFirstWriteIsOneChunk",
                    false,
                    true,
                    false,
                    {5000},
                    true,
                    true,
                    chunk("1388", pattern(5000)) + "0\r\n\r\n",
                    ""},
        FramingCase{"rawFor10",
                    false,
                    false,
                    false,
                    {1000, 1000, 1000, 1000, 1000},
                    true,
                    false,
                    pattern(5000),
                    ""},
        FramingCase{"rawWithDeclaredLength",
                    false,
                    true,
                    true,
                    {1000, 1000, 1000, 1000, 1000},
                    true,
                    false,
                    pattern(5000),
                    ""},
        FramingCase{"droppedForHead",
                    true,
                    true,
                    false,
                    {1000, 1000, 1000, 1000, 1000},
                    true,
                    false,
                    "",
                    ""}),
    rowName);

} // namespace
