// Microbenchmarks of the per-request path without sockets, and a count of heap allocations per
// keep-alive request through the real front (a counting hook in operator new).
#include "httpfront/exchange.hpp"
#include "httpfront/pools.hpp"
#include "httpfront/request.hpp"
#include "httpfront/routing.hpp"
#include "httpfront/server.hpp"
#include "support/allocation_hook.hpp"
#include "support/client.hpp"
#include "support/handlers.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>

namespace {
std::atomic<std::size_t> allocations{0};
} // namespace

// Counts every allocation and refuses none.
bool testing_support::admitsAllocation(AllocationForm) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return true;
}

namespace {

using namespace httpfront;
using testing_support::rankLikeHandler;

constexpr std::string_view rankRequest = "GET /get_rank HTTP/1.1\r\nHost: 127.0.0.1:8085\r\n"
                                         "User-Agent: game/1.0\r\nAccept: */*\r\n\r\n";

// A head as a browser sends it: longer lines, more fields.
constexpr std::string_view browserRequest =
    "GET /get_rank?season=2026&mode=ranked HTTP/1.1\r\nHost: rank.example.com:8085\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\nCookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: none\r\nSec-Fetch-User: ?1\r\nPriority: u=0, i\r\n\r\n";

// Scanning a head that arrived whole and building the request view, as the connection does
// (the scanner and its storage reused, the head copied afresh since names are rewritten).
void readHead(benchmark::State& state, std::string_view request) {
    RequestScratch scratch;
    RequestView view;
    HeadScanner scanner;
    std::string text(request);
    for (auto _ : state) {
        text.assign(request);
        constexpr bool afterPost = false;
        scanner.reset(afterPost);
        HeadRead read = scanner.scan(text.data(), text.size());
        benchmark::DoNotOptimize(read);
        benchmark::DoNotOptimize(scanner.buildView(text.data(), view, scratch));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK_CAPTURE(readHead, rank, rankRequest);
BENCHMARK_CAPTURE(readHead, browser, browserRequest);

// Routing, the handler, and completing the reply into the output.
void routeAndComplete(benchmark::State& state) {
    RequestScratch scratch;
    RequestView view;
    std::string head(rankRequest);
    parseRequestText(head, view, scratch);
    view.peerAddress = "127.0.0.1:40000";
    RouteTable routes{{"/get_rank", rankLikeHandler}, {"/gc", rankLikeHandler}};
    ReplyWriter writer;
    BlockPool pool;
    ByteBuffer output;
    OutputSink sink(output, pool);
    for (auto _ : state) {
        Handled handled = routeRequest(routes, view, writer);
        completeResponse(writer, handled.request, handled.response, BodyState::absent, sink);
        benchmark::DoNotOptimize(output.bytes().data());
        output.consume(output.bytes().size());
    }
    output.release(pool);
}
BENCHMARK(routeAndComplete);

// Heap allocations per keep-alive request, steady state, through the real front on loopback:
// the client uses fixed buffers, so every counted allocation is the server's.
void allocationsPerKeepAliveRequest(benchmark::State& state) {
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1:0";
    settings.routes = {{"/get_rank", rankLikeHandler}};
    settings.loopCount = 1;
    Server server(std::move(settings));
    if (!server.listen().empty()) {
        state.SkipWithError("listen failed");
        return;
    }
    std::thread serving([&server] { server.serve(); });
    {
        testing_support::Client client(server.port());
        constexpr std::size_t replySize = 107; // the rank reply, Date included
        char reply[replySize];
        auto roundTrip = [&] {
            client.send(rankRequest);
            std::size_t got = 0;
            while (got < replySize) {
                ssize_t n = recv(client.fd(), reply + got, replySize - got, 0);
                if (n <= 0)
                    return false;
                got += static_cast<std::size_t>(n);
            }
            return true;
        };
        for (int i = 0; i < 100; ++i)
            roundTrip(); // warm-up: pools and buffers fill
        std::size_t before = allocations.load();
        std::size_t requests = 0;
        for (auto _ : state) {
            if (!roundTrip())
                state.SkipWithError("round trip failed");
            ++requests;
        }
        state.counters["allocations/request"] =
            static_cast<double>(allocations.load() - before) / static_cast<double>(requests);
    }
    server.stop();
    serving.join();
}
BENCHMARK(allocationsPerKeepAliveRequest)->Iterations(20000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
