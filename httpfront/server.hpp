// server: the front as the program sees it: its settings and the Server, which opens the
// listener and the event loops and serves each accepted connection on a loop (server.cpp).
#pragma once

#include "httpfront/connection.hpp"
#include "httpfront/routing.hpp"

#include <memory>
#include <string>

namespace httpfront {

struct ServerSettings {
    // "host:port"; an empty host (":8085") listens on every local address, IPv4 and IPv6.
    std::string listenAddress = ":8085";
    RouteTable routes;
    ErrorLog errorLog;
    // Event loops (threads); 0 means one per CPU this process may run on. Fewer are used when
    // the system refuses the descriptors or the thread for more.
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

} // namespace httpfront
