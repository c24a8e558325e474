// routing: turns a parsed request into a reply, and plans what follows. Owns the Expect and "*"
// rules, path cleaning, matching, 301/404, and the pure plans for a request's body, its reply's
// head (the front's fields, the connection's) and the connection's ending; the reply writer
// writes the planned head, and the connection carries the other plans out (no socket here).
#pragma once

#include "httpfront/request.hpp"
#include "httpfront/response.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpfront {

// A request handler: reads the request, fills the response.
using Handler = void (*)(ResponseWriter& writer, const RequestView& request);

// One entry of the route table: a path of one segment ("/get_rank") and its handler.
struct Route {
    std::string path;
    Handler handler;
};
using RouteTable = std::vector<Route>;

// The facts about a request that decide what happens to its body and its connection, taken
// from the view by routeRequest: the view does not outlive the handler. The frame of a
// connection holds them across its waits, so they share a byte.
struct RequestFacts {
    bool isHead : 1 = false;
    bool isAtLeast11 : 1 = true;
    bool wantsKeepAlive10 : 1 = false; // a 1.0 request whose first Connection value says keep-alive
    bool asksToClose : 1 = false;      // a Connection value says "close"
    bool framingForcesClose : 1 = false; // its framing could hide a second request
    bool expectsContinue : 1 = false;    // "100-continue" with a body on 1.1: no interim reply
    bool isOptionsAsterisk : 1 = false;
    bool hasBody : 1 = false; // a Content-Length above 0 or chunked framing
};

// The facts of the handler's response that decide about the connection; they share a byte.
struct ResponseFacts {
    bool isCommitted : 1 = false;
    bool saysClose : 1 = false; // a committed handler field "Connection: close"
    bool hasConnectionField : 1 = false;
    bool lengthIsKnown : 1 = false; // a Content-Length leaves, the handler's or the front's
    bool allowsBody : 1 = true;
    bool isUnframed10 : 1 =
        false; // a 1.0 body that outgrew the buffer: it ends with the connection
};
// The plans below are inline: each reply takes them, from the connection's steps.

namespace detail {

// True when the front writes the reply's Content-Length itself: the whole body is buffered, the
// status allows one ('allowsBody'), the handler set no framing of its own, and a HEAD reply only
// when its handler wrote a body (whose length it then announces).
inline bool frontWritesLength(const HandlerOutput& output, bool allowsBody, bool isHead) {
    const CommittedFacts& fields = output.fields;
    return !output.hasOverflowed && allowsBody && !fields.hasContentLength &&
           !fields.hasTransferEncoding && !fields.hasTrailer && (!isHead || output.hasBody);
}

inline bool keepsAlive10(const RequestFacts& request, const ResponseFacts& response) {
    return request.wantsKeepAlive10 &&
           (response.lengthIsKnown || request.isHead || !response.allowsBody);
}

// True when the connection closes after this reply whatever happens to the body.
inline bool closesAnyway(const RequestFacts& request, const ResponseFacts& response) {
    return request.asksToClose || request.framingForcesClose || response.saysClose ||
           request.expectsContinue || (!request.isAtLeast11 && !keepsAlive10(request, response)) ||
           response.isUnframed10;
}

} // namespace detail

// The response facts of what a handler made ('output') for 'request'. Pure.
inline ResponseFacts responseFacts(const HandlerOutput& output, const RequestFacts& request) {
    if (!output.isCommitted)
        return {};
    const CommittedFacts& fields = output.fields;
    bool allowsBody = statusAllowsBody(output.status);
    return {.isCommitted = true,
            .saysClose = fields.connectionIsClose,
            .hasConnectionField = fields.hasConnection,
            .lengthIsKnown = fields.hasContentLength ||
                             detail::frontWritesLength(output, allowsBody, request.isHead),
            .allowsBody = allowsBody,
            .isUnframed10 = !request.isAtLeast11 && output.hasOverflowed && !request.isHead &&
                            allowsBody && !fields.hasContentLength};
}

// Where the request's body stands.
enum class BodyState : std::uint8_t {
    absent,    // none was declared
    unread,    // declared, and none of it dropped yet
    dropping,  // being dropped, and more of it is still to come
    ended,     // dropped to its end
    overLimit, // more remains than the front drops
    failed,    // malformed framing, or the socket failed
    cutShort,  // the peer closed its side before the body ended
};

