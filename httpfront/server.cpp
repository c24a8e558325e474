// server: the front as the program starts it. The listening socket (dual stack, Multipath TCP
// with a silent fallback, the backlog from the kernel's setting), the event loops, and the accept
// loop with its back-off, which hands each accepted connection to a loop round robin. Knows
// nothing of HTTP: each connection is served by connection.cpp.
#include "httpfront/server.hpp"

#include "httpfront/connection.hpp"
#include "httpfront/eventloop.hpp"
#include "httpfront/task.hpp"
#include "httpfront/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace httpfront {

// What the server owns: its settings, the listener, and per loop the loop and the context its
// connections share, the loop's memory among it. The contexts are declared before the loops, so
// that connections still alive when a loop goes away give their buffers back to live pools.
struct Server::State {
    ServerSettings settings;
    Socket listener;
    std::string listenerText; // "[::]:8085", for accept errors
    std::vector<std::unique_ptr<ConnectionContext>> contexts;
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<pthread_t> threads; // of loops 1 on; loop 0 runs on the thread that serves
    std::string acceptFailure; // the accept loop's own failure, with its listener's address
    std::mutex loopFailureLock;
    SysCallFailure loopFailure; // the first failure that ended a further loop
    std::size_t servingLoops = 0; // the loops that run, from the first: connections go to these
    unsigned nextLoop = 0;
    std::size_t acceptingLoop = 0; // the loop the accept loop runs on
    ServerTask acceptor;           // the accept loop's frame, once started

    void log(std::string_view text) const {
        if (settings.errorLog)
            settings.errorLog(text);
    }

    // A further loop's run() ended with 'failure': serving ends, the first failure told.
    void noteLoopFailure(SysCallFailure failure) {
        {
            std::lock_guard guard(loopFailureLock);
            if (loopFailure.call != nullptr)
                return;
            loopFailure = failure;
        }
        for (auto& loop : loops)
            loop->stop();
    }
};

