// Response completion on the wire: HTTP/1.0 replies and keep-alive, closing, bodies nobody read
// (discarded, too big, malformed), a body that outgrows the buffer, and a handler's own fields.
// Exact bytes, Date masked.
#include "support/bytes.hpp"
#include "wire/front.hpp"

#include <chrono>
#include <thread>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

// Writes 5,000 bytes in pieces of 1,000: more than the body buffer holds.
void bigHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView&) {
    // Five writes at offsets 0 to 4000. Each piece carries on the pattern where the last one
    // stopped, so the joined output equals pattern(5000) and a lost, repeated or swapped piece
    // shows up.
    for (std::size_t offset = 0; offset < 5000; offset += 1000)
        writer.write(pattern(1000, offset));
}

// Sets the fields the front would otherwise write, and some it must clean or leave out.
void ownFieldsHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView&) {
    // CR and LF each turn into a space, giving "a  b". Passed through as they are, they would end
    // the field and start a new line in the head.
    writer.setHeader("X-Folded", "a\r\nb");
    writer.setHeader("x-trimmed", " \t v \r\n");
    // A space is not allowed in a field name, so the whole field is missing from the expected
    // replies.
    writer.setHeader("Bad Name", "left out");
    // Replaces the front's own date. The expected replies contain it literally, since it is not in
    // the form that gets masked.
    writer.setHeader("Date", "yesterday");
    // Agrees with the five bytes of "hello" written below; the front sends this length and adds
    // none of its own.
    writer.setHeader("Content-Length", "5");
    // More than text in the head: it also makes the front close after the reply, even when an
    // HTTP/1.0 client asked for keep-alive.
    writer.setHeader("Connection", "close");
    writer.write("hello");
    // Comes after the first write, by which time the fields are settled, so it does not appear in
    // the reply.
    writer.setHeader("X-Late", "not sent");
}

// Derives from plain Test, and the suites below add their own parameter type through
// WithParamInterface. That way TEST_F and several kinds of TEST_P share one set-up.
class CompletionWire : public ::testing::Test {
  protected:
    // Static because it runs while the fixture's member is being initialised, before the object is
    // complete.
    static httpfront::RouteTable routes() {
        httpfront::RouteTable table = testRoutes();
        table.push_back({"/big", bigHandler});
        table.push_back({"/fields", ownFieldsHandler});
        return table;
    }
    // GoogleTest builds a fresh fixture for each test, so every test talks to its own front and no
    // connection state carries over from one row to the next.
    RunningFront front{routes()};
};

class Completion : public CompletionWire, public testing::WithParamInterface<ReplyCase> {};

// Besides the bytes of the reply, the row's After value says what must follow: the connection
// closes, or it serves another request.
TEST_P(Completion, Reply) { checkReply(front.port(), GetParam()); }

// The part of the head that the /big replies have in common. It sits right after the status line,
// and framing fields, if there are any, come behind it.
const std::string bigText = "Date: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n";

