// The requests routing answers by rules of their own on the wire: the Expect field (417 for any
// expectation but 100-continue, which gets no interim reply and has its body dropped after the
// final one) and the target "*" (OPTIONS and its body allowance; 400 for any other method).
// Exact bytes, Date masked.
#include "wire/front.hpp"

using namespace testing_support;

namespace {

// Content-Length comes before Date here, the reverse of the 417 and 400 replies below. The
// comparison is byte for byte, so the order counts.
constexpr std::string_view optionsReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";

// The Expect rows show how the field is read. Within one field the value is a token list, so
// "x,\t100-Continue" is accepted, in any letter case. Of two separate fields the first decides, so
// "x" followed by "100-continue" fails. "100-continues" is a different token and gets 417. On
// HTTP/1.0 the expectation changes nothing: the body is read as usual and keep-alive still holds.
class ExpectAndAsterisk : public WireTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ExpectAndAsterisk, Reply) { checkReply(front.port(), GetParam()); }

// ---- Expect ----

INSTANTIATE_TEST_SUITE_P(
    Expect, ExpectAndAsterisk,
    testing::Values(
        ReplyCase{"otherExpectationFailsWithoutHandler",
                  "GET /rank HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n",
                  "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n",
                  After::closes},
        ReplyCase{"onlyTheFirstExpectCounts",
                  "GET /rank HTTP/1.1\r\nHost: a\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n",
                  "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n",
                  After::closes},
        ReplyCase{"expectationFailsOn10Too", "GET /rank HTTP/1.0\r\nExpect: 100-continues\r\n\r\n",
                  "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n",
                  After::closes},
        ReplyCase{"emptyExpectIsNoExpectation", "GET /rank HTTP/1.1\r\nHost: a\r\nExpect:\r\n\r\n",
                  std::string(rankReply), After::servesNext},
        ReplyCase{"continueTokenAnyCaseWithoutBody",
                  "GET /rank HTTP/1.1\r\nHost: a\r\nExpect: x,\t100-Continue\r\n\r\n",
                  std::string(rankReply), After::servesNext},
        ReplyCase{"continueWithBodyTooBigToDiscard",
                  "POST /rank HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                  "Content-Length: 262145\r\n\r\n",
                  std::string(rankCloseReply), After::closes},
        ReplyCase{"continueOn10IsAnOrdinaryBody",
                  "POST /rank HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\nhello",
                  std::string(rank10KeepAliveReply), After::servesNext}),
    rowName);

// The interim reply is never sent: the final reply comes at once, marked to close, and the
// connection waits for the body, discards it, then closes.
TEST_F(WireTest, ContinueWithBodyRepliesAtOnceThenDiscardsTheBodyAndCloses) {
    Client client(front.port());
    // Sends the head alone and withholds the five bytes, as a client does that waits for
    // permission to go on.
    client.send(
        "POST /rank HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // An interim "100 Continue" would come first in the stream and make this comparison fail.
    EXPECT_EQ(receiveMasked(client, rankCloseReply), rankCloseReply);
    // The reply said "close", yet the connection must remain open, because the announced body is
    // still to come.
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));
    // Three of the five bytes: an incomplete body must not bring about the close.
    client.send("hel");
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));
    client.send("lo");
    // The fifth byte completes the body, and the close follows from that.
    EXPECT_TRUE(client.isClosedByPeer());
}

// ---- the target "*" ----

std::string optionsWithBody(std::size_t size) {
    // The declared length and the body come from the same number, so they agree and the size alone
    // decides the outcome.
    return "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'x');
}
// The same reply with "Connection: close" in front, for bodies over the allowance.
const std::string optionsCloseReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";

// For "*" the body allowance is 4096 bytes, far below what other targets get: 4096 is discarded
// and the connection goes on, 4097 closes it. Method names are case-sensitive, so "options" is
// refused like GET. The 400 on HTTP/1.0 carries no Connection field, though the connection closes
// all the same. "PRI * HTTP/2.0", the opening of HTTP/2, gets a 400 with an HTTP/1.1 status line
// and not the reply for an unsupported version.
INSTANTIATE_TEST_SUITE_P(
    Star, ExpectAndAsterisk,
    testing::Values(
        ReplyCase{"options", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", std::string(optionsReply),
                  After::servesNext},
        ReplyCase{"optionsBodyUpTo4096Discarded", optionsWithBody(4096), std::string(optionsReply),
                  After::servesNext},
        ReplyCase{"optionsChunkedBodyDiscarded",
                  "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n",
                  std::string(optionsReply), After::servesNext},
        ReplyCase{"optionsBodyOf4097Closes", optionsWithBody(4097), optionsCloseReply,
                  After::closes},
        ReplyCase{"optionsLongBodyCloses", optionsWithBody(5000), optionsCloseReply, After::closes},
        ReplyCase{"options10", "OPTIONS * HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", After::closes},
        ReplyCase{"getStar", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n",
                  After::closes},
        ReplyCase{"getStar10HasNoConnectionField", "GET * HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                  After::closes},
        ReplyCase{"lowerCaseOptionsIsAnotherMethod", "options * HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n",
                  After::closes},
        ReplyCase{"preface", "PRI * HTTP/2.0\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n",
                  After::closes}),
    rowName);

} // namespace
