// Routing on the wire: the Expect rules, the target "*", redirects of unclean paths, 404 for
// every near miss, and the paths that still reach a handler. Exact bytes, Date masked.
#include "wire/front.hpp"

using namespace testing_support;

namespace {

// Table rows pair one request with the bytes it must get back and with what the connection does
// next, and a single parameterized test runs the rows of all four tables. Expected replies come
// from shared constants, from literals where a field is added or missing, and from builders that
// compute Content-Length from the body they make. One separate test sends its request in pieces,
// because a row cannot show when the reply comes relative to the body. Field order counts as much
// as content: this reply has Content-Length before Date, while the 417 and 400 replies have Date
// first.
constexpr std::string_view optionsReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";

// Adds a row parameter to the existing fixture: front comes from WireTest and GetParam from
// WithParamInterface. It needs no members of its own.
class Routing : public WireTest, public testing::WithParamInterface<ReplyCase> {};

// A new case needs only a new row. GoogleTest requires the names that rowName yields to be unique
// within one table and made of letters, digits and underscores.
TEST_P(Routing, Reply) { checkReply(front.port(), GetParam()); }

// ---- Expect ----

INSTANTIATE_TEST_SUITE_P(
    Expect, Routing,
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
    // Only the head goes out. The five announced body bytes are held back, so the reply expected
    // next cannot depend on them.
    client.send(
        "POST /rank HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(receiveMasked(client, rankCloseReply), rankCloseReply);
    // The reply already said it would close, yet the connection must stay open: a server that
    // closed right after replying would fail here.
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));
    // Three of the five bytes: the body is still incomplete, so neither a close nor a further
    // reply may follow.
    client.send("hel");
    EXPECT_TRUE(client.staysOpenAndQuiet(std::chrono::milliseconds(100)));
    // 3 + 2 = 5 completes the announced length, and only now is the close expected.
    client.send("lo");
    EXPECT_TRUE(client.isClosedByPeer());
}

// ---- the target "*" ----

std::string optionsWithBody(std::size_t size) {
    // The body has exactly the announced size, so a row tests the size limit and not a short or
    // overlong body.
    return "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'x');
}
// Differs from optionsReply only in the Connection field, which must stand first because the
// comparison is byte for byte.
const std::string optionsCloseReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";

// The limit for keeping the connection is a body of 4096 bytes: that row serves the next request,
// while 4097 still gets a 200 but closes. The method is case-sensitive, so "options" is refused
// like GET. On HTTP/1.0 the 400 closes without a Connection field, and the HTTP/2.0 preface gets a
// 400 written as HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(
    Star, Routing,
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

// ---- redirects ----

