// One call of the stand-in at a time in a process.
#include "os/call_lock.h"

#include <pthread.h>

namespace compat {
namespace os {

namespace {

pthread_mutex_t call_mutex = PTHREAD_MUTEX_INITIALIZER;

// Whether this thread is inside a call: a call made from inside another
// (a test's hook, say) goes on under the lock its thread holds already.
thread_local bool in_call = false;

void take()
{
    // A plain mutex fails only when used against its kind; a thread never
    // takes it twice (in_call).
    (void)pthread_mutex_lock(&call_mutex);
}

void give()
{
    (void)pthread_mutex_unlock(&call_mutex);
}

// Registered once: the lock is taken before fork() and let go on both sides
// after it, so that the child's copy is free.
void watch_forks()
{
    static const bool registered = pthread_atfork(take, give, give) == 0;
    (void)registered;
}

}  // namespace

CallLock::CallLock()
{
    if (in_call) {
        nested_ = true;
        return;
    }
    watch_forks();
    take();
    in_call = true;
}

CallLock::~CallLock()
{
    if (nested_)
        return;
    in_call = false;
    give();
}

}  // namespace os
}  // namespace compat
