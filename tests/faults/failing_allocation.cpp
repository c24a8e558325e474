// Linked into a copy of the program for the fault-injection run: replaces every form of the
// allocation functions so that the N-th allocation of the process fails, N from the environment
// variable FAIL_ALLOCATION (none when it is unset or 0). When ALLOCATION_COUNT_FILE names a file
// of at least 8 bytes, the number of allocations made so far is kept in it, so that the harness
// can bound N and tell whether the failure was reached, even after the program was killed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Injection {
    std::uint64_t failAt = 0;
    std::atomic<std::uint64_t>* count = nullptr;
    std::atomic<std::uint64_t> ownCount{0};
};

// Read at the first allocation, before main; open and mmap allocate nothing.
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

void* allocate(std::size_t size, std::size_t alignment) {
    Injection& state = injection();
    std::uint64_t number = state.count->fetch_add(1) + 1;
    if (number == state.failAt)
        return nullptr;
    if (alignment <= alignof(std::max_align_t))
        return std::malloc(size == 0 ? 1 : size);
    void* p = nullptr;
    return posix_memalign(&p, alignment, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    if (void* p = allocate(size, alignment))
        return p;
    throw std::bad_alloc();
}

constexpr std::size_t plain = alignof(std::max_align_t);

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size, plain); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, plain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, plain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, plain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
// Every form takes its memory from malloc or posix_memalign, so free is the matching release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
