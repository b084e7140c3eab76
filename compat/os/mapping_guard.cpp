// The SIGBUS guard of shared mappings that may be cut.
#include "os/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "os/signal_chain.h"

namespace compat {
namespace os {

namespace {

// A guarded mapping; start 0: a free slot. Read by the handler, so every
// field is a lock-free atomic.
struct Slot {
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> size{0};
    std::atomic<bool> cut{false};
};

Slot slots[GUARDED_MAPPINGS];
struct sigaction previous;
bool installed = false;

void on_bus(int signal, siginfo_t *info, void *context)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot &slot : slots) {
        uintptr_t start = slot.start.load(std::memory_order_acquire);
        size_t size = slot.size.load(std::memory_order_acquire);
        if (start == 0 || at < start || at - start >= size)
            continue;
        // Private zeros where the file was: the access that faulted is made
        // again on them when the handler returns.
        void *mapped = mmap(reinterpret_cast<void *>(start), size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (mapped != MAP_FAILED) {
            slot.cut.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    pass_on(signal, info, context, previous, false);
}

// Install the handler, once. Returns 0 or an errno value.
int install()
{
    if (installed)
        return 0;
    struct sigaction action = {};
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous) != 0)
        return errno;
    installed = true;
    return 0;
}

}  // namespace

int guard_mapping(void *address, size_t size)
{
    if (int err = install()) {
        errno = err;
        return -1;
    }
    for (int i = 0; i < GUARDED_MAPPINGS; ++i) {
        Slot &slot = slots[i];
        if (slot.start.load(std::memory_order_relaxed) != 0)
            continue;
        slot.cut.store(false, std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
        slot.start.store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
        return i;
    }
    errno = ENOMEM;
    return -1;
}

void unguard_mapping(int slot)
{
    if (slot < 0 || slot >= GUARDED_MAPPINGS)
        return;
    slots[slot].start.store(0, std::memory_order_release);
    slots[slot].size.store(0, std::memory_order_relaxed);
}

bool mapping_cut(int slot)
{
    return slot >= 0 && slot < GUARDED_MAPPINGS && slots[slot].cut.load(std::memory_order_acquire);
}

}  // namespace os
}  // namespace compat
