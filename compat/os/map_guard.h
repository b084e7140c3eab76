// A guard around code that reads and writes files through maps, so that a
// fault there is an error of the call that met it, never the end of the
// process.
//
// A store's files are mapped (LMDB's data and lock files, the writers'
// lock). Another program can cut one short while it is mapped (a page past
// the new end gives SIGBUS), or write garbage into it, which LMDB trusts: a
// page number past the map (SIGSEGV), a size it divides by (SIGFPE), or one
// of its assertions, which end in abort() (SIGABRT). run_guarded() runs a
// body so that any of these, raised by the body itself, leaves the body at
// once and is reported instead.
//
// How it leaves: sigsetjmp() before the body, siglongjmp() from the signal
// handler (or from LMDB's assertion callback, through leave_guarded()). The
// handlers take SA_NODEFER and block nothing more, and the jump saves no
// signal mask, so that the jump leaves the mask as the body had it and the
// guard costs no system call. A handler installed over the guard's that
// hands it the fault may have blocked the signal: the jump out of a fault
// unblocks that one signal (the body ran with it unblocked). What that means for the code in a body:
//   - the frames it leaves are not unwound: a body may hold nothing that a
//     destructor must release (no std::string or std::vector of its own),
//     only plain data and objects that outlive the guard;
//   - whatever the body was changing is left half changed: the caller must
//     treat every object the body used (an LMDB transaction, its cursors,
//     its environment, a held lock) as unusable, and release it in a guard
//     of its own, or abandon it (registry/store.cpp, close_after_fault);
//   - an exception thrown in the body passes through the guard as usual.
// Guards nest: a fault leaves the innermost one. A fault in no guard, or a
// signal that another process sent (kill -SEGV), takes the action that was
// in place before the guard's handlers (by default, the end of the process).
// One guard per thread at a time is tracked; bodies may run in any thread.
//
// Code that cannot be left part way (a lock shared with other processes,
// taken and released around other work) guards its mapping with
// mapping_guard.h instead, which lets the access go on over zeros.
#ifndef INIREG_COMPAT_OS_MAP_GUARD_H
#define INIREG_COMPAT_OS_MAP_GUARD_H

#include <setjmp.h>

#include <atomic>

namespace compat {
namespace os {

namespace detail {

struct GuardFrame {
    sigjmp_buf jump;
    GuardFrame *outer;
};

extern __thread GuardFrame *current_guard __attribute__((tls_model("initial-exec")));

// Install the handlers (the first call in the process; later ones tell
// what the first did). False when they cannot be.
bool install_guard_handlers();

// Makes frame the thread's innermost guard while it exists (from arm()).
// The signal fences keep the compiler from moving the stores to
// current_guard past the body's accesses, which the handler must see them
// before and after: without them, an optimised build may sink the first
// store below a body inlined beside it, or drop it as overwritten.
class GuardScope {
public:
    explicit GuardScope(GuardFrame &frame) : frame_(frame) { frame_.outer = current_guard; }
    ~GuardScope()
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        current_guard = frame_.outer;
    }
    GuardScope(const GuardScope &) = delete;
    GuardScope &operator=(const GuardScope &) = delete;
    void arm()
    {
        current_guard = &frame_;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }

private:
    GuardFrame &frame_;
};

}  // namespace detail

// Run body(). Returns 0 when it ran to its end; otherwise the signal
// (SIGSEGV, SIGBUS, SIGFPE or SIGABRT) that stopped it part way. When the
// handlers cannot be installed (sigaction failed), body runs unguarded.
template <typename Body>
int run_guarded(Body &&body)
{
    if (!detail::install_guard_handlers()) {
        body();
        return 0;
    }
    detail::GuardFrame frame;
    detail::GuardScope scope(frame);
    int signal = sigsetjmp(frame.jump, 0);
    if (signal != 0)
        return signal;
    scope.arm();
    body();
    return 0;
}

// True inside a body that run_guarded runs, in this thread.
inline bool guarded()
{
    return detail::current_guard != nullptr;
}

// Leave the innermost guarded body as a fault with signal would (for
// LMDB's assertion callback). Returns only when no body is being guarded.
void leave_guarded(int signal);

}  // namespace os
}  // namespace compat

#endif