// The 301 reply to a GET for 'location', whose HTML form is 'href'.
std::string redirectReply(std::string_view location, std::string_view href) {
    // Neither argument is escaped here: the caller passes href with its HTML entities in place and
    // location already percent-escaped. The length is taken from the finished body, so entities
    // and both final newlines count: "/rank" gives 9 + 5 + 2 + 17 + 5 + 2 = 40 bytes.
    std::string body = "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: " +
           std::string(location) +
           "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Fits only locations that read the same in HTML. One with an ampersand or a quote needs the
// two-argument form.
std::string redirectReply(std::string_view location) { return redirectReply(location, location); }

// Cleaning comes before route lookup, so "//nowhere/" is redirected too, keeping its final slash.
// The path is escaped as it was sent, not decoded first: "%61" becomes "%2561". In the query,
// bytes C3 A9 become "%c3%a9" in Location but stay raw in the link, where quotes, angle brackets
// and ampersands turn into entities.
INSTANTIATE_TEST_SUITE_P(
    Redirect, Routing,
    testing::Values(
        ReplyCase{"doubledSlashWithQuery", "GET //rank?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/rank?q=1"), After::servesNext},
        ReplyCase{"headHasNoBodyAndNoLength", "HEAD //rank?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
                  "Location: /rank?q=1\r\nDate: <date>\r\n\r\n",
                  After::servesNext},
        ReplyCase{"postHasLocationOnly", "POST //rank?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 301 Moved Permanently\r\nLocation: /rank?q=1\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n",
                  After::servesNext},
        ReplyCase{"dotSegment", "GET /./rank HTTP/1.1\r\nHost: a\r\n\r\n", redirectReply("/rank"),
                  After::servesNext},
        ReplyCase{"dotDotSegment", "GET /a/../rank HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/rank"), After::servesNext},
        ReplyCase{"trailingDot", "GET /rank/. HTTP/1.1\r\nHost: a\r\n\r\n", redirectReply("/rank"),
                  After::servesNext},
        ReplyCase{"dotDotAboveRoot", "GET /../../rank HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/rank"), After::servesNext},
        ReplyCase{"withoutARoute", "GET //nowhere/ HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/nowhere/"), After::servesNext},
        ReplyCase{"absoluteFormWithoutPath", "GET http://a HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/"), After::servesNext},
        ReplyCase{"queryHighBytesAndEntities",
                  "GET //rank?q=\xc3\xa9&x=\"<'>\" HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/rank?q=%c3%a9&x=\"<'>\"",
                                "/rank?q=\xc3\xa9&amp;x=&#34;&lt;&#39;&gt;&#34;"),
                  After::servesNext},
        ReplyCase{"escapeGetsPercentEscaped", "GET //r%61nk%2Fx HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/r%2561nk%252Fx"), After::servesNext},
        ReplyCase{"otherBytesEscapedKeptSetNot",
                  "GET //a!*'()$&+,:;=@~ HTTP/1.1\r\nHost: a\r\n\r\n",
                  redirectReply("/a%21%2A%27%28%29$&+,:;=@~", "/a%21%2A%27%28%29$&amp;+,:;=@~"),
                  After::servesNext}),
    rowName);

// ---- matching ----

std::string get(std::string_view target) {
    // The target is inserted verbatim, so escapes and letter case reach the server as the row
    // spells them.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// The whole decoded path must equal the route: "/r%61%6E%6b" decodes to "/rank" and matches, while
// "/rank%2F" decodes to "/rank/" and fails like the plain trailing slash. The method, the query
// and the host in an absolute target do not affect the match. CONNECT skips cleaning, so "//rank"
// gets 404 here where GET gets a redirect. A HEAD 404 still states its length, unlike a HEAD
// redirect.
INSTANTIATE_TEST_SUITE_P(
    Match, Routing,
    testing::Values(
        ReplyCase{"root", get("/"), std::string(notFoundReply), After::servesNext},
        ReplyCase{"letterCase", get("/Rank"), std::string(notFoundReply), After::servesNext},
        ReplyCase{"trailingSlash", get("/rank/"), std::string(notFoundReply), After::servesNext},
        ReplyCase{"furtherSegment", get("/rank/x"), std::string(notFoundReply), After::servesNext},
        ReplyCase{"escapedSlash", get("/rank%2F"), std::string(notFoundReply), After::servesNext},
        ReplyCase{"params", get("/rank;x"), std::string(notFoundReply), After::servesNext},
        ReplyCase{"prefix", get("/rankx"), std::string(notFoundReply), After::servesNext},
        ReplyCase{"connectHostPortHasNoPath", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n",
                  std::string(notFoundReply), After::servesNext},
        ReplyCase{"connectIsNotCleaned", "CONNECT //rank HTTP/1.1\r\nHost: a\r\n\r\n",
                  std::string(notFoundReply), After::servesNext},
        ReplyCase{"headNotFoundKeepsLength", "HEAD /nowhere HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n",
                  After::servesNext},
        ReplyCase{"escapedLetterMatches", get("/r%61%6E%6b"), std::string(rankReply),
                  After::servesNext},
        ReplyCase{"queryAndMethodPlayNoPart", "DELETE /rank?x=/y HTTP/1.1\r\nHost: a\r\n\r\n",
                  std::string(rankReply), After::servesNext},
        ReplyCase{"absoluteFormMatches", get("http://other/rank"), std::string(rankReply),
                  After::servesNext}),
    rowName);

} // namespace
