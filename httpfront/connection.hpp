// connection: the front's chief header. Server and ServerSettings are what the program sees;
// the listener (listener.cpp) opens the port and accepts, and each accepted connection is served
// by a task of its own (connection.cpp) that reads requests through a 4 KiB buffer, hands them
// to routing and sends the replies and the fixed failure replies.
#pragma once

#include "httpfront/exchange.hpp"
#include "httpfront/pools.hpp"
#include "httpfront/routing.hpp"
#include "httpfront/socket.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace httpfront {

// Bytes of a request head (request line and fields), read-ahead included, before 431.
constexpr std::size_t headBudget = 1048576 + 4096;

// Writes one error-log line (its text, without date or line feed).
using ErrorLog = std::function<void(std::string_view text)>;

struct ServerSettings {
    // "host:port"; an empty host (":8085") listens on every local address, IPv4 and IPv6.
    std::string listenAddress = ":8085";
    RouteTable routes;
    ErrorLog errorLog;
    // Event loops (threads); 0 means one per CPU this process may run on. Fewer are used when
    // the system refuses the descriptors for more.
    unsigned loopCount = 0;
};

// The HTTP front: a listener and the event loops that serve its connections.
class Server {
  public:
    explicit Server(ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener and the event loops. Returns empty on success, else the failure's
    // text, e.g. "listen tcp :8085: bind: address already in use".
    std::string listen();
    // The port the listener is bound to (after listen()).
    int port() const;
    // Accepts and serves connections on the calling thread and one thread per further loop.
    // Returns the failure's text when accepting fails, or empty after stop().
    std::string serve();
    // Makes serve() return; callable from any thread.
    void stop();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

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
