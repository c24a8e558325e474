// routing: turns a parsed request into a complete response in the write buffer.
#include "httpfront/routing.hpp"

#include "httpfront/sniff.hpp"
#include "httpfront/text.hpp"

#include <charconv>
#include <cstring>

namespace httpfront {

namespace {

constexpr std::string_view notFoundBody = "404 page not found\n";

bool isCleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return false;
    // Every segment after a '/' must be neither empty (except a final one), "." nor "..".
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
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
constexpr auto locationPathTable = detail::makeTable("-._~$&+,/:;=@", true);

// True when the percent-decoded 'encoded' equals 'want'; an undecodable text compares as it is.
bool decodedEquals(std::string_view encoded, std::string_view want) {
    if (encoded.find('%') == std::string_view::npos || !hasValidEscapes(encoded))
        return encoded == want;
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

void writeRedirect(const RequestView& request, ResponseWriter& writer, std::string_view cleaned) {
    std::string location = redirectLocation(cleaned, request.query);
    writer.setHeader("Location", location);
    bool isGet = request.method == "GET";
    if (isGet || request.method == "HEAD")
        writer.setHeader("Content-Type", "text/html; charset=utf-8");
    writer.writeHeader(301);
    if (!isGet)
        return;
    // The body shows the location before its bytes beyond ASCII were escaped.
    std::string unescapedLocation = redirectLocation(cleaned, {});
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
    writer.writeHeader(404);
    writer.write(notFoundBody);
}

} // namespace

// ---- pure path pieces ----

std::string cleanPath(std::string_view path) {
    std::string out = "/";
    // 'out' always starts with '/' and never ends with one except when it is the root.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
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
    if (path.size() < 2 || path.front() != '/')
        return nullptr;
    std::string_view segment = path.substr(1);
    if (segment.find('/') != std::string_view::npos)
        return nullptr;
    for (const Route& route : routes)
        if (decodedEquals(segment, std::string_view(route.path).substr(1)))
            return route.handler;
    return nullptr;
}

// ---- the request ----

ReplyPlan routeRequest(const RouteTable& routes, const RequestView& request,
                       ResponseWriter& writer) {
    ReplyPlan plan;
    plan.isHead = request.method == "HEAD";
    plan.isAtLeast11 = request.isAtLeast11();
    plan.wantsKeepAlive10 = request.wantsKeepAlive10;
    plan.hasBody = request.hasBody();
    plan.declaredLength = request.contentLength;
    plan.hasCloseToken = request.hasCloseToken;
    plan.mustClose = request.mustClose;
    writer.reset(plan.isHead, plan.isAtLeast11);

    std::string_view expect = request.header("Expect");
    if (hasToken(expect, "100-continue")) {
        // No handler reads a body, so no interim reply is sent: the peer may be holding the body
        // back, and the connection cannot be reused.
        if (plan.isAtLeast11 && request.hasBody()) {
            plan.closeAfter = true;
            plan.bodyRule = BodyRule::discardAfterReply;
        }
    } else if (!expect.empty()) {
        writer.setHeader("Connection", "close");
        writer.writeHeader(417);
        return plan;
    }

    if (request.target == "*") {
        if (request.method == "OPTIONS") {
            writer.setHeader("Content-Length", "0");
            if (request.hasBody())
                plan.bodyRule = BodyRule::discardOptions;
            return plan;
        }
        if (plan.isAtLeast11)
            writer.setHeader("Connection", "close");
        writer.writeHeader(400);
        return plan;
    }

    std::string_view path = request.rawPath;
    if (request.method != "CONNECT" && !isCleanPath(path)) {
        std::string cleaned = cleanPath(path);
        if (cleaned != path) {
            writeRedirect(request, writer, cleaned);
            return plan;
        }
    }
    Handler handler = matchRoute(routes, path);
    if (handler == nullptr) {
        writeNotFound(writer);
        return plan;
    }
    handler(writer, request);
    return plan;
}

void planConnection(const ResponseWriter& writer, ReplyPlan& plan) {
    const ResponseWriter::Committed& committed = writer.committed();
    bool allowsBody = statusAllowsBody(writer.status());
    bool frontKnowsLength = !writer.hasOverflowed() && allowsBody && !committed.hasContentLength &&
                            !committed.hasTransferEncoding && !committed.hasTrailer;
    bool lengthIsKnown = committed.hasContentLength ||
                         (frontKnowsLength && (!plan.isHead || !writer.bufferedBody().empty()));
    plan.grantsKeepAlive10 = plan.wantsKeepAlive10 && (lengthIsKnown || plan.isHead || !allowsBody);
    bool isUnframed10 = !plan.isAtLeast11 && writer.hasOverflowed() && !plan.isHead && allowsBody &&
                        !committed.hasContentLength;
    if (plan.mustClose || plan.hasCloseToken || committed.connectionIsClose ||
        (!plan.isAtLeast11 && !plan.grantsKeepAlive10) || isUnframed10)
        plan.closeAfter = true;
    if (plan.bodyRule == BodyRule::none && plan.hasBody && !plan.closeAfter) {
        plan.bodyRule = plan.declaredLength >= static_cast<std::int64_t>(discardLimit)
                            ? BodyRule::none
                            : BodyRule::discardBeforeHead;
        if (plan.bodyRule == BodyRule::none)
            applyDiscardOutcome(DiscardOutcome::tooBig, plan);
    }
}

void applyDiscardOutcome(DiscardOutcome outcome, ReplyPlan& plan) {
    if (outcome == DiscardOutcome::ended)
        return;
    plan.closeAfter = true;
    if (outcome == DiscardOutcome::tooBig) {
        plan.frontSaysClose = true;
        plan.halfCloseAndWait = true;
    }
}

void completeResponse(ResponseWriter& writer, const ReplyPlan& plan) {
    const ResponseWriter::Committed& committed = writer.committed();
    int status = writer.status();
    bool allowsBody = statusAllowsBody(status);
    bool frontOverridesConnection = plan.closeAfter && !committed.connectionIsClose;
    if (frontOverridesConnection)
        writer.dropCommittedConnection();

    // The head is assembled in a stack buffer; the handler's fields and the body are copied
    // straight into the output after it.
    char head[256];
    char* end = head;
    auto put = [&end](std::string_view text) {
        std::memcpy(end, text.data(), text.size());
        end += text.size();
    };
    put(plan.isAtLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    end = std::to_chars(end, end + 4, status).ptr;
    put(" ");
    std::string_view text = statusText(status);
    if (text.empty()) {
        put("status code ");
        end = std::to_chars(end, end + 4, status).ptr;
    } else {
        put(text);
    }
    put("\r\n");
    std::string& out = writer.output();
    out.append(head, end);
    out += writer.committedFields();

    end = head;
    if (!committed.hasDate) {
        put("Date: ");
        put(currentHttpDate());
        put("\r\n");
    }
    std::string_view body = writer.bufferedBody();
    if (!writer.hasOverflowed() && allowsBody && !committed.hasContentLength &&
        !committed.hasTransferEncoding && !committed.hasTrailer &&
        (!plan.isHead || !body.empty())) {
        put("Content-Length: ");
        end = std::to_chars(end, end + 20, body.size()).ptr;
        put("\r\n");
    }
    std::string_view sample = writer.sniffSample();
    if (allowsBody && !committed.hasContentType && !committed.hasContentEncoding &&
        !committed.hasTransferEncoding && !sample.empty()) {
        put("Content-Type: ");
        put(sniffContentType(sample));
        put("\r\n");
    }
    if (frontOverridesConnection) {
        if (plan.isAtLeast11 || plan.frontSaysClose)
            put("Connection: close\r\n");
    } else if (plan.grantsKeepAlive10 && !committed.hasConnection) {
        put("Connection: keep-alive\r\n");
    }
    if (writer.isChunked())
        put("Transfer-Encoding: chunked\r\n");
    put("\r\n");
    out.append(head, end);

    if (plan.isHead)
        return;
    if (writer.hasOverflowed())
        out += writer.framedBody();
    else
        out += body;
}

} // namespace httpfront