// What the connection does with the body of a handled request, which nobody reads.
enum class BodyPlan : std::uint8_t {
    none,            // nothing: there is none, it is declared too long, or the connection closes
                     // anyway (without "100-continue")
    dropBeforeReply, // read and dropped before the reply's head is written
    dropOptionsBody, // an OPTIONS "*" body, read and dropped before its reply commits
    dropAfterReply,  // a "100-continue" body, read and dropped after the reply
};

// The largest body the front drops to find its end. Before the head one byte more is read, so a
// body that ends exactly at the limit is told from one that goes on; after a "100-continue"
// reply the connection closes anyway, so the limit itself is enough.
constexpr std::size_t discardLimit = 262144;
// The body an OPTIONS "*" request may carry before its connection closes.
constexpr std::size_t optionsBodyLimit = 4096;

// The payload bytes that 'plan' drops at most.
constexpr std::size_t dropLimit(BodyPlan plan) {
    switch (plan) {
    case BodyPlan::dropBeforeReply:
        return discardLimit + 1;
    case BodyPlan::dropOptionsBody:
        return optionsBodyLimit;
    case BodyPlan::dropAfterReply:
        return discardLimit;
    case BodyPlan::none:
        break;
    }
    return 0;
}
// True when 'plan' drops the body before the reply is completed.
constexpr bool dropsBeforeReply(BodyPlan plan) {
    return plan == BodyPlan::dropBeforeReply || plan == BodyPlan::dropOptionsBody;
}

// The plan for the body of a request that was handled, declared 'declaredLength' bytes long (0
// when chunked), from the request's facts and the response's (committed, except an OPTIONS "*"
// reply, which waits for its body). Pure.
BodyPlan planBody(const RequestFacts& request, const ResponseFacts& response,
                  std::int64_t declaredLength);

// What the front writes about the connection in a reply, and whether the connection is kept;
// they share a byte.
struct ReplyPlan {
    bool keepsConnection : 1 = true;
    bool frontSaysClose : 1 = false;     // "Connection: close" in the front's place
    bool frontSaysKeepAlive : 1 = false; // "Connection: keep-alive" for a 1.0 request
    bool operator==(const ReplyPlan&) const = default;
};

// The reply's connection fields, from the request's facts, the committed response's, and where
// the body stands once any drop before the reply is done. Pure.
inline ReplyPlan planReply(const RequestFacts& request, const ResponseFacts& response,
                           BodyState body) {
    bool closesWhatever = detail::closesAnyway(request, response);
    // A body still unread here is one the plan did not drop before the reply: it was declared
    // too long, or the connection closes anyway.
    bool isOverLimit =
        body == BodyState::overLimit || (body == BodyState::unread && !closesWhatever);
    bool closes =
        closesWhatever || isOverLimit || body == BodyState::failed || body == BodyState::cutShort;
    bool frontReplacesConnection = closes && !response.saysClose;
    // A 1.0 peer learns of the close from the field only when its body was cut short.
    return {.keepsConnection = !closes,
            .frontSaysClose = frontReplacesConnection && (request.isAtLeast11 || isOverLimit),
            .frontSaysKeepAlive = !frontReplacesConnection &&
                                  detail::keepsAlive10(request, response) &&
                                  !response.hasConnectionField};
}

// How the connection goes on after a reply (and any drop after it).
enum class Ending : std::uint8_t {
    keepReading, // read the next request
    close,       // close at once: the peer sends nothing more, and nothing it sent is unread
    linger,      // shut down sending, drop what arrives until the peer closes or for 500 ms,
                 // then close: closing over bytes still on their way would reset the reply away
};

// What is known about the connection when its reply has left.
struct EndingFacts {
    bool keepsConnection = false; // the reply plan keeps it (never after a failure reply)
    bool peerHasClosed = false;   // the peer closed its side: everything it sent has been read
    bool requestWasLast = false;  // the request, read to its end, said it is the peer's last
    bool hasUnreadBytes = false;  // bytes the peer sent after that request wait in the buffer
};

