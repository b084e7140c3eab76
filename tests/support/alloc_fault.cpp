#include "alloc_fault.h"

#include <cstdlib>
#include <new>

namespace {

bool active = false;
long fail_at = 0;
long allocations = 0;
bool fired = false;

// Allocate size bytes, or throw when the plan says this one fails.
void *allocate(std::size_t size)
{
    if (active && ++allocations == fail_at) {
        fired = true;
        throw std::bad_alloc();
    }
    if (void *memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

// Allocate size bytes aligned to alignment, as allocate does.
void *allocate_aligned(std::size_t size, std::align_val_t alignment)
{
    if (active && ++allocations == fail_at) {
        fired = true;
        throw std::bad_alloc();
    }
    std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    std::size_t rounded = (size + align - 1) / align * align;
    if (void *memory = std::aligned_alloc(align, rounded ? rounded : align))
        return memory;
    throw std::bad_alloc();
}

}  // namespace

void set_alloc_fault(long n)
{
    fail_at = n;
    allocations = 0;
    fired = false;
    active = true;
}

void clear_alloc_fault()
{
    active = false;
    allocations = 0;
    fired = false;
}

long counted_allocations()
{
    return allocations;
}

bool alloc_fault_fired()
{
    return fired;
}

// The program's operator new and delete, every form of them, all through
// malloc and free, so that what one allocates the other may free.
void *operator new(std::size_t size)
{
    return allocate(size);
}

void *operator new[](std::size_t size)
{
    return allocate(size);
}

// The forms that return NULL rather than throw (new (std::nothrow)) count
// and fail the same way; without them, an object they made would be freed
// by the delete above but made by the library's own allocator.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void operator delete(void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}

void operator delete(void *memory) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, std::size_t) noexcept
{
    std::free(memory);
}

void *operator new(std::size_t size, std::align_val_t alignment)
{
    return allocate_aligned(size, alignment);
}

void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate_aligned(size, alignment);
}

void operator delete(void *memory, std::align_val_t) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, std::align_val_t) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
