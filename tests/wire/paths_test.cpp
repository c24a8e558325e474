// Paths on the wire: redirects of unclean paths to their cleaned form, 404 for every near miss of
// a route, and the paths that still reach a handler. Exact bytes, Date masked.
#include "wire/front.hpp"

using namespace testing_support;

namespace {

// WireTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base. Each row runs on a front of its
// own.
class Paths : public WireTest, public testing::WithParamInterface<ReplyCase> {};

// Runs for the rows of both suites below. Their servesNext rows send a rank query afterwards, so a
// reply with stray or missing bytes also spoils the second comparison.
TEST_P(Paths, Reply) { checkReply(front.port(), GetParam()); }

// ---- redirects ----

// The 301 reply to a GET for 'location', whose HTML form is 'href'.
std::string redirectReply(std::string_view location, std::string_view href) {
    // The body carries the HTML form while the Location field carries the percent-escaped one, so
    // Content-Length follows 'href', not 'location'. For /rank the body is 40 bytes: 35 of fixed
    // text, including the two newlines at its end, and 5 of path.
    std::string body = "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: " +
           std::string(location) +
           "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// For targets that read the same in both forms, with no byte that needs an HTML entity or a
// percent escape.
std::string redirectReply(std::string_view location) { return redirectReply(location, location); }

// Cleaning works on the path and carries the query along. Dot-dot segments stop at the root, so
// /../../rank gives /rank, and no route is needed for a redirect. The path is not decoded first:
// the percent sign in %61 is itself escaped, giving %2561. In the query, the bytes C3 A9 become
// %c3%a9 in Location but stay raw in the link, where quotes, angle brackets and ampersands turn
// into entities instead. HEAD gets the fields without a length, POST an empty body.
INSTANTIATE_TEST_SUITE_P(
    Redirect, Paths,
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
    // The target goes in unchanged, so escapes such as %2F reach the front exactly as the row
    // spells them.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// A route matches the whole decoded path, with letter case. /r%61%6E%6b decodes to /rank and is
// served, while /rank%2F decodes to /rank/ and misses just as the plain trailing slash does.
// Neither the query, the method nor the host of an absolute target changes the match. CONNECT
// //rank gets a 404 where a GET for the same target is redirected. The HEAD row keeps the length
// 19 of a body that is not sent; a body sent by mistake would turn up in front of the next reply.
INSTANTIATE_TEST_SUITE_P(
    Match, Paths,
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