namespace {

// "call: error text", e.g. "epoll_wait: bad file descriptor".
std::string failureText(SysCallFailure failure) {
    std::string text = failure.call;
    text += ": ";
    text += errnoText(failure.error);
    return text;
}

// "prefix: call: error text", e.g. "listen tcp :8085: bind: address already in use".
std::string sysErrorText(std::string_view prefix, const char* call, int error) {
    std::string text(prefix);
    text += ": ";
    text += failureText({call, error});
    return text;
}

// ---- the listener ----

// TCP_NODELAY and keep-alive probes (15 s idle, every 15 s, 9 of them). Set on the listener,
// whose accepted sockets inherit them, so a new connection costs no setsockopt calls; best
// effort, as a connection whose options cannot be set is still served.
void setConnectionOptions(int fd) {
    int on = 1, idle = 15, interval = 15, probes = 9;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string delayText(std::chrono::milliseconds delay) {
    if (delay >= std::chrono::seconds(1))
        return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

// Connections that may wait in another loop's queue; past this the accepting loop serves the
// connection itself. Accepting one connection per wake-up, it then slows down by itself, so
// accepted connections cannot pile up faster than the loops serve them.
constexpr std::size_t handOverQueueBound = 16;

// Hands an accepted connection to the next loop, round robin, or keeps it on the accepting loop
// while that one's queue is over its bound. A connection posted to a loop that stops before
// running it is closed with the posted work; so is one that cannot be given its peer text, its
// hand-off or its frame for want of memory, and accepting goes on. A loop that cannot be woken
// for its connection ends serving: it might never run it, nor any later one.
void handOver(Server::State& server, int fd, const sockaddr* address) {
    Socket socket(fd);
    std::size_t index = server.nextLoop++ % server.servingLoops;
    if (server.loops[index]->queuedWork() >= handOverQueueBound)
        index = server.acceptingLoop;
    EventLoop& target = *server.loops[index];
    ConnectionContext& context = *server.contexts[index];
    try {
        std::string peer = peerAddressText(address);
        if (&target == &EventLoop::current()) {
            startConnection(std::move(socket), std::move(peer), context);
            return;
        }
        bool isWoken =
            target.post([socket = std::move(socket), peer = std::move(peer), &context]() mutable {
                startConnection(std::move(socket), std::move(peer), context);
            });
        if (!isWoken)
            EventLoop::current().fail({"write", errno});
    } catch (const std::bad_alloc&) {
    }
}

// Accepts connections and hands each to a loop, round robin: one per wake-up, the listener
// being level-triggered, so that connections already accepted get their turn in between.
// Running out of descriptors is waited out with a growing delay; any other failure ends serving,
// and so does a listener that cannot be watched or a hand-off that cannot wake its loop.
ServerTask acceptLoop(Server::State& server) {
    constexpr auto firstDelay = std::chrono::milliseconds(5);
    constexpr auto maxDelay = std::chrono::milliseconds(1000);
    IoWaiter waiter;
    EventLoop& loop = EventLoop::current();
    int listenFd = server.listener.fd();
    std::chrono::milliseconds delay{0};
    const char* failedCall = "epoll_ctl";
    int error = loop.watchListener(listenFd, waiter) ? 0 : errno;
    while (error == 0) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int fd = acceptConnection(listenFd, reinterpret_cast<sockaddr*>(&address), &size);
        if (fd >= 0) {
            delay = std::chrono::milliseconds(0);
            handOver(server, fd, reinterpret_cast<sockaddr*>(&address));
            co_await EventLoop::ready(waiter);
            continue;
        }
        error = errno;
        if (error == ECONNABORTED) {
            error = 0;
            continue;
        }
        if (error == EAGAIN) {
            error = 0;
            co_await EventLoop::ready(waiter);
            continue;
        }
        if (error != EMFILE && error != ENFILE && error != ETIMEDOUT) {
            failedCall = "accept4";
            break;
        }
        delay = delay.count() == 0 ? firstDelay : std::min(delay * 2, maxDelay);
        server.log("http: Accept error: " +
                   sysErrorText("accept tcp " + server.listenerText, "accept4", error) +
                   "; retrying in " + delayText(delay));
        // The waiting connections keep the listener readable: unwatched, it cannot spin the
        // loop during the wait. One that could not be unwatched is still watched (EEXIST).
        loop.unwatch(listenFd);
        co_await EventLoop::sleepFor(delay);
        error = loop.watchListener(listenFd, waiter) || errno == EEXIST ? 0 : errno;
    }
    server.acceptFailure = sysErrorText("accept tcp " + server.listenerText, failedCall, error);
    server.listener.close();
    loop.stop();
}

// ---- opening the listener ----

bool canOpen(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Whether an IPv6 socket with IPv6-only off can take IPv4 peers; probed once per process.
bool supportsMappedIPv4() {
    static const bool supported = [] {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0)
            return false;
        int off = 0;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr.s6_addr[10] = 0xff;
        address.sin6_addr.s6_addr[11] = 0xff;
        address.sin6_addr.s6_addr[12] = 127;
        address.sin6_addr.s6_addr[15] = 1;
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }();
    return supported;
}

bool supportsIPv4() {
    static const bool supported = canOpen(AF_INET);
    return supported;
}

bool kernelIsOlderThan(int major, int minor) {
    utsname name{};
    if (uname(&name) != 0)
        return false;
    int kernelMajor = 0, kernelMinor = 0;
    std::sscanf(name.release, "%d.%d", &kernelMajor, &kernelMinor);
    return kernelMajor < major || (kernelMajor == major && kernelMinor < minor);
}

// The listen backlog from the kernel's setting, read once per process: the first number in it.
int listenBacklog() {
    // The backlog when the setting cannot be read or says nothing usable: 128, the setting's
    // own default on kernels before 5.4, which every kernel takes.
    constexpr int fallback = 128;
    // Digits are read up to this value, 2^24 - 1, and no further, so that the sum cannot
    // overflow however long the number; a setting that reaches it is taken as unusable.
    constexpr long unusableFrom = 16777215;
    // Kernels before 4.1 keep a listener's backlog in 16 bits: a larger value would wrap
    // around to a small one, so it is cut to the largest that fits.
    constexpr long largest16Bit = 65535;
    static const int backlog = [] {
        int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fallback;
        char text[64];
        ssize_t size = read(fd, text, sizeof text - 1);
        close(fd);
        if (size <= 0 || text[0] < '0' || text[0] > '9')
            return fallback;
        long value = 0;
        for (ssize_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + (text[i] - '0');
            if (value >= unusableFrom)
                return fallback;
        }
        if (value == 0)
            return fallback;
        if (value > largest16Bit && kernelIsOlderThan(4, 1))
            value = largest16Bit;
        return static_cast<int>(value);
    }();
    return backlog;
}

struct ListenAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
    int family = AF_INET6;
    bool dualStack = false;
};

bool parseListenAddress(std::string_view text, ListenAddress& out) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string host(text.substr(0, colon));
    int port = 0;
    std::string_view portText = text.substr(colon + 1);
    auto result = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (result.ec != std::errc{} || result.ptr != portText.data() + portText.size() || port < 0 ||
        port > 65535)
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        bool useIPv6 = supportsMappedIPv4() || !supportsIPv4();
        out.family = useIPv6 ? AF_INET6 : AF_INET;
        out.dualStack = useIPv6;
    } else if (host.find(':') != std::string::npos) {
        out.family = AF_INET6;
    } else {
        out.family = AF_INET;
    }
    if (out.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (!host.empty() && inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1)
            return false;
        out.size = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&out.address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (!host.empty() && inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1)
            return false;
        out.size = sizeof(sockaddr_in);
    }
    return true;
}

