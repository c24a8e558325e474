// routing: turns a parsed request into a reply that the response writer writes as planned here.
#include "httpfront/routing.hpp"

#include "httpfront/text.hpp"

namespace httpfront {

namespace {

constexpr std::string_view notFoundBody = "404 page not found\n";

bool isCleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return false;
    // Every segment after a '/' must be neither empty (except a final one), "." nor "..".
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = findByte(path.substr(start), '/');
        end = end == std::string_view::npos ? path.size() : start + end;
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..")
            return false;
        if (segment.empty() && end != path.size())
            return false;
        start = end + 1;
    }
    return true;
}

// Bytes the Location path keeps as they are.
constexpr auto locationPathTable = detail::makeTable("-._~$&+,/:;=@");

// True when 'encoded', whose escapes are valid, equals 'want' once percent-decoded.
bool decodesTo(std::string_view encoded, std::string_view want) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i, ++w) {
        char c = encoded[i];
        if (c == '%') {
            c = static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
            i += 2;
        }
        if (w >= want.size() || want[w] != c)
            return false;
    }
    return w == want.size();
}

// matchRoute's match, inlined into routing a request, which takes it once a request.
[[gnu::always_inline]] inline Handler findRoute(const RouteTable& routes, std::string_view path) {
    if (path.size() < 2 || path.front() != '/')
        return nullptr;
    std::string_view segment = path.substr(1);
    if (findByte(segment, '/') != std::string_view::npos)
        return nullptr;
    // An undecodable segment compares as it is.
    bool isEncoded = findByte(segment, '%') != std::string_view::npos && hasValidEscapes(segment);
    for (const Route& route : routes) {
        std::string_view want = std::string_view(route.path).substr(1);
        if (isEncoded ? decodesTo(segment, want) : sameBytes(segment, want))
            return route.handler;
    }
    return nullptr;
}

void writeRedirect(const RequestView& request, ResponseWriter& writer, std::string_view cleaned) {
    std::string location = redirectLocation(cleaned, request.query);
    writer.setHeader("Location", location);
    bool isGet = request.method == "GET";
    if (isGet || request.method == "HEAD")
        writer.setHeader("Content-Type", "text/html; charset=utf-8");
    writer.commitStatus(301);
    if (!isGet)
        return;
    // The body shows the location before its bytes beyond ASCII were escaped: its path, which
    // escapes every '?', and the query as received.
    std::string unescapedLocation(location, 0, location.find('?'));
    if (!request.query.empty()) {
        unescapedLocation += '?';
        unescapedLocation += request.query;
    }
    std::string body =
        "<a href=\"" + htmlEscape(unescapedLocation) + "\">Moved Permanently</a>.\n\n";
    writer.write(body);
}

void writeNotFound(ResponseWriter& writer) {
    writer.deleteHeader("Content-Length");
    writer.setHeader("Content-Type", "text/plain; charset=utf-8");
    writer.setHeader("X-Content-Type-Options", "nosniff");
    writer.commitStatus(404);
    writer.write(notFoundBody);
}

} // namespace

// ---- pure path pieces ----

std::string cleanPath(std::string_view path) {
    std::string out = "/";
    // 'out' always starts with '/' and never ends with one except when it is the root.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = findByte(path.substr(start), '/');
        end = end == std::string_view::npos ? path.size() : start + end;
        std::string_view segment = path.substr(start, end - start);
        if (segment == "..") {
            std::size_t slash = out.rfind('/');
            out.resize(slash == 0 ? 1 : slash);
        } else if (!segment.empty() && segment != ".") {
            if (out.size() > 1)
                out += '/';
            out += segment;
        }
        start = end + 1;
    }
    if (!path.empty() && path.back() == '/' && out != "/")
        out += '/';
    return out;
}

