// routing: turns a parsed request into a complete response in the connection's output.
// Owns the Expect and "*" rules, path cleaning, matching, 301/404, the one decision about a
// request's body and its connection, and completion of the head; never touches a socket (the
// connection executes the decision).
#pragma once

#include "httpfront/request.hpp"
#include "httpfront/response.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpfront {

class BlockPool;
class ByteBuffer;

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
    bool wantsKeepAlive10 = false; // a 1.0 request whose first Connection value says keep-alive
    bool asksToClose = false;      // its Connection field says "close", or its framing could
                                   // hide a second request
    bool expectsContinue = false;  // "100-continue" with a body on 1.1: no interim reply is sent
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

// When the connection reads and drops body bytes: OPTIONS "*" before its reply is committed,
// other requests before the head is written, "100-continue" after the reply.
enum class BodyDrop : std::uint8_t { none, beforeCommit, beforeHead, afterReply };

// How the connection goes on after the reply (and any drop after it).
enum class Ending : std::uint8_t {
    keepReading,      // read the next request
    close,            // close at once: nothing the peer sent is left unread
    halfCloseAndWait, // shut down sending, drop what arrives for up to 500 ms, then close
};

// What the connection does next, decided from values at each point where something new is
// known; the connection executes it and decides nothing itself.
struct ConnectionDecision {
    BodyDrop drop = BodyDrop::none;
    std::size_t dropLimit = 0;       // payload bytes dropped at most, with 'drop'
    bool writerSaysClose = false;    // give the uncommitted response a "Connection: close" field
    bool closesAfterReply = false;   // the reply is the connection's last
    bool frontSaysClose = false;     // "Connection: close" in the front's place
    bool frontSaysKeepAlive = false; // "Connection: keep-alive" for a 1.0 request
    Ending ending = Ending::keepReading; // final once 'drop' is none
};

// The largest body the front drops to find its end. Before the head one byte more is read, so a
// body that ends exactly at the limit is told from one that goes on; after a "100-continue"
// reply the connection closes anyway, so the limit itself is enough.
constexpr std::size_t discardLimit = 262144;
// The body an OPTIONS "*" request may carry before its connection closes.
constexpr std::size_t optionsBodyLimit = 4096;

// The one decision about a request's body and its connection, from the request's facts, the
// response's (committed or not yet), where the body stands and whether bytes the peer sent sit
// unread in the connection's buffer. Pure.
ConnectionDecision decideConnection(const RequestFacts& request, const ResponseFacts& response,
                                    BodyState body, bool hasBufferedBytes);

// How a connection that is not kept ends: closing over bytes the peer sent and nobody read turns
// the close into a reset, which can destroy the reply just sent, so then it half-closes first.
constexpr Ending closingEnding(bool leavesBytesUnread) {
    return leavesBytesUnread ? Ending::halfCloseAndWait : Ending::close;
}

// Applies the Expect and "*" rules, redirects unclean paths, matches the route and runs its
// handler (or writes the 404). Returns the request's facts. Exceptions from the handler pass
// through.
RequestFacts routeRequest(const RouteTable& routes, const RequestView& request,
                          ResponseWriter& writer);

// Appends the committed response's status line, fields and body to 'out', as 'decision' says.
void completeResponse(ResponseWriter& writer, const RequestFacts& request,
                      const ConnectionDecision& decision, ByteBuffer& out, BlockPool& pool);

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
