// Fault injection for the tests.
#include "os/fault.h"

#include <signal.h>
#include <unistd.h>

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
    for (;;) {
        kill(getpid(), SIGKILL);
        pause();
    }
}

bool detail::fault_step(Call call, int &error, bool &tear)
{
    if ((plan.kinds & call_bit(call)) == 0)
        return false;
    ++calls;
    if (plan.fail_at == 0 || calls < plan.fail_at || (calls > plan.fail_at && !plan.persist))
        return false;
    fired = true;
    bool halves = plan.action == FaultAction::tear || plan.action == FaultAction::short_write;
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
