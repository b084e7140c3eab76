// One call of the stand-in at a time in a process: the six calls may be made
// from any number of threads, as on the platform, and each runs alone.
//
// A process-private mutex (never in a file: no other process and no damage
// can touch it), taken for the length of each call and of the registry's
// work at the end of the process; a call made from inside another of the
// same thread (a hook of the tests, say) goes on under it. It is held
// across fork() by the thread that forks, so that a child never starts with
// it taken by a thread that does not exist there.
#ifndef INIREG_COMPAT_OS_CALL_LOCK_H
#define INIREG_COMPAT_OS_CALL_LOCK_H

namespace compat {
namespace os {

// Holds the process's call lock while it exists.
class CallLock {
public:
    CallLock();
    ~CallLock();
    CallLock(const CallLock &) = delete;
    CallLock &operator=(const CallLock &) = delete;

private:
    bool nested_ = false;  // made inside a call of the same thread: holds nothing more
};

}  // namespace os
}  // namespace compat

#endif
