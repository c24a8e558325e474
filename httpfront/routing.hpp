// routing: turns a parsed request into a complete response in the write buffer.
// Owns the Expect and "*" rules, path cleaning, matching, 301/404, the keep-alive decision and
// completion of the head; never touches a socket (the connection reads and discards bodies).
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

// What the connection does with the request body around a reply.
enum class BodyRule {
    none,              // nothing declared, or the connection closes without reading it
    discardOptions,    // OPTIONS "*": read up to 4,096 bytes before completing
    discardBeforeHead, // read up to 262,145 bytes before the head is written
    discardAfterReply, // "100-continue": read up to 262,144 after the reply, then close
};

// The facts about a request that outlive its view, and the decisions about the connection.
struct ReplyPlan {
    bool isHead = false;
    bool hasBody = false;            // a Content-Length above 0 or chunked framing
    std::int64_t declaredLength = 0; // the Content-Length, 0 when chunked
    bool hasCloseToken = false;      // the request's Connection field says "close"
    bool mustClose = false;          // framing that could hide a second request
    bool isAtLeast11 = true;
    bool wantsKeepAlive10 = false;
    bool grantsKeepAlive10 = false;
    bool closeAfter = false;       // the connection ends after this reply
    bool frontSaysClose = false;   // "Connection: close" in the front's place, any version
    bool halfCloseAndWait = false; // after the reply: shut down sending, wait 500 ms, close
    BodyRule bodyRule = BodyRule::none;
};

// Maximum body bytes read to find the end of a body nobody read, and the OPTIONS allowance.
constexpr std::size_t discardLimit = 262144;
constexpr std::size_t optionsBodyLimit = 4096;

// Applies the Expect and "*" rules, redirects unclean paths, matches the route and runs its
// handler (or writes the 404). Exceptions from the handler pass through.
ReplyPlan routeRequest(const RouteTable& routes, const RequestView& request,
                       ResponseWriter& writer);

// After the handler: decides whether the connection closes and what to do with an unread body.
void planConnection(const ResponseWriter& writer, ReplyPlan& plan);

// Records the outcome of discarding a body before the head: ended, too big or failed.
enum class DiscardOutcome { ended, tooBig, failed };
void applyDiscardOutcome(DiscardOutcome outcome, ReplyPlan& plan);

// Appends status line, fields and body to writer.output().
void completeResponse(ResponseWriter& writer, const ReplyPlan& plan);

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