// HTTP/1.0 closes unless the client asks for keep-alive, and the reply then confirms it with a
// field of its own. Staying open requires that the client can find the end of the reply. HEAD
// /empty manages without Content-Length because a reply to HEAD has no body. If both tokens are
// present, "close" wins.
INSTANTIATE_TEST_SUITE_P(
    Version10, Completion,
    testing::Values(
        ReplyCase{"closesWithoutConnectionField", "GET /rank HTTP/1.0\r\n\r\n",
                  std::string(rank10Reply), After::closes},
        ReplyCase{"keepAliveLast", "GET /rank HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                  std::string(rank10KeepAliveReply), After::servesNext},
        ReplyCase{"headKeepAlive", "HEAD /rank HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                  "Content-Length: 6\r\nConnection: keep-alive\r\n\r\n",
                  After::servesNext},
        ReplyCase{
            "headKeepAliveWithoutLength", "HEAD /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n", After::servesNext},
        ReplyCase{"keepAliveWithDiscardedBody",
                  "POST /rank HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
                  std::string(rank10KeepAliveReply), After::servesNext},
        ReplyCase{"closeTokenBeatsKeepAlive",
                  "GET /rank HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
                  std::string(rank10Reply), After::closes}),
    rowName);

// Broken framing in a body the handler never reads does not turn its reply into an error, but the
// front can no longer tell where the next request would start, so it closes. "zz" is not a
// hexadecimal size, and in "3\r\nabcX" an X stands where the chunk's CRLF belongs. With both a
// length and chunked coding the connection closes too, although that body is complete.
INSTANTIATE_TEST_SUITE_P(
    Closing, Completion,
    testing::Values(
        ReplyCase{"closeTokenOn11", "GET /rank HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                  std::string(rankCloseReply), After::closes},
        ReplyCase{"malformedChunkedFramingStillReplies",
                  "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                  std::string(rankCloseReply), After::closes},
        ReplyCase{"missingChunkEndStillReplies",
                  "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabcX\r\n",
                  std::string(rankCloseReply), After::closes},
        ReplyCase{"lengthAndChunkedTogether",
                  "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                  std::string(rankCloseReply), After::closes}),
    rowName);

// The discarding must stop exactly at the end of the body, or the pipelined request behind it
// would be damaged. For the chunked row that includes the extension, the last chunk and the
// trailer. Hexadecimal 40001 is 262145: a chunked body of that size which ends properly still
// keeps the connection, while one byte more, in the suite for bodies that are too big, does not.
INSTANTIATE_TEST_SUITE_P(
    SmallBodies, Completion,
    testing::Values(ReplyCase{"pipelinedAfterLength",
                              "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" +
                                  std::string(rankRequest),
                              std::string(rankReply) + std::string(rankReply), After::servesNext},
                    ReplyCase{"pipelinedAfterChunked",
                              "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n" +
                                  std::string(rankRequest),
                              std::string(rankReply) + std::string(rankReply), After::servesNext},
                    ReplyCase{"bodyBehindNotFound",
                              "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
                              std::string(notFoundReply), After::servesNext},
                    ReplyCase{"chunkedBodyOf262145Ends",
                              "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "40001\r\n" +
                                  pattern(262145) + "\r\n0\r\n\r\n",
                              std::string(rankReply), After::servesNext}),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    Overflow, Completion,
    testing::Values(
        ReplyCase{"chunkedOn11", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 200 OK\r\n" + bigText + "Transfer-Encoding: chunked\r\n\r\n" +
                      "800\r\n" + pattern(2048) + "\r\n800\r\n" + pattern(2048, 2048) +
                      "\r\n388\r\n" + pattern(904, 4096) + "\r\n0\r\n\r\n",
                  After::servesNext},
        ReplyCase{"rawAndClosedOn10", "GET /big HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 200 OK\r\n" + bigText + "\r\n" + pattern(5000), After::closes},
        ReplyCase{"keepAliveRefusedOn10", "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  "HTTP/1.0 200 OK\r\n" + bigText + "\r\n" + pattern(5000), After::closes},
        ReplyCase{"headHasNoLengthAndNoBody", "HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 200 OK\r\n" + bigText + "\r\n", After::servesNext}),
    rowName);

// The handler's fields come out sorted by name, not in the order they were set, and the front's
// Content-Type follows them. Names are put in canonical form, so "x-trimmed" is sent as
// "X-Trimmed".
INSTANTIATE_TEST_SUITE_P(
    HandlerFields, Completion,
    testing::Values(
        ReplyCase{"ownFieldsOn11", "GET /fields HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nDate: yesterday\r\n"
                  "X-Folded: a  b\r\nX-Trimmed: v\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "\r\nhello",
                  After::closes},
        ReplyCase{"ownConnectionCloseOn10KeepAlive",
                  "GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nDate: yesterday\r\n"
                  "X-Folded: a  b\r\nX-Trimmed: v\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "\r\nhello",
                  After::closes}),
    rowName);

// A reply to a request with a body goes out only once the body has arrived; the connection then
// serves the next request.
TEST_F(CompletionWire, ReplyWaitsForA300ByteBodyAndKeepsTheConnection) {
    Client client(front.port());
    // Sends the head and the first 100 of the 300 bytes, leaving the body unfinished.
    client.send("POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 300\r\n\r\n" + pattern(100));
    // Silence here shows that the reply is held back; a reply sent early would already have
    // arrived.
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));
    // The remaining 200 bytes, continuing the pattern at offset 100, complete the body and release
    // the reply.
    client.send(pattern(200, 100));
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
    // If a body byte had been left unread it would be taken as the start of this request, and the
    // second reply would not be the normal one.
    client.send(rankRequest);
    EXPECT_EQ(receiveMasked(client, rankReply), rankReply);
}

// Has no After value, unlike ReplyCase, because the rows all end in the same way: half-close, then
// full close.
struct TooBigCase {
    const char* name;
    std::string request;
    std::string_view reply;
};
class UnreadBodyTooBig : public CompletionWire, public testing::WithParamInterface<TooBigCase> {};

// The reply says "Connection: close" in the front's place, the sending side is shut down right
// after it, and the connection is closed about 500 ms later.
TEST_P(UnreadBodyTooBig, ClosesHalfThenFully) {
    checkReplyThenLingeringClose(front.port(), GetParam().request, GetParam().reply);
}

// A declared length is judged from the head alone: the first row sends no body at all, and 262144
// is already too much. A chunked body has to be counted as it arrives. Hexadecimal 40002 is
// 262146, and neither the chunk's CRLF nor a last chunk follows, so the front must give up without
// having seen the end. The HTTP/1.0 row asked for keep-alive and is told "close" instead.
INSTANTIATE_TEST_SUITE_P(
    All, UnreadBodyTooBig,
    testing::Values(
        TooBigCase{"declared300000",
                   "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n",
                   rankCloseReply},
        TooBigCase{"declaredAtLimit",
                   "POST /rank HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n" +
                       pattern(1000),
                   rankCloseReply},
        TooBigCase{"chunkedOver262144",
                   "POST /rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "40002\r\n" +
                       pattern(262146),
                   rankCloseReply},
        TooBigCase{
            "keepAlive10GetsCloseToo",
            "POST /rank HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
            "Content-Length: 6\r\nConnection: close\r\n\r\n18,666"}),
    rowName);

// A connection that closes while the peer may still be sending (a body nobody read, bytes behind
// a bad head, any failure reply) half-closes and drops what arrives before it closes, so a peer
// that is still sending gets neither a broken pipe nor a reset that could destroy the reply. It
// does so whether the further bytes were already there or arrive after a pause.
struct UnreadBytesCase {
    const char* name;
    std::string head;
    // Must be a multiple of 1,000, since the loop sends whole pieces: 1,500 would put 2,000 bytes
    // on the wire.
    std::size_t followingBytes; // sent after the head in pieces of 1,000
    std::string_view reply;
    // Zero unless a row sets it, so it has to stay the last member for the shorter rows to leave
    // it out.
    std::chrono::milliseconds pause{0}; // between the head and the following bytes
};

// Time for the front to answer the head and shut down its sending side before more bytes arrive,
// yet well within the roughly 500 ms that it lingers.
constexpr auto pause = std::chrono::milliseconds(50);
class ClosingWithUnreadBytes : public CompletionWire,
                               public testing::WithParamInterface<UnreadBytesCase> {};

TEST_P(ClosingWithUnreadBytes, PeerSendsAllThenReadsReplyAndOrderlyEnd) {
    const UnreadBytesCase& c = GetParam();
    Client client(front.port());
    client.send(c.head);
    // Returns at once for a pause of zero, so the following bytes then come right behind the head.
    std::this_thread::sleep_for(c.pause);
    std::string piece = pattern(1000);
    // The client reads nothing until all of this is sent, so the front has to keep taking in bytes
    // after it has replied. If it closed too early, a later send would fail, and the message tells
    // how far it got.
    for (std::size_t sent = 0; sent < c.followingBytes; sent += piece.size())
        ASSERT_NO_THROW(client.send(piece)) << "after " << sent << " bytes";
    // Starts out false, so the check below passes only if receiveToEnd reports an orderly end, as
    // opposed to a reset.
    bool endedInOrder = false;
    EXPECT_EQ(maskDates(client.receiveToEnd(endedInOrder)), c.reply);
    EXPECT_TRUE(endedInOrder);
    // Timed from the end of input, which the half-close produces, so this measures the remaining
    // lingering and not the transfer.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(probeUntilClosed(client.fd()));
    // A generous bound over the roughly 500 ms of lingering, meant to catch a connection that is
    // never closed without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// For the two rows with a valid head the following bytes are the declared body, 300 pieces of
// 1,000. In the others the head itself is refused: '@' is not allowed in a field name, "Bad Line"
// has no colon, and the version or transfer coding is not supported. What follows those has no
// known framing and can only be dropped.
INSTANTIATE_TEST_SUITE_P(
    All, ClosingWithUnreadBytes,
    testing::Values(
        UnreadBytesCase{"closeWithBody300000",
                        "POST /rank HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                        "Content-Length: 300000\r\n\r\n",
                        300000, rankCloseReply},
        UnreadBytesCase{"version10WithBody300000",
                        "POST /rank HTTP/1.0\r\nContent-Length: 300000\r\n\r\n", 300000,
                        rank10Reply},
        UnreadBytesCase{"badHeadThen100KB", "GET /rank HTTP/1.1\r\nHost: a\r\nX@Y: 1\r\n\r\n",
                        100000, badRequestReply},
        UnreadBytesCase{"badLineThen100KB", "GET /rank HTTP/1.1\r\nHost: t\r\nBad Line\r\n\r\n",
                        100000, badRequestReply},
        UnreadBytesCase{"badLinePauseThen100KB",
                        "GET /rank HTTP/1.1\r\nHost: t\r\nBad Line\r\n\r\n", 100000,
                        badRequestReply, pause},
        UnreadBytesCase{"version20Then100KB", "GET /rank HTTP/2.0\r\nHost: t\r\n\r\n", 100000,
                        versionNotSupportedReply},
        UnreadBytesCase{"version20PauseThen100KB", "GET /rank HTTP/2.0\r\nHost: t\r\n\r\n", 100000,
                        versionNotSupportedReply, pause},
        UnreadBytesCase{"gzipThen100KB",
                        "POST /rank HTTP/1.1\r\nHost: t\r\n"
                        "Transfer-Encoding: gzip\r\n\r\n",
                        100000, encodingNotImplementedReply},
        UnreadBytesCase{"gzipPauseThen100KB",
                        "POST /rank HTTP/1.1\r\nHost: t\r\n"
                        "Transfer-Encoding: gzip\r\n\r\n",
                        100000, encodingNotImplementedReply, pause}),
    rowName);

// Whether the close waits does not depend on what happens to be buffered: with nothing behind the
// request, a failure reply still lingers (a byte sent after it is dropped, not answered with a
// reset, for about 500 ms), while a request that said it was the last closes at once: the first
// byte sent after the end of input draws a reset, where a lingering server would drop it.
struct EndingCase {
    const char* name;
    std::string request;
    std::string_view reply;
    // True for failure replies, false where the request itself announced that it was the last.
    bool lingers;
};
class EndingByValues : public CompletionWire, public testing::WithParamInterface<EndingCase> {};

TEST_P(EndingByValues, LingersUnlessThePeerSaidItWasDone) {
    const EndingCase& c = GetParam();
    Client client(front.port());
    // Taken before the request leaves, so time measured from here cannot come out shorter than the
    // front's own wait.
    auto sent = std::chrono::steady_clock::now();
    client.send(c.request);
    bool endedInOrder = false;
    EXPECT_EQ(maskDates(client.receiveToEnd(endedInOrder)), c.reply);
    EXPECT_TRUE(endedInOrder);
    // Up to this point both kinds look the same to the client: the reply, then the end of input.
    // The difference shows only when the client sends something more.
    if (c.lingers) {
        expectLingeredClose(client, sent);
    } else {
        EXPECT_TRUE(probeShowsClose(client.fd(), std::chrono::seconds(10)));
    }
}

// Two spaces after GET make the request line malformed. In the rows that do not linger the peer
// has said it will send nothing more, through the close token or by using HTTP/1.0 without
// keep-alive, so there is nothing to wait for.
INSTANTIATE_TEST_SUITE_P(
    All, EndingByValues,
    testing::Values(EndingCase{.name = "badRequestLineAlone",
                               .request = "GET  /rank HTTP/1.1\r\nHost: a\r\n\r\n",
                               .reply = badRequestReply,
                               .lingers = true},
                    EndingCase{.name = "versionAlone",
                               .request = "GET /rank HTTP/2.0\r\nHost: a\r\n\r\n",
                               .reply = versionNotSupportedReply,
                               .lingers = true},
                    EndingCase{
                        .name = "closeTokenAlone",
                        .request = "GET /rank HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                        .reply = rankCloseReply,
                        .lingers = false},
                    EndingCase{.name = "version10Alone",
                               .request = "GET /rank HTTP/1.0\r\n\r\n",
                               .reply = rank10Reply,
                               .lingers = false}),
    rowName);

} // namespace