std::string redirectLocation(std::string_view cleanedPath, std::string_view query) {
    static constexpr char upperHex[] = "0123456789ABCDEF";
    static constexpr char lowerHex[] = "0123456789abcdef";
    std::string location;
    for (char c : cleanedPath) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (locationPathTable[byte]) {
            location += c;
        } else {
            location += '%';
            location += upperHex[byte >> 4];
            location += upperHex[byte & 15];
        }
    }
    if (!query.empty()) {
        location += '?';
        // Only the query can still hold bytes beyond ASCII; they leave escaped in lower case.
        for (char c : query) {
            unsigned char byte = static_cast<unsigned char>(c);
            if (byte < 0x80) {
                location += c;
            } else {
                location += '%';
                location += lowerHex[byte >> 4];
                location += lowerHex[byte & 15];
            }
        }
    }
    return location;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

Handler matchRoute(const RouteTable& routes, std::string_view path) {
    return findRoute(routes, path);
}

// ---- the plans ----

BodyPlan planBody(const RequestFacts& request, const ResponseFacts& response,
                  std::int64_t declaredLength) {
    if (!request.hasBody)
        return BodyPlan::none;
    if (request.isOptionsAsterisk)
        return BodyPlan::dropOptionsBody;
    // A body nobody read is dropped before the head unless the connection closes anyway; one
    // declared too long for that is not read at all.
    if (!detail::closesAnyway(request, response))
        return declaredLength < static_cast<std::int64_t>(discardLimit) ? BodyPlan::dropBeforeReply
                                                                        : BodyPlan::none;
    if (request.expectsContinue && declaredLength <= static_cast<std::int64_t>(discardLimit))
        return BodyPlan::dropAfterReply;
    return BodyPlan::none;
}

// ---- the request ----

namespace {

// routeRequest's rules, up to and including the handler; the response may be left open.
RequestFacts runRoute(const RouteTable& routes, const RequestView& request, ReplyWriter& writer) {
    RequestFacts facts{.isHead = request.method == "HEAD",
                       .isAtLeast11 = request.isAtLeast11(),
                       .wantsKeepAlive10 = request.wantsKeepAlive10,
                       .asksToClose = request.asksToClose,
                       .framingForcesClose = request.framingForcesClose,
                       .hasBody = request.hasBody()};
    writer.reset({.isHead = facts.isHead, .isAtLeast11 = facts.isAtLeast11});

    std::string_view expect = request.header("Expect");
    if (hasToken(expect, "100-continue")) {
        // No handler reads a body, so no interim reply is sent: the peer may be holding the body
        // back, and the connection cannot be reused.
        facts.expectsContinue = facts.isAtLeast11 && facts.hasBody;
    } else if (!expect.empty()) {
        writer.setHeader("Connection", "close");
        writer.commitStatus(417);
        return facts;
    }

    if (request.target == "*") {
        if (request.method == "OPTIONS") {
            writer.setHeader("Content-Length", "0");
            facts.isOptionsAsterisk = true;
            return facts;
        }
        if (facts.isAtLeast11)
            writer.setHeader("Connection", "close");
        writer.commitStatus(400);
        return facts;
    }

    std::string_view path = request.rawPath;
    if (request.method != "CONNECT" && !isCleanPath(path)) {
        std::string cleaned = cleanPath(path);
        if (cleaned != path) {
            writeRedirect(request, writer, cleaned);
            return facts;
        }
    }
    Handler handler = findRoute(routes, path);
    if (handler == nullptr) {
        writeNotFound(writer);
        return facts;
    }
    handler(writer, request);
    return facts;
}

} // namespace

Handled routeRequest(const RouteTable& routes, const RequestView& request, ReplyWriter& writer) {
    RequestFacts facts = runRoute(routes, request, writer);
    if (!facts.isOptionsAsterisk)
        writer.finish();
    Handled handled{.request = facts,
                    .response = responseFacts(writer.output(), facts),
                    .wasPost = request.method == "POST"};
    // (An enumeration goes into its bit-field by assignment: GCC 12 takes a list-initialisation
    // of one as narrowing.)
    handled.plan = planBody(facts, handled.response, request.contentLength);
    return handled;
}

} // namespace httpfront
