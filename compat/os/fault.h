// Fault injection for the tests: makes a chosen call of the OS layer fail
// as the system would, so that every failure path of the stores can be
// reached on purpose and the stores checked afterwards; and plays the clock
// and the times of files (TimePlan), so that a test chooses how they tick.
//
// Every call of the OS layer that can fail with an I/O error (open, read,
// write, pwrite, fsync, rename, mmap, ftruncate, fallocate, flock, link;
// see io.h) counts itself first; so does every guarded LMDB call of the
// registry (map, registry/lmdb_guarded.h), which, when it is the one
// chosen, meets a real fault inside its guard instead of failing. With a plan set, the Nth counted call fails
// with the plan's errno instead of reaching the system. Nothing is counted
// or failed while no plan is set, which is always the case outside the
// tests: the check is one load of a global.
#ifndef INIREG_COMPAT_OS_FAULT_H
#define INIREG_COMPAT_OS_FAULT_H

#include <sys/types.h>
#include <time.h>

namespace compat {
namespace os {

// The kinds of call that can be made to fail.
enum class Call { open, read, write, pwrite, fsync, rename, mmap, ftruncate, fallocate, flock, link, map };

// What happens at the chosen call.
enum class FaultAction {
    fail,  // the call fails with the plan's errno, as the system's would
    kill,  // the process is killed (SIGKILL) instead of making the call
    tear,  // a pwrite writes the first half of its bytes, then the process
           // is killed (a write torn by a crash); any other call: as kill
    short_write,  // a pwrite writes the first half of its bytes, then fails
                  // with the plan's errno; any other call: as fail
};

// What counts and fails calls; set by the tests through set_fault_plan.
struct FaultPlan {
    long fail_at = 0;   // the counted call that fails (1 = the next one); 0: none
    int error = 0;      // its errno, for FaultAction::fail
    bool persist = false;  // every call after fail_at fails too (a disk that stays broken)
    FaultAction action = FaultAction::fail;
    // The kinds of call that count, as a mask of 1 << Call (all but map by
    // default: a fault in a map is damage, not a failed call): a full disk,
    // say, cannot make a read fail.
    unsigned kinds = ~(1u << static_cast<unsigned>(Call::map));
};

// The mask of FaultPlan::kinds for call.
constexpr unsigned call_bit(Call call)
{
    return 1u << static_cast<unsigned>(call);
}

// Start counting calls from zero under plan; a plan with fail_at 0 only
// counts. Not thread-safe, as the stores are not.
void set_fault_plan(const FaultPlan &plan);

// Stop counting and failing; the count and fault_fired() start again.
void clear_fault_plan();

// The calls counted since the plan was set.
long counted_calls();

// Whether the plan failed a call since it was set.
bool fault_fired();

namespace detail {
extern bool fault_plan_active;
bool fault_step(Call call, int &error, bool &tear);
}  // namespace detail

// For the OS layer's own calls: true, with error set, when this call is to
// fail. A plan that kills does so here.
inline bool injected_fault(Call call, int &error)
{
    bool tear = false;
    return __builtin_expect(detail::fault_plan_active, 0) && detail::fault_step(call, error, tear);
}

// For a pwrite: as injected_fault, and tear set when the call is to write
// half its bytes first; then, with error 0, the process is to be killed
// (through kill_now()), else the call is to fail with error.
inline bool injected_fault(Call call, int &error, bool &tear)
{
    tear = false;
    return __builtin_expect(detail::fault_plan_active, 0) && detail::fault_step(call, error, tear);
}

// End the process at once with SIGKILL, as a crash would.
[[noreturn]] void kill_now();

// The coarse clock and the times of files, played by a test. With a time
// plan set, the OS layer reads the coarse clock from it (coarse_time_now),
// reports the times it gives in place of every file's own (stat_fd,
// stat_path, lstat_path, statx_fd), and tells it of every change it makes
// to a file (a write, an append, a truncation, a rename or link onto a
// name), so that the test can stamp the change as a file system of its
// choosing would. Nothing is asked while no plan is set, which is always
// the case outside the tests: the check is one load of a global.
class TimePlan {
public:
    virtual ~TimePlan() = default;
    // CLOCK_REALTIME_COARSE now.
    virtual struct timespec coarse_now() = 0;
    // Set mtime and ctime, the system's times of the file (dev, ino), to the
    // ones to report instead.
    virtual void file_times(dev_t dev, ino_t ino, struct timespec &mtime, struct timespec &ctime) = 0;
    // This process has just changed the file (dev, ino).
    virtual void changed(dev_t dev, ino_t ino) = 0;
};

// Play the clock and file times by plan (NULL: the system's again). The
// plan must outlive its use. Not thread-safe, as the stores are not.
void set_time_plan(TimePlan *plan);

namespace detail {
extern TimePlan *time_plan;
}  // namespace detail

// The time plan set, or NULL (the system's clock and times).
inline TimePlan *time_plan()
{
    return detail::time_plan;
}

}  // namespace os
}  // namespace compat

#endif
