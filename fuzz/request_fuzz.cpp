// Fuzz target for the request-head reader and the path pieces: the scanner must reach the same
// outcome and the same view however the bytes arrive, the view must be sane, and a path must
// clean to a fixed point that routing and the redirect can use.
#include "targets.hpp"

#include "httpfront/request.hpp"
#include "httpfront/routing.hpp"
#include "httpfront/text.hpp"
#include "support/head_reading.hpp"

#include <string>
#include <vector>

namespace fuzzing {

namespace {

using httpfront::readHead;
using testing_support::HeadReading;

// The empty bodies are never run from here. The two functions serve as distinct handler values
// that checkPath compares with what matchRoute returns.
void rankRoute(httpfront::ResponseWriter&, const httpfront::RequestView&) {}
void gcRoute(httpfront::ResponseWriter&, const httpfront::RequestView&) {}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A path that needs no redirect: a leading "/", no empty segment but a final one, no "." or
// "..". Written independently of routing so that the two can disagree.
bool isClean(std::string_view path) {
    // An empty path counts as unclean, while "/" alone passes: the search starts past its end,
    // finds no slash, and the final empty segment is accepted below.
    if (path.empty() || path.front() != '/')
        return false;
    std::size_t start = 1;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view segment =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment == "." || segment == "..")
            return false;
        // This test comes before the one for an empty segment, so that only a final segment may be
        // empty. "/a/" ends here with an empty last segment and is clean; "/a//b" goes on to the
        // next test and is not.
        if (end == std::string_view::npos)
            return true;
        if (segment.empty())
            return false;
        start = end + 1;
    }
}

// Takes a raw path, not decoded and possibly empty or without a leading slash, and follows it
// through cleaning, the redirect and route matching. Everything after the first checks works on
// the cleaned form.
void checkPath(std::string_view path, std::string_view query) {
    std::string cleaned = httpfront::cleanPath(path);
    check(httpfront::cleanPath(cleaned) == cleaned, "cleanPath is not idempotent");
    check(isClean(cleaned), "cleanPath leaves an unclean path");
    // Holds cleanPath to both directions: a path isClean accepts must come back unchanged, and one
    // it rejects must come back different, since a difference is what calls for a redirect.
    check(isClean(path) == (cleaned == path),
          "a clean path is redirected, or an unclean one is not");
    // The size test excludes "/" itself and also keeps back() from being called on an empty path.
    check(!(path.size() > 1 && path.back() == '/') || cleaned.back() == '/',
          "cleanPath drops the trailing slash");

    // The Location: the path escaped so that decoding gives it back, then the query with only
    // its bytes beyond ASCII escaped.
    std::string location = httpfront::redirectLocation(cleaned, query);
    std::size_t question = location.find('?');
    std::string_view locationPath = std::string_view(location).substr(0, question);
    for (std::size_t i = 0; i < locationPath.size(); ++i) {
        if (locationPath[i] != '%')
            continue;
        check(i + 2 < locationPath.size() && isUpperHex(locationPath[i + 1]) &&
                  isUpperHex(locationPath[i + 2]),
              "Location escape is not two upper-case hex digits");
    }
    std::string decoded;
    // One decoding must give back the cleaned path byte for byte, so a percent sign already in it
    // has to be escaped too: "/%41" may go out as "/%2541", but not unchanged, which would decode
    // to "/A".
    check(httpfront::percentDecode(locationPath, decoded) && decoded == cleaned,
          "Location path does not decode to the cleaned path");
    check((question == std::string::npos) == query.empty(), "Location query marker wrong");
    if (!query.empty()) {
        // Each byte from 0x80 up becomes a three-character escape, two more than it was. A query
        // of one two-byte UTF-8 letter must therefore give 2 + 2 * 2 = 6 characters.
        std::size_t high = 0;
        for (char c : query)
            high += static_cast<unsigned char>(c) >= 0x80;
        std::string_view locationQuery = std::string_view(location).substr(question + 1);
        check(locationQuery.size() == query.size() + 2 * high, "Location query length wrong");
        for (char c : locationQuery)
            check(static_cast<unsigned char>(c) < 0x80, "Location keeps a byte beyond ASCII");
    }
    std::string html = httpfront::htmlEscape(location);
    // The ampersand is not looked for, because the character references that replace the other
    // marks begin with one.
    check(html.find_first_of("<>\"'") == std::string::npos, "htmlEscape leaves mark-up");

    // Matching: exactly one segment whose decoded form (or raw form, when it does not decode)
    // is a route's name.
    static const httpfront::RouteTable routes = {{"/get_rank", rankRoute}, {"/gc", gcRoute}};
    httpfront::Handler handler = httpfront::matchRoute(routes, cleaned);
    httpfront::Handler expected = nullptr;
    // Dropping the first character relies on the isClean check above, which establishes that the
    // cleaned path starts with "/".
    std::string_view segment = std::string_view(cleaned).substr(1);
    // The slash is looked for before decoding, so an escaped one does not split the segment:
    // "/gc%2F" is a single segment named "gc/" and matches nothing, while "/get%5Frank" decodes to
    // a route's name. "/gc/" still holds a slash and must give no handler.
    if (segment.find('/') == std::string_view::npos) {
        std::string name;
        if (!httpfront::percentDecode(segment, name))
            name = segment;
        if (name == "get_rank")
            expected = rankRoute;
        if (name == "gc")
            expected = gcRoute;
    }
    check(handler == expected, "matchRoute disagrees with the decoded segment");
}

