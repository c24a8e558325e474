// server: the front as the program starts it. The listening socket (dual stack, Multipath TCP
// with a silent fallback, the backlog from the kernel's setting), the event loops, and on each
// loop an accept loop that serves what it accepts, with one back-off that all of them share.
// Knows nothing of HTTP: each connection is served by connection.cpp.
#include "httpfront/server.hpp"

#include "httpfront/connection.hpp"
#include "httpfront/eventloop.hpp"
#include "httpfront/task.hpp"
#include "httpfront/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace httpfront {

// The listener as every loop's accept loop watches it, and the one back-off they share when
// descriptors run out. All watching and unwatching is done under the lock, so that a back-off
// unwatches the listener on every loop at once and watches it again on every loop at once, and
// an accept loop that starts meanwhile waits for the end of the back-off to be watched.
struct ListenerWatch {
    struct Watcher {
        EventLoop* loop;
        IoWaiter* waiter;
    };
    std::mutex lock;
    std::vector<Watcher> watchers; // room for one a loop is made before any starts
    bool isBackingOff = false;
    std::chrono::milliseconds delay{0}; // the last back-off's; 0 after an accept succeeded
    std::atomic<bool> hasDelay{false};  // delay != 0, read without the lock on every accept
};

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
    std::mutex failureLock;
    std::string acceptFailure;  // the first accept loop's failure, with its listener's address
    SysCallFailure loopFailure; // the first failure that ended a further loop
    ListenerWatch watch;
    std::vector<ServerTask> acceptors; // each loop's accept loop, once it started there

    void log(std::string_view text) const {
        if (settings.errorLog)
            settings.errorLog(text);
    }

    // A further loop's run() ended with 'failure': serving ends, the first failure told.
    void noteLoopFailure(SysCallFailure failure) {
        {
            std::lock_guard guard(failureLock);
            if (loopFailure.call != nullptr)
                return;
            loopFailure = failure;
        }
        stopLoops();
    }
    // Accepting failed with 'failure' on some loop: serving ends, the first failure told.
    void endAccepting(std::string failure) {
        {
            std::lock_guard guard(failureLock);
            if (!acceptFailure.empty())
                return;
            acceptFailure = std::move(failure);
        }
        stopLoops();
    }
    void stopLoops() {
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

// Serves an accepted connection on this loop. One that cannot be given its peer text or its frame
// for want of memory is closed, and accepting goes on.
void serveAccepted(int fd, const sockaddr* address, ConnectionContext& context) {
    Socket socket(fd);
    try {
        startConnection(std::move(socket), peerAddressText(address), context);
    } catch (const std::bad_alloc&) {
    }
}

// Watches the listener on 'loop' for 'waiter' from now on, unless a back-off is under way (its
// end watches it then). 0, or the error that kept it from being watched.
int startWatching(ListenerWatch& watch, int listenFd, EventLoop& loop, IoWaiter& waiter) {
    std::lock_guard guard(watch.lock);
    watch.watchers.push_back({&loop, &waiter});
    return watch.isBackingOff || loop.watchListener(listenFd, waiter) ? 0 : errno;
}

// Out of descriptors ('error'): unless another loop's back-off is under way, begins the next one,
// the delay doubled from the last, with its retry line, and unwatches the listener on every loop.
// The delay to wait, or 0 when the loop is to wait for the other back-off's end instead.
std::chrono::milliseconds beginBackOff(Server::State& server, int error) {
    constexpr auto firstDelay = std::chrono::milliseconds(5);
    constexpr auto maxDelay = std::chrono::milliseconds(1000);
    ListenerWatch& watch = server.watch;
    std::lock_guard guard(watch.lock);
    if (watch.isBackingOff)
        return std::chrono::milliseconds(0);
    watch.isBackingOff = true;
    watch.delay = watch.delay.count() == 0 ? firstDelay : std::min(watch.delay * 2, maxDelay);
    watch.hasDelay.store(true, std::memory_order_relaxed);
    server.log("http: Accept error: " +
               sysErrorText("accept tcp " + server.listenerText, "accept4", error) +
               "; retrying in " + delayText(watch.delay));
    // The waiting connections keep the listener readable: unwatched, it cannot spin the loops
    // during the wait. One that could not be unwatched is still watched (EEXIST at the end).
    for (const ListenerWatch::Watcher& watcher : watch.watchers)
        watcher.loop->unwatch(server.listener.fd());
    return watch.delay;
}

// Ends the back-off: the listener watched again on every loop. 0, or the error of a loop on which
// it could not be.
int endBackOff(ListenerWatch& watch, int listenFd) {
    std::lock_guard guard(watch.lock);
    watch.isBackingOff = false;
    for (const ListenerWatch::Watcher& watcher : watch.watchers)
        if (!watcher.loop->watchListener(listenFd, *watcher.waiter) && errno != EEXIST)
            return errno;
    return 0;
}

// An accept succeeded: the next back-off starts again from the first delay.
void resetBackOff(ListenerWatch& watch) {
    if (!watch.hasDelay.load(std::memory_order_relaxed))
        return;
    std::lock_guard guard(watch.lock);
    watch.delay = std::chrono::milliseconds(0);
    watch.hasDelay.store(false, std::memory_order_relaxed);
}

// One loop's accept loop: every loop accepts from the one listener, which wakes one waiting loop
// for each connection, and serves what it accepted itself. One connection per wake-up, the
// listener being level-triggered, so that connections already accepted get their turn in
// between. Running out of descriptors is waited out with a growing delay shared by all loops;
// any other failure ends serving, and so does a listener that cannot be watched.
ServerTask acceptLoop(Server::State& server, ConnectionContext& context) {
    IoWaiter waiter;
    int listenFd = server.listener.fd();
    const char* failedCall = "epoll_ctl";
    int error = startWatching(server.watch, listenFd, EventLoop::current(), waiter);
    while (error == 0) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int fd = acceptConnection(listenFd, reinterpret_cast<sockaddr*>(&address), &size);
        if (fd >= 0) {
            resetBackOff(server.watch);
            serveAccepted(fd, reinterpret_cast<sockaddr*>(&address), context);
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
        std::chrono::milliseconds delay = beginBackOff(server, error);
        error = 0;
        if (delay.count() == 0) {
            co_await EventLoop::ready(waiter);
            continue;
        }
        co_await EventLoop::sleepFor(delay);
        error = endBackOff(server.watch, listenFd);
    }
    server.endAccepting(sysErrorText("accept tcp " + server.listenerText, failedCall, error));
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
        std::size_t count = state.loops.size();
        state.threads.reserve(count);
        state.acceptors.resize(count);
        state.watch.watchers.reserve(count);
        // Each loop starts its accept loop at its first round: work posted before a loop runs
        // is run then, woken or not. A further loop whose thread cannot be started is left out
        // with the loops after it, as one whose epoll set or wake-up counter could not be made:
        // serving goes on with the loops that run, and the work posted to the others is never
        // run.
        for (std::size_t i = 0; i < count; ++i) {
            (void)state.loops[i]->post([&state, i] {
                state.acceptors[i] = acceptLoop(state, *state.contexts[i]);
            });
            if (i > 0 && !startLoopThread(state, i))
                break;
        }
        failure = state.loops.front()->run();
    } catch (const std::bad_alloc&) {
        failure = outOfMemory;
    }
    state.stopLoops();
    for (pthread_t thread : state.threads)
        pthread_join(thread, nullptr);
    state.threads.clear();
    if (!state.acceptFailure.empty()) {
        state.listener.close();
        return state.acceptFailure;
    }
    if (failure.call == nullptr)
        failure = state.loopFailure;
    return failure.call == nullptr ? std::string() : failureText(failure);
}

void Server::stop() { state_->stopLoops(); }

} // namespace httpfront
