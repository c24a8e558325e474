// Replaces the plain, array and nothrow forms of operator new (and the matching deletes) with
// malloc and free behind a hook that sees every allocation first and may refuse it: a test makes
// allocations fail, a benchmark counts them. The other forms keep their defaults; the standard
// ones that call operator new (nothrow array) come through here too.
// Include in exactly one source file of an executable, which defines admitsAllocation.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {

// The form of operator new that asked.
enum class AllocationForm { plain, array, nothrow };

// Called before each allocation of 'form'; false makes it fail (std::bad_alloc, or nullptr for
// the nothrow form). Defined by the file that includes this header.
bool admitsAllocation(AllocationForm form);

namespace allocation_hook {
inline void* allocate(std::size_t size, AllocationForm form) {
    if (!admitsAllocation(form))
        return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
} // namespace allocation_hook

} // namespace testing_support

void* operator new(std::size_t size) {
    if (void* p = testing_support::allocation_hook::allocate(
            size, testing_support::AllocationForm::plain))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = testing_support::allocation_hook::allocate(
            size, testing_support::AllocationForm::array))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return testing_support::allocation_hook::allocate(size,
                                                      testing_support::AllocationForm::nothrow);
}
// Every form takes its memory from malloc, so free is the matching release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