// Opens, binds and listens with one protocol; the descriptor, or the failing call.
int openListener(const ListenAddress& address, int protocol, SysCallFailure& failure) {
    int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failure = {"socket", errno};
        return -1;
    }
    auto fail = [&](const char* call) {
        failure = {call, errno};
        close(fd);
        return -1;
    };
    if (address.family == AF_INET6) {
        int ipv6Only = address.dualStack ? 0 : 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &ipv6Only, sizeof ipv6Only) != 0)
            return fail("setsockopt");
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("setsockopt");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) != 0)
        return fail("bind");
    if (::listen(fd, listenBacklog()) != 0)
        return fail("listen");
    setConnectionOptions(fd);
    return fd;
}

// A loop thread's stack. Connections keep their state in heap frames, so a loop's stack holds
// only the call being run: the loop's event array (3 KiB), a handler, the error log's formatting
// and, for a handler that fails, unwinding and its stack trace. The tests that serve pass with a
// sixteenth of this, and with a quarter under the address sanitizer, whose frames are larger; the
// system's default (8 MiB) would reserve half a gigabyte for 64 loops.
constexpr std::size_t loopStackSize = 256 * 1024;

struct LoopStart {
    Server::State* server;
    EventLoop* loop;
};

void* runFurtherLoop(void* argument) {
    LoopStart start = *static_cast<LoopStart*>(argument);
    delete static_cast<LoopStart*>(argument);
    if (SysCallFailure ended = start.loop->run(); ended.call != nullptr)
        start.server->noteLoopFailure(ended);
    return nullptr;
}

// Starts loop 'index' on a thread of its own; false when the thread or its start cannot be had.
bool startLoopThread(Server::State& server, std::size_t index) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    auto* start = new (std::nothrow) LoopStart{&server, server.loops[index].get()};
    pthread_t thread;
    bool isStarted = start != nullptr &&
                     pthread_attr_setstacksize(&attributes, loopStackSize) == 0 &&
                     pthread_create(&thread, &attributes, runFurtherLoop, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!isStarted) {
        delete start;
        return false;
    }
    server.threads.push_back(thread);
    return true;
}

unsigned usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

} // namespace

// ---- the server ----

Server::Server(ServerSettings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
}

Server::~Server() {
    stop();
    for (pthread_t thread : state_->threads)
        pthread_join(thread, nullptr);
}

std::string Server::listen() {
    State& state = *state_;
    std::string prefix = "listen tcp " + state.settings.listenAddress;
    ListenAddress address;
    if (!parseListenAddress(state.settings.listenAddress, address))
        return sysErrorText(prefix, "bind", EINVAL);
    constexpr int multipathTcp = 262;
    SysCallFailure failure;
    // Multipath TCP where the kernel has it; any failure falls back to plain TCP silently.
    int fd = openListener(address, multipathTcp, failure);
    if (fd < 0)
        fd = openListener(address, IPPROTO_TCP, failure);
    if (fd < 0)
        return sysErrorText(prefix, failure.call, failure.error);
    state.listener = Socket(fd);
    // The listener first, then as many loops as descriptors allow, up to the number asked for.
    unsigned count = state.settings.loopCount ? state.settings.loopCount : usableCpuCount();
    while (state.loops.size() < count) {
        std::unique_ptr<EventLoop> loop = EventLoop::open(failure);
        if (!loop)
            break;
        state.loops.push_back(std::move(loop));
        state.contexts.push_back(
            std::make_unique<ConnectionContext>(state.settings.routes, state.settings.errorLog));
    }
    if (state.loops.empty()) {
        state.listener.close();
        return sysErrorText(prefix, failure.call, failure.error);
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        int error = errno;
        state.listener.close();
        return sysErrorText(prefix, "getsockname", error);
    }
    state.listenerText = peerAddressText(reinterpret_cast<sockaddr*>(&bound));
    return {};
}

int Server::port() const {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(state_->listener.fd(), reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return -1;
    if (bound.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

std::string Server::serve() {
    State& state = *state_;
    SysCallFailure failure;
    try {
        // A further loop whose thread cannot be started is left out with the loops after it, as
        // one whose epoll set or wake-up counter could not be made: serving goes on with the
        // loops that run. (They stay in the list, which running loops may be reading.)
        state.threads.reserve(state.loops.size());
        state.servingLoops = 1;
        while (state.servingLoops < state.loops.size() &&
               startLoopThread(state, state.servingLoops))
            ++state.servingLoops;
        EventLoop& first = *state.loops.front();
        // Work posted from the loop's own thread runs at its first round, woken or not.
        (void)first.post([&state] { state.acceptor = acceptLoop(state); });
        failure = first.run();
    } catch (const std::bad_alloc&) {
        failure = outOfMemory;
    }
    for (auto& loop : state.loops)
        loop->stop();
    for (pthread_t thread : state.threads)
        pthread_join(thread, nullptr);
    state.threads.clear();
    if (!state.acceptFailure.empty())
        return state.acceptFailure;
    if (failure.call == nullptr)
        failure = state.loopFailure;
    return failure.call == nullptr ? std::string() : failureText(failure);
}

void Server::stop() {
    for (auto& loop : state_->loops)
        loop->stop();
}

} // namespace httpfront
