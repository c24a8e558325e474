// connection: how the front serves one accepted connection: a task of its own (connection.cpp)
// reads its requests through a 4 KiB buffer, hands them to routing and sends the replies and the
// fixed failure replies. The server (server.hpp) starts one for each connection it accepts.
#pragma once

#include "httpfront/exchange.hpp"
#include "httpfront/pools.hpp"
#include "httpfront/routing.hpp"
#include "httpfront/socket.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace httpfront {

// Bytes of a request head (request line and fields), read-ahead included, before 431.
constexpr std::size_t headBudget = 1048576 + 4096;

// Writes one error-log line (its text, without date or line feed).
using ErrorLog = std::function<void(std::string_view text)>;

// What the connections of one loop share: the server's routes and error log, and the loop's
// memory, its blocks and spare exchanges. Outlives every connection of the loop.
struct ConnectionContext {
    // How many spare exchanges a loop keeps for connections to come; more are freed.
    static constexpr std::size_t exchangesKept = 16;

    ConnectionContext(const RouteTable& routeTable, const ErrorLog& log)
        : routes(routeTable), errorLog(log) {}

    const RouteTable& routes;
    const ErrorLog& errorLog;
    BlockPool blocks;
    SparePool<Exchange> exchanges{exchangesKept};
};

// Serves an accepted connection on the calling thread's loop until it ends; the connection owns
// the socket and its peer address text from here on.
void startConnection(Socket socket, std::string peer, ConnectionContext& context);

} // namespace httpfront
