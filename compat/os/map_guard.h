// A guard around code that reads and writes files through maps, so that a
// fault there is an error of the call that met it, never the end of the
// process.
//
// A store's files are mapped (LMDB's data and lock files). Another program
// can cut one short while it is mapped (a page past the new end gives
// SIGBUS), or write garbage into it, which LMDB trusts: a page number past
// the map (SIGSEGV) or a size it divides by (SIGFPE). inireg_run_guarded()
// runs a body so that any of these, raised by the body itself, leaves the
// body at once and is reported instead.
//
// A guarded body is a plain C function over a plain context: it is left
// with siglongjmp(), which unwinds nothing, so no object with a destructor
// may live in a frame it leaves. Bodies are written in C (they cannot hold
// such objects) and call LMDB's C functions only; whatever is C++ happens
// before the body or after it returns (registry/lmdb_guarded.h holds the
// bodies of the registry).
//
// How it leaves: sigsetjmp() before the body, siglongjmp() from the signal
// handler (or from LMDB's assertion callback, through
// inireg_leave_guarded()). The handlers take SA_NODEFER and block nothing
// more, and the jump saves no signal mask, so that the jump leaves the mask
// as the body had it and the guard costs no system call. A handler
// installed over the guard's that hands it the fault may have blocked the
// signal: the jump out of a fault unblocks that one signal (the body ran
// with it unblocked). What that means for a body:
//   - whatever it was changing is left half changed: the caller must treat
//     every object the body used (an LMDB transaction, its cursors, its
//     environment) as unusable, and release it in a guard of its own, or
//     abandon it (registry/store.cpp, close_after_fault);
//   - memory it allocated is lost; LMDB's own is the caller's to abandon
//     with the object that holds it.
// Guards nest: a fault leaves the innermost one. A fault in no guard, or a
// signal that another process sent (kill -SEGV), takes the action that was
// in place before the guard's handlers (by default, the end of the
// process). SIGABRT is never caught: a real abort() (glibc's, on a damaged
// heap) ends the process as it would without the stand-in. One guard per
// thread at a time is tracked; bodies may run in any thread.
//
// Code that cannot be left part way (a lock's state shared with other
// processes, read and written around other work) guards its mapping with
// mapping_guard.h instead, which lets the access go on over zeros.
#ifndef INIREG_COMPAT_OS_MAP_GUARD_H
#define INIREG_COMPAT_OS_MAP_GUARD_H

#ifdef __cplusplus
extern "C" {
#endif

// A guarded body: plain C, over the context it is given.
typedef void inireg_guarded_body(void *context);

// Run body(context). Returns 0 when it ran to its end; otherwise the signal
// (SIGSEGV, SIGBUS or SIGFPE) that stopped it part way. When the handlers
// cannot be installed (sigaction failed), body runs unguarded.
int inireg_run_guarded(inireg_guarded_body *body, void *context);

// Nonzero inside a body that inireg_run_guarded runs, in this thread.
int inireg_guarded(void);

// Leave the innermost guarded body as a fault with signal would (for
// LMDB's assertion callback). Returns only when no body is being guarded.
void inireg_leave_guarded(int signal);

#ifdef __cplusplus
}
#endif

#endif
