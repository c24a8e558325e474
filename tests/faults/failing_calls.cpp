// Linked into a copy of the program for the fault-injection run: fails a call of one event loop,
// or a call that comes right after an earlier failure, which a tracer counting calls per thread
// cannot aim at. FAIL_CALLS lists steps separated by commas, each "NAME LOOP N ERROR": the N-th
// call NAME of loop LOOP fails with error number ERROR, each step counting its calls from the
// failure of the one before. LOOP -1 is any loop, -2 the loop of the step before's failure. NAME
// is epoll_wait, accept4, watch_listener or unwatch_listener (epoll_ctl adding or deleting the
// socket that listen() last succeeded on). A loop is named by its epoll instance's place among
// those created (0 for the first): epoll_wait and epoll_ctl belong to the loop of the instance
// they are made on, accept4 to the loop that the calling thread waits with. Each failure made
// appends a byte to the file FAIL_CALLS_REPORT, so that the harness can tell how many steps were
// reached, even after the program was killed.
#include "httpfront/socket.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

// The loops' waits and the hot calls bypass the C library's wrappers: the waits are caught where
// they go, at syscall().
static_assert(httpfront::callsKernelDirectly);

namespace {

enum class Site { epollWait, accept4, watchListener, unwatchListener };

struct Step {
    Site site = Site::epollWait;
    int loop = 0;
    long n = 0;
    int error = 0;
};

constexpr int anyLoop = -1;
constexpr int sameLoop = -2;
constexpr int maxSteps = 4;
constexpr int maxLoops = CPU_SETSIZE; // one loop per usable CPU at most

// A lock that never sleeps: a sleeping one would wait through syscall(), which comes back here.
class SpinLock {
  public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag flag_;
};

// Zero until the steps are read before main; the hooks pass every call through until then.
struct Plan {
    std::array<Step, maxSteps> steps{};
    int stepCount = 0;
    int reportFd = -1;
    // Calls of several loops may count toward one step: one at a time is counted, under the
    // lock, so that no two take its N-th place.
    SpinLock counting;
    std::atomic<int> current{0}; // the step under way, read without the lock while none is
    long calls = 0;              // the current step's calls so far
    int failedLoop = -1;         // the loop of the last failure made
    std::array<std::atomic<int>, maxLoops> epollFds{};
    std::atomic<int> loopCount{0};
    std::atomic<int> listenerFd{-1};
};
Plan plan;
thread_local int threadLoop = -1; // the loop whose instance this thread last waited on

bool parseSite(const char* name, std::size_t size, Site& site) {
    constexpr std::pair<const char*, Site> names[] = {{"epoll_wait", Site::epollWait},
                                                      {"accept4", Site::accept4},
                                                      {"watch_listener", Site::watchListener},
                                                      {"unwatch_listener", Site::unwatchListener}};
    for (auto [text, value] : names)
        if (std::strlen(text) == size && std::memcmp(text, name, size) == 0) {
            site = value;
            return true;
        }
    return false;
}

// Reads FAIL_CALLS and opens FAIL_CALLS_REPORT; a step that cannot be read ends the program, so
// that a mistyped plan is never taken for one whose failure was not reached.
[[gnu::constructor]] void readPlan() {
    const char* text = std::getenv("FAIL_CALLS");
    if (text == nullptr)
        return;
    while (*text != '\0') {
        Step step;
        std::size_t nameSize = std::strcspn(text, " ");
        char* end = nullptr;
        bool isRead = parseSite(text, nameSize, step.site);
        if (isRead) {
            step.loop = static_cast<int>(std::strtol(text + nameSize, &end, 10));
            step.n = std::strtol(end, &end, 10);
            step.error = static_cast<int>(std::strtol(end, &end, 10));
            isRead = step.n > 0 && step.error > 0 && (*end == ',' || *end == '\0');
        }
        if (!isRead || plan.stepCount == maxSteps) {
            static constexpr char message[] = "FAIL_CALLS: a step is not NAME LOOP N ERROR\n";
            (void)!write(2, message, sizeof message - 1);
            _exit(2);
        }
        plan.steps[plan.stepCount++] = step;
        text = *end == ',' ? end + 1 : end;
    }
    if (const char* path = std::getenv("FAIL_CALLS_REPORT"))
        plan.reportFd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
}

// The error to fail this call of 'site' on 'loop' with: the current step's, when the call is the
// one it aims at; else 0.
int aimedError(Site site, int loop) {
    if (plan.current.load() >= plan.stepCount)
        return 0;
    std::lock_guard guard(plan.counting);
    int index = plan.current.load();
    if (index >= plan.stepCount)
        return 0;
    const Step& step = plan.steps[index];
    int aimedLoop = step.loop == sameLoop ? plan.failedLoop : step.loop;
    if (step.site != site || (aimedLoop != anyLoop && aimedLoop != loop) || ++plan.calls != step.n)
        return 0;
    plan.calls = 0;
    plan.failedLoop = loop;
    plan.current.store(index + 1);
    (void)!write(plan.reportFd, "x", 1);
    return step.error;
}

int loopOf(int epollFd) {
    int count = std::min(plan.loopCount.load(), maxLoops);
    for (int i = 0; i < count; ++i)
        if (plan.epollFds[i].load() == epollFd)
            return i;
    return -1;
}

// The C library's definition of 'name', found once. No function-local static: a thread that
// waits for another's initialisation would wait through syscall(), which comes back here.
template <typename Function> Function* next(const char* name, std::atomic<Function*>& found) {
    Function* function = found.load(std::memory_order_relaxed);
    if (function == nullptr) {
        function = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
        found.store(function, std::memory_order_relaxed);
    }
    return function;
}

std::atomic<long (*)(long, ...)> nextSyscall;
std::atomic<int (*)(int)> nextEpollCreate;
std::atomic<int (*)(int, int, int, epoll_event*)> nextEpollCtl;
std::atomic<int (*)(int, int)> nextListen;
std::atomic<int (*)(int, sockaddr*, socklen_t*, int)> nextAccept;

#ifdef SYS_epoll_wait
constexpr long waitCall = SYS_epoll_wait;
#else
constexpr long waitCall = SYS_epoll_pwait;
#endif

} // namespace

