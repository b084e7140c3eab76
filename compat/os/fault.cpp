// Fault injection for the tests.
#include "os/fault.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace compat {
namespace os {

namespace detail {
bool fault_plan_active = false;
TimePlan *time_plan = nullptr;
}  // namespace detail

namespace {

FaultPlan plan;
long calls = 0;
bool fired = false;

}  // namespace

void set_fault_plan(const FaultPlan &new_plan)
{
    plan = new_plan;
    calls = 0;
    fired = false;
    detail::fault_plan_active = true;
}

void clear_fault_plan()
{
    detail::fault_plan_active = false;
    plan = FaultPlan();
    calls = 0;
    fired = false;
}

void set_time_plan(TimePlan *plan)
{
    detail::time_plan = plan;
}

long counted_calls()
{
    return calls;
}

bool fault_fired()
{
    return fired;
}

void kill_now()
{
    // The function must not return, so it waits and sends the signal again should pause come back.
    for (;;) {
        kill(getpid(), SIGKILL);
        pause();
    }
}

bool detail::fault_step(Call call, int &error, bool &tear)
{
    // Kinds outside the mask do not move the count either.
    if ((plan.kinds & call_bit(call)) == 0)
        return false;
    ++calls;
    // With fail_at 3, calls 1 and 2 pass and 3 fails; 4 passes again unless persist is set.
    if (plan.fail_at == 0 || calls < plan.fail_at || (calls > plan.fail_at && !plan.persist))
        return false;
    fired = true;
    bool halves = plan.action == FaultAction::tear || plan.action == FaultAction::short_write;
    // Returns false although the fault fired: the writer must still write its half, and then acts
    // on tear and error itself.
    if (halves && call == Call::pwrite) {
        tear = true;
        error = plan.action == FaultAction::short_write ? plan.error : 0;
        return false;
    }
    if (plan.action == FaultAction::kill || plan.action == FaultAction::tear)
        kill_now();
    error = plan.error;
    return true;
}

}  // namespace os
}  // namespace compat

// For the guarded LMDB calls (registry/lmdb_guarded.c): the address of a
// page that no access is allowed to, when the plan chooses this call to
// meet a fault; else NULL. The page is mapped at the first such call and
// kept; should it not be mapped, the address of the first page, which no
// process has mapped, is given instead.
extern "C" const volatile char *inireg_planned_map_fault(void)
{
    using namespace compat::os;
    int error = 0;
    if (!injected_fault(Call::map, error))
        return nullptr;
    static void *const trap = [] {
        void *page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return page == MAP_FAILED ? nullptr : page;
    }();
    return trap ? static_cast<const volatile char *>(trap) : reinterpret_cast<const volatile char *>(uintptr_t{8});
}
