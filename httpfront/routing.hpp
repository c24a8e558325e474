// routing: turns a parsed request into a reply, and plans what follows. Owns the Expect and "*"
// rules, path cleaning, matching, 301/404, and the pure plans for a request's body, its reply's
// head (the front's fields, the connection's) and the connection's ending; the response writer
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

// The facts about a request that decide what happens to its body and its connection; taken from
// the view by routeRequest, as the view does not outlive the handler.
struct RequestFacts {
    bool isHead = false;
    bool isAtLeast11 = true;
    bool wantsKeepAlive10 = false;   // a 1.0 request whose first Connection value says keep-alive
    bool asksToClose = false;        // a Connection value says "close"
    bool framingForcesClose = false; // its framing could hide a second request
    bool expectsContinue = false;    // "100-continue" with a body on 1.1: no interim reply is sent
    bool isOptionsAsterisk = false;
    bool hasBody = false;            // a Content-Length above 0 or chunked framing
    std::int64_t declaredLength = 0; // the Content-Length, 0 when chunked
};

// The facts of the handler's response that decide about the connection.
struct ResponseFacts {
    bool isCommitted = false;
    bool saysClose = false; // a committed handler field "Connection: close"
    bool hasConnectionField = false;
    bool lengthIsKnown = false; // a Content-Length leaves, the handler's or the front's
    bool allowsBody = true;
    bool isUnframed10 = false; // a 1.0 body that outgrew the buffer: it ends with the connection
};
// The response facts of 'writer' for 'request'.
ResponseFacts responseFacts(const ResponseWriter& writer, const RequestFacts& request);

// Where the request's body stands.
enum class BodyState : std::uint8_t {
    absent,    // none was declared
    unread,    // declared, and none of it dropped yet
    ended,     // dropped to its end
    overLimit, // more remains than the front drops
    failed,    // malformed framing, or the peer went away
};

// When the connection reads and drops a body nobody read: before the reply (an OPTIONS "*"
// body before its reply commits, any other before its head is written), or after the reply
// (a "100-continue" body, whose connection closes anyway).
enum class BodyDrop : std::uint8_t { none, beforeReply, afterReply };

// What the connection does with a request's body: when it drops it, and how many payload bytes
// at most.
struct BodyPlan {
    BodyDrop when = BodyDrop::none;
    std::size_t limit = 0;
    bool operator==(const BodyPlan&) const = default;
};

// The largest body the front drops to find its end. Before the head one byte more is read, so a
// body that ends exactly at the limit is told from one that goes on; after a "100-continue"
// reply the connection closes anyway, so the limit itself is enough.
constexpr std::size_t discardLimit = 262144;
// The body an OPTIONS "*" request may carry before its connection closes.
constexpr std::size_t optionsBodyLimit = 4096;

// The plan for the body of a request that was handled, from the request's facts and the
// response's (committed, except an OPTIONS "*" reply, which waits for its body). Pure.
BodyPlan planBody(const RequestFacts& request, const ResponseFacts& response);

// What the front writes about the connection in a reply, and whether the connection is kept.
struct ReplyPlan {
    bool keepsConnection = true;
    bool frontSaysClose = false;     // "Connection: close" in the front's place
    bool frontSaysKeepAlive = false; // "Connection: keep-alive" for a 1.0 request
    bool operator==(const ReplyPlan&) const = default;
};

// The reply's connection fields, from the request's facts, the committed response's, and where
// the body stands once any drop before the reply is done. Pure.
ReplyPlan planReply(const RequestFacts& request, const ResponseFacts& response, BodyState body);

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

// Applies the Expect and "*" rules, redirects unclean paths, matches the route and runs its
// handler (or writes the 404), then commits the response: every one but an OPTIONS "*" reply,
// whose body is dropped first. Returns the request's facts. Exceptions from the handler pass
// through.
RequestFacts routeRequest(const RouteTable& routes, const RequestView& request,
                          ResponseWriter& writer);

// Completes the reply into 'out': commits an OPTIONS "*" reply (saying "Connection: close" among
// its own fields when its body went over its allowance), plans the reply's connection and the
// front's fields from 'body', and has the writer write the whole reply once into the sink.
// Returns the reply's plan.
ReplyPlan completeResponse(ResponseWriter& writer, const RequestFacts& request, BodyState body,
                           ByteSink& out);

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
