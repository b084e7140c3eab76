// The wraps of LMDB's system calls. The linker renames each call that
// LMDB's object code makes, msync say, to __wrap_msync; the wrap, compiled
// outside that object code, calls the C library's msync by its own name.
#include "lmdb_wrap.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

struct State {
    LmdbFaultPlan plan;
    long calls[LMDB_CALL_KINDS];
    long faults;
    long stray_unmaps;
};

// One page shared with every child made by fork(), made before main() runs
// (before any test can fork).
State *make_state()
{
    void *page = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        perror("lmdb_wrap: mmap");
        abort();
    }
    return new (page) State();
}

State *const state = make_state();

// Count a call of kind call; true, with errno set to the plan's, when it is
// the one to fail, and cut set when it is to be cut short instead.
bool faulted(LmdbCall call, bool &cut)
{
    cut = false;
    long n = ++state->calls[static_cast<size_t>(call)];
    const LmdbFaultPlan &plan = state->plan;
    if (plan.fail_at == 0 || plan.call != call || n != plan.fail_at)
        return false;
    ++state->faults;
    cut = plan.action == LmdbFault::short_write;
    errno = plan.error;
    return true;
}

// The maps that LMDB has made in this process and not unmapped yet, as
// ranges of whole pages; a child made by fork() starts with its parent's,
// as it does with the maps themselves.
struct Map {
    uintptr_t start, end;
};
const size_t MOST_MAPS = 256;
Map maps[MOST_MAPS];
size_t map_count = 0;
bool maps_lost = false;  // more than MOST_MAPS: no munmap is judged

uintptr_t page_end(uintptr_t end)
{
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return (end + page - 1) / page * page;
}

void note_map(void *address, size_t length)
{
    if (map_count == MOST_MAPS) {
        maps_lost = true;
        return;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    maps[map_count++] = {start, page_end(start + length)};
}

// Whether the pages from address for length bytes lie within one map of
// LMDB's; forget that map when they are all of it.
bool take_unmap(void *address, size_t length)
{
    if (maps_lost)
        return true;
    uintptr_t start = reinterpret_cast<uintptr_t>(address), end = page_end(start + length);
    for (size_t i = 0; i < map_count; ++i) {
        if (start < maps[i].start || end > maps[i].end)
            continue;
        if (start == maps[i].start && end == maps[i].end)
            maps[i] = maps[--map_count];
        return true;
    }
    return false;
}

}  // namespace

const char *lmdb_call_name(LmdbCall call)
{
    static const char *const names[LMDB_CALL_KINDS] = {"msync", "fdatasync", "fsync", "pwrite",
                                                        "ftruncate", "write", "writev"};
    return names[static_cast<size_t>(call)];
}

void set_lmdb_fault_plan(const LmdbFaultPlan &plan)
{
    *state = State();
    state->plan = plan;
}

long lmdb_calls(LmdbCall call)
{
    return state->calls[static_cast<size_t>(call)];
}

long lmdb_faults_made()
{
    return state->faults;
}

long lmdb_stray_unmaps()
{
    return state->stray_unmaps;
}

extern "C" {

void *__wrap_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    void *map = mmap(address, length, protection, flags, fd, offset);
    if (map != MAP_FAILED)
        note_map(map, length);
    return map;
}

int __wrap_munmap(void *address, size_t length)
{
    if (!take_unmap(address, length)) {
        // Made, it would unmap memory that is not LMDB's, or nothing.
        ++state->stray_unmaps;
        return 0;
    }
    return munmap(address, length);
}

int __wrap_msync(void *address, size_t length, int flags)
{
    bool cut;
    return faulted(LmdbCall::msync, cut) ? -1 : msync(address, length, flags);
}

int __wrap_fdatasync(int fd)
{
    bool cut;
    return faulted(LmdbCall::fdatasync, cut) ? -1 : fdatasync(fd);
}

int __wrap_fsync(int fd)
{
    bool cut;
    return faulted(LmdbCall::fsync, cut) ? -1 : fsync(fd);
}

ssize_t __wrap_pwrite(int fd, const void *bytes, size_t count, off_t offset)
{
    bool cut;
    if (!faulted(LmdbCall::pwrite, cut))
        return pwrite(fd, bytes, count, offset);
    return cut && count > 1 ? pwrite(fd, bytes, count / 2, offset) : -1;
}

int __wrap_ftruncate(int fd, off_t length)
{
    bool cut;
    return faulted(LmdbCall::ftruncate, cut) ? -1 : ftruncate(fd, length);
}

ssize_t __wrap_write(int fd, const void *bytes, size_t count)
{
    bool cut;
    if (!faulted(LmdbCall::write, cut))
        return write(fd, bytes, count);
    return cut && count > 1 ? write(fd, bytes, count / 2) : -1;
}

ssize_t __wrap_writev(int fd, const struct iovec *parts, int count)
{
    bool cut;
    return faulted(LmdbCall::writev, cut) ? -1 : writev(fd, parts, count);
}

}  // extern "C"
