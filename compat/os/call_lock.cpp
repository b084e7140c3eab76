// One call of the stand-in at a time in a process.
#include "os/call_lock.h"

#include <pthread.h>

namespace compat {
namespace os {

namespace {

pthread_mutex_t call_mutex = PTHREAD_MUTEX_INITIALIZER;

void take()
{
    // Fails only for a mutex used against its kind (a lock held twice by
    // one thread, EDEADLK): a call made from inside another, which none is.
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
    watch_forks();
    take();
}

CallLock::~CallLock()
{
    give();
}

}  // namespace os
}  // namespace compat