extern "C" {

int epoll_create1(int flags) noexcept {
    int fd = next("epoll_create1", nextEpollCreate)(flags);
    if (fd >= 0) {
        int index = plan.loopCount.fetch_add(1);
        if (index < maxLoops)
            plan.epollFds[index].store(fd);
    }
    return fd;
}

int listen(int fd, int backlog) noexcept {
    int result = next("listen", nextListen)(fd, backlog);
    if (result == 0)
        plan.listenerFd.store(fd);
    return result;
}

int epoll_ctl(int epollFd, int op, int fd, epoll_event* event) noexcept {
    // The program only adds and deletes.
    Site site = op == EPOLL_CTL_DEL ? Site::unwatchListener : Site::watchListener;
    if (fd == plan.listenerFd.load())
        if (int error = aimedError(site, loopOf(epollFd))) {
            errno = error;
            return -1;
        }
    return next("epoll_ctl", nextEpollCtl)(epollFd, op, fd, event);
}

int accept4(int fd, sockaddr* __restrict address, socklen_t* __restrict size, int flags) {
    if (int error = aimedError(Site::accept4, threadLoop)) {
        errno = error;
        return -1;
    }
    return next("accept4", nextAccept)(fd, address, size, flags);
}

// Every argument is read as a long, as the C library's own syscall() passes them on: those the
// call does not take are ignored by the kernel.
long syscall(long number, ...) noexcept {
    va_list list;
    va_start(list, number);
    long a[6];
    for (long& argument : a)
        argument = va_arg(list, long);
    va_end(list);
    if (number == waitCall) {
        threadLoop = loopOf(static_cast<int>(a[0]));
        if (int error = aimedError(Site::epollWait, threadLoop)) {
            errno = error;
            return -1;
        }
    }
    return next("syscall", nextSyscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"