// An empty part passes wherever it points, so a view that was never set is accepted. 'size' is the
// length of the head, which may be shorter than the text.
bool pointsInto(std::string_view part, const std::string& text, std::size_t size) {
    return part.empty() ||
           (part.data() >= text.data() && part.data() + part.size() <= text.data() + size);
}

// 'text' must be the very string the view was parsed from, still unmoved, because the range checks
// compare addresses and not contents.
void checkView(const httpfront::RequestView& view, const std::string& text, std::size_t headEnd) {
    check(!view.method.empty(), "empty method");
    for (char c : view.method)
        check(httpfront::isTokenChar(static_cast<unsigned char>(c)),
              "method with a non-token byte");
    // The exception is the request line that opens an HTTP/2 connection, "PRI * HTTP/2.0".
    check(view.versionMajor == 1 || (view.method == "PRI" && view.target == "*"),
          "accepted a version other than 1.x");
    check(pointsInto(view.method, text, headEnd) && pointsInto(view.target, text, headEnd) &&
              pointsInto(view.rawPath, text, headEnd) && pointsInto(view.query, text, headEnd),
          "request line views outside the head");
    check(view.target == "*" ? view.rawPath == "*" : view.rawPath.empty() || view.rawPath[0] == '/',
          "path neither '*' nor absolute");
    // Only the first question mark separates: "/a?b?c" has the query "b?c", and "/a?" has an empty
    // one, the same as no query at all.
    std::size_t question = view.target.find('?');
    check(question == std::string_view::npos ? view.query.empty()
                                             : view.query == view.target.substr(question + 1),
          "query is not what follows the first '?'");
    std::string decoded;
    check(httpfront::percentDecode(view.rawPath, decoded) && decoded == view.path,
          "path is not the decoded raw path");
    check(view.contentLength >= 0, "negative Content-Length");
    check(!view.isChunked || view.isAtLeast11(), "chunked framing on a 1.0 request");
    for (const httpfront::HeaderField& field : view.fields) {
        check(pointsInto(field.name, text, headEnd) && pointsInto(field.value, text, headEnd),
              "field views outside the head");
        check(httpfront::canonicalName(field.name) == field.name, "field name not canonical");
        check(field.name != "Host" && field.name != "Transfer-Encoding",
              "Host or Transfer-Encoding shown to the handler");
        check(!view.isChunked || field.name != "Content-Length",
              "Content-Length kept with chunked");
        // Trimmed pieces joined by one space: an empty folded piece may leave a trailing one.
        check(field.value.empty() || (field.value.front() != ' ' && field.value.front() != '\t' &&
                                      field.value.back() != '\t'),
              "field value not trimmed");
        check(field.value.find_first_of("\r\n") == std::string_view::npos,
              "field value with CR or LF");
        std::string lower(field.name);
        for (char& c : lower)
            c = httpfront::toLowerAscii(c);
        // Two lookups are compared, not a lookup with this field's value, since a name that occurs
        // twice has more than one value.
        check(view.header(lower) == view.header(field.name), "lookup depends on letter case");
    }
}

} // namespace

void fuzzRequest(std::string_view input) {
    if (input.size() < 3)
        return;
    bool afterPost = (prefixByte(input, 0) & 1) != 0;
    std::size_t cutValue = prefixByte(input, 1) | prefixByte(input, 2) << 8;
    std::string_view text = input.substr(3);
    std::size_t cut = cutValue % (text.size() + 1);

    const std::size_t cuts[] = {cut};
    HeadReading expected = readHead(text, {}, afterPost);
    check(readHead(text, cuts, afterPost) == expected,
          "the head reads differently when cut in two");
    // Short inputs also arrive one byte at a time: every resume point at once.
    if (text.size() <= 512) {
        std::vector<std::size_t> everyByte;
        for (std::size_t size = 1; size < text.size(); ++size)
            everyByte.push_back(size);
        check(readHead(text, everyByte, afterPost) == expected,
              "the head reads differently byte by byte");
    }

    std::string owned(text);
    httpfront::RequestView view;
    httpfront::RequestScratch scratch;
    httpfront::HeadRead parsed = httpfront::parseRequestText(owned, view, scratch);
    bool isRead = parsed.status == httpfront::HeadStatus::done;
    if (!afterPost) {
        std::string_view outcome = httpfront::outcomeName(parsed);
        check(outcome == expected.outcome &&
                  (outcome != "ok" || parsed.headEnd == text.size() - expected.rest.size()),
              "parseRequestText and the scanner disagree");
    }
    if (isRead) {
        checkView(view, owned, parsed.headEnd);
        checkPath(view.rawPath, view.query);
    }

    // Any bytes as a path: up to the first '?', the rest as query.
    std::size_t question = text.find('?');
    checkPath(text.substr(0, question),
              question == std::string_view::npos ? std::string_view{} : text.substr(question + 1));
}

} // namespace fuzzing
