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
constexpr auto locationPathTable = detail::makeTable("-._~$&+,/:;=@");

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

// True when the front writes the reply's Content-Length itself: the whole body is buffered, the
// status allows one ('allowsBody'), the handler set no framing of its own, and a HEAD reply only
// when its handler wrote a body (whose length it then announces).
bool frontWritesLength(const ResponseWriter& writer, bool allowsBody, bool isHead) {
    const ResponseWriter::Committed& committed = writer.committed();
    return !writer.hasOverflowed() && allowsBody && !committed.hasContentLength &&
           !committed.hasTransferEncoding && !committed.hasTrailer &&
           (!isHead || !writer.bufferedBody().empty());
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

namespace {

// routeRequest's rules, up to and including the handler; the response may be left open.
RequestFacts runRoute(const RouteTable& routes, const RequestView& request,
                      ResponseWriter& writer) {
    RequestFacts facts;
    facts.isHead = request.method == "HEAD";
    facts.isAtLeast11 = request.isAtLeast11();
    facts.wantsKeepAlive10 = request.wantsKeepAlive10;
    facts.asksToClose = request.asksToClose;
    facts.framingForcesClose = request.framingForcesClose;
    facts.hasBody = request.hasBody();
    facts.declaredLength = request.contentLength;
    writer.reset(facts.isHead, facts.isAtLeast11);

    std::string_view expect = request.header("Expect");
    if (hasToken(expect, "100-continue")) {
        // No handler reads a body, so no interim reply is sent: the peer may be holding the body
        // back, and the connection cannot be reused.
        facts.expectsContinue = facts.isAtLeast11 && facts.hasBody;
    } else if (!expect.empty()) {
        writer.setHeader("Connection", "close");
        writer.writeHeader(417);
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
        writer.writeHeader(400);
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
    Handler handler = matchRoute(routes, path);
    if (handler == nullptr) {
        writeNotFound(writer);
        return facts;
    }
    handler(writer, request);
    return facts;
}

} // namespace

RequestFacts routeRequest(const RouteTable& routes, const RequestView& request,
                          ResponseWriter& writer) {
    RequestFacts facts = runRoute(routes, request, writer);
    if (!facts.isOptionsAsterisk)
        writer.finish();
    return facts;
}

// ---- the plans ----

ResponseFacts responseFacts(const ResponseWriter& writer, const RequestFacts& request) {
    ResponseFacts facts;
    facts.isCommitted = writer.isCommitted();
    if (!facts.isCommitted)
        return facts;
    const ResponseWriter::Committed& committed = writer.committed();
    facts.allowsBody = statusAllowsBody(writer.status());
    facts.saysClose = committed.connectionIsClose;
    facts.hasConnectionField = committed.hasConnection;
    facts.lengthIsKnown =
        committed.hasContentLength || frontWritesLength(writer, facts.allowsBody, request.isHead);
    facts.isUnframed10 = !request.isAtLeast11 && writer.hasOverflowed() && !request.isHead &&
                         facts.allowsBody && !committed.hasContentLength;
    return facts;
}

namespace {

bool keepsAlive10(const RequestFacts& request, const ResponseFacts& response) {
    return request.wantsKeepAlive10 &&
           (response.lengthIsKnown || request.isHead || !response.allowsBody);
}

// True when the connection closes after this reply whatever happens to the body.
bool closesAnyway(const RequestFacts& request, const ResponseFacts& response) {
    return request.asksToClose || request.framingForcesClose || response.saysClose ||
           request.expectsContinue || (!request.isAtLeast11 && !keepsAlive10(request, response)) ||
           response.isUnframed10;
}

} // namespace

BodyPlan planBody(const RequestFacts& request, const ResponseFacts& response) {
    if (!request.hasBody)
        return {};
    if (request.isOptionsAsterisk)
        return {BodyDrop::beforeReply, optionsBodyLimit};
    // A body nobody read is dropped before the head unless the connection closes anyway; one
    // declared too long for that is not read at all.
    if (!closesAnyway(request, response))
        return request.declaredLength < static_cast<std::int64_t>(discardLimit)
                   ? BodyPlan{BodyDrop::beforeReply, discardLimit + 1}
                   : BodyPlan{};
    if (request.expectsContinue &&
        request.declaredLength <= static_cast<std::int64_t>(discardLimit))
        return {BodyDrop::afterReply, discardLimit};
    return {};
}

ReplyPlan planReply(const RequestFacts& request, const ResponseFacts& response, BodyState body) {
    bool closesWhatever = closesAnyway(request, response);
    // A body still unread here is one the plan did not drop before the reply: it was declared
    // too long, or the connection closes anyway.
    bool isOverLimit =
        body == BodyState::overLimit || (body == BodyState::unread && !closesWhatever);
    bool closes = closesWhatever || isOverLimit || body == BodyState::failed;
    ReplyPlan plan;
    plan.keepsConnection = !closes;
    bool frontReplacesConnection = closes && !response.saysClose;
    // A 1.0 peer learns of the close from the field only when its body was cut short.
    plan.frontSaysClose = frontReplacesConnection && (request.isAtLeast11 || isOverLimit);
    plan.frontSaysKeepAlive =
        !frontReplacesConnection && keepsAlive10(request, response) && !response.hasConnectionField;
    return plan;
}

// ---- completion ----

namespace {

// The front's fields of a committed reply: a Date unless the handler set one, the length when
// the front knows it and the handler gave none, a sniffed type for a body of no declared type,
// coding or framing, and the Connection field of 'reply'. A handler's own Connection field
// gives way when the front ends the connection.
HeadPlan planHead(const ResponseWriter& writer, const ResponseFacts& response,
                  const ReplyPlan& reply) {
    const ResponseWriter::Committed& committed = writer.committed();
    HeadPlan head;
    head.writesDate = !committed.hasDate;
    head.writesLength = response.lengthIsKnown && !committed.hasContentLength;
    head.sniffsType = response.allowsBody && !committed.hasContentType &&
                      !committed.hasContentEncoding && !committed.hasTransferEncoding &&
                      !writer.sniffSample().empty();
    head.keepsHandlerConnection = reply.keepsConnection || committed.connectionIsClose;
    head.connection = reply.frontSaysClose       ? ConnectionField::close
                      : reply.frontSaysKeepAlive ? ConnectionField::keepAlive
                                                 : ConnectionField::none;
    return head;
}

} // namespace

ReplyPlan completeResponse(ResponseWriter& writer, const RequestFacts& request, BodyState body,
                           ByteSink& out) {
    if (!writer.isCommitted()) {
        // An OPTIONS "*" reply, open while its body was dropped.
        if (body == BodyState::overLimit)
            writer.setHeader("Connection", "close");
        writer.finish();
    }
    ResponseFacts response = responseFacts(writer, request);
    ReplyPlan plan = planReply(request, response, body);
    writer.writeReply(planHead(writer, response, plan), out);
    return plan;
}

} // namespace httpfront