// How a connection ends, decided from values alone: it closes at once only when the peer has
// said it sends nothing more and nothing it sent is left unread; every other end lingers, since
// the peer's next bytes may be on their way whether or not any have arrived yet. Pure.
constexpr Ending endConnection(const EndingFacts& facts) {
    if (facts.keepsConnection)
        return Ending::keepReading;
    if (facts.peerHasClosed || (facts.requestWasLast && !facts.hasUnreadBytes))
        return Ending::close;
    return Ending::linger;
}

// True when a request says it is its peer's last (a "close" token, or 1.0 without keep-alive) and
// its body, if it had one, was read to its end.
constexpr bool isLastRequest(const RequestFacts& request, BodyState body) {
    bool saysLast = request.asksToClose || (!request.isAtLeast11 && !request.wantsKeepAlive10);
    return saysLast && (body == BodyState::absent || body == BodyState::ended);
}

// What handling a request decided, as the steps after its handler need it: the request's
// facts, the response's (as the handler committed it; not yet, for an OPTIONS "*" reply) and
// the plan for the body. The frame of a connection holds it across waits: it takes three bytes.
struct Handled {
    RequestFacts request;
    ResponseFacts response;
    BodyPlan plan : 2 = BodyPlan::none;
    bool wasPost : 1 = false; // the next head may follow the body's line end
    // Where the body stands before any of it is dropped: absent or unread.
    constexpr BodyState body() const {
        return request.hasBody ? BodyState::unread : BodyState::absent;
    }
};

// Applies the Expect and "*" rules, redirects unclean paths, matches the route and runs its
// handler (or writes the 404) into 'writer', reset for the request, then ends the handler's
// part: every response but an OPTIONS "*" reply, whose body is dropped first. Returns what it
// decided. Exceptions from the handler pass through.
Handled routeRequest(const RouteTable& routes, const RequestView& request, ReplyWriter& writer);

namespace detail {

// The front's fields of a committed reply: a Date unless the handler set one, the length when
// the front knows it and the handler gave none, a sniffed type for a body of no declared type,
// coding or framing, and the Connection field of 'reply'. A handler's own Connection field
// gives way when the front ends the connection.
inline HeadPlan planHead(const HandlerOutput& output, const ResponseFacts& response,
                         const ReplyPlan& reply) {
    const CommittedFacts& fields = output.fields;
    return {.writesDate = !fields.hasDate,
            .writesLength = response.lengthIsKnown && !fields.hasContentLength,
            .sniffsType = response.allowsBody && !fields.hasContentType &&
                          !fields.hasContentEncoding && !fields.hasTransferEncoding &&
                          output.hasBody,
            .keepsHandlerConnection = reply.keepsConnection || fields.connectionIsClose,
            .connection = reply.frontSaysClose       ? ConnectionField::close
                          : reply.frontSaysKeepAlive ? ConnectionField::keepAlive
                                                     : ConnectionField::none};
}

} // namespace detail

// Completes the reply into 'out': commits an OPTIONS "*" reply (saying "Connection: close" among
// its own fields when its body went over its allowance) and takes its response facts then (any
// other reply was committed when 'response' was taken), plans the reply's connection and the
// front's fields from 'body', and has the writer write the whole reply once into the sink.
// Returns the reply's plan.
inline ReplyPlan completeResponse(ReplyWriter& writer, const RequestFacts& request,
                                  ResponseFacts response, BodyState body, ByteSink& out) {
    if (!response.isCommitted) [[unlikely]] {
        // An OPTIONS "*" reply, open while its body was dropped.
        if (body == BodyState::overLimit)
            writer.setHeader("Connection", "close");
        writer.finish();
        response = responseFacts(writer.output(), request);
    }
    const HandlerOutput& output = writer.output();
    ReplyPlan plan = planReply(request, response, body);
    writer.writeReply(detail::planHead(output, response, plan), out);
    return plan;
}

// ---- pure path pieces ----

// The cleaned form of a percent-encoded path: "/" for empty, a leading "/", no empty, "." or
// ".." segments, the trailing "/" kept.
std::string cleanPath(std::string_view path);
// The Location value for a redirect to 'cleanedPath' with 'query'.
std::string redirectLocation(std::string_view cleanedPath, std::string_view query);
// Escapes & < > " ' for HTML.
std::string htmlEscape(std::string_view text);
// The handler whose one-segment path matches the cleaned, still-encoded 'path', or nullptr.
Handler matchRoute(const RouteTable& routes, std::string_view path);

} // namespace httpfront
