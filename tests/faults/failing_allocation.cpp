// Linked into a copy of the program for the fault-injection run: the N-th allocation of the
// process fails, N from the environment variable FAIL_ALLOCATION (none when it is unset or 0).
// When ALLOCATION_COUNT_FILE names a file of at least 8 bytes, the number of allocations made so
// far is kept in it, so that the harness can bound N and tell whether the failure was reached,
// even after the program was killed.
#include "support/allocation_hook.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Injection {
    std::uint64_t failAt = 0;
    std::atomic<std::uint64_t>* count = nullptr;
    std::atomic<std::uint64_t> ownCount{0};
};

// Read at the first allocation, before main; getenv, open and mmap allocate nothing.
Injection& injection() {
    static Injection* once = [] {
        static Injection value;
        if (const char* text = std::getenv("FAIL_ALLOCATION"))
            value.failAt = std::strtoull(text, nullptr, 10);
        value.count = &value.ownCount;
        if (const char* path = std::getenv("ALLOCATION_COUNT_FILE")) {
            int fd = open(path, O_RDWR | O_CLOEXEC);
            void* shared = fd < 0 ? MAP_FAILED
                                  : mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                                         MAP_SHARED, fd, 0);
            if (fd >= 0)
                close(fd);
            if (shared != MAP_FAILED)
                value.count = new (shared) std::atomic<std::uint64_t>(0);
        }
        return &value;
    }();
    return *once;
}

} // namespace

bool testing_support::admitsAllocation(AllocationForm) {
    Injection& state = injection();
    return state.count->fetch_add(1) + 1 != state.failAt;
}
