// The guard around code that reads and writes mapped files.
// The POSIX signals, sigsetjmp and SA_ONSTACK.
#define _XOPEN_SOURCE 700

#include "os/map_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "os/signal_chain.h"

// The innermost guard of a thread, and the one around it.
struct guard_frame {
    sigjmp_buf jump;
    struct guard_frame *outer;
};

static _Thread_local struct guard_frame *current_guard __attribute__((tls_model("initial-exec")));

static const int GUARDED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE};
#define SIGNAL_COUNT ((int)(sizeof GUARDED_SIGNALS / sizeof GUARDED_SIGNALS[0]))

// The actions in place before the guard's, by index in GUARDED_SIGNALS.
static struct sigaction previous[SIGNAL_COUNT];

static int index_of(int signal)
{
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (GUARDED_SIGNALS[i] == signal)
            return i;
    }
    return -1;
}

static void on_signal(int signal, siginfo_t *info, void *context)
{
    struct guard_frame *frame = current_guard;
    // Raised by the kernel for an access or an arithmetic fault of the
    // running code; a signal another process sent has si_code <= 0.
    if (frame && info->si_code > 0) {
        current_guard = frame->outer;
        // A handler installed over this one that hands the fault on (that
        // of mapping_guard.h, or another library's) may have had the signal
        // blocked while it runs; the jump restores no mask, and a later
        // fault with the signal blocked would end the process. The body
        // ran with it unblocked, or the kernel would not have delivered it.
        // One system call, on the way out of a fault only; should it fail,
        // the signal stays blocked and the next fault ends the process.
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, signal);
        (void)pthread_sigmask(SIG_UNBLOCK, &unblock, NULL);
        siglongjmp(frame->jump, signal);
    }
    // Not a guarded fault: what was in place before takes it.
    int at = index_of(signal);
    if (at >= 0)
        inireg_pass_on(signal, info, context, &previous[at], 0);
}

// 0: not tried yet; 1: the handlers are in place; -1: they could not be.
static int handlers_state;
static pthread_once_t handlers_once = PTHREAD_ONCE_INIT;

static void install_handlers(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_signal;
    // SA_NODEFER and an empty mask: the handler changes no signal mask, so
    // that a jump out of it need restore none.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (sigaction(GUARDED_SIGNALS[i], &action, &previous[i]) != 0) {
            for (int j = 0; j < i; ++j)
                (void)sigaction(GUARDED_SIGNALS[j], &previous[j], NULL);
            handlers_state = -1;
            return;
        }
    }
    handlers_state = 1;
}

int inireg_run_guarded(inireg_guarded_body *body, void *context)
{
    // Once for the process, whichever body comes first.
    if (pthread_once(&handlers_once, install_handlers) != 0 || handlers_state != 1) {
        body(context);
        return 0;
    }
    // volatile: the frame is read again after the jump lands here.
    struct guard_frame frame;
    struct guard_frame *volatile outer = current_guard;
    frame.outer = outer;
    int signal = sigsetjmp(frame.jump, 0);
    if (signal != 0) {
        // The handler has made the outer guard current again.
        return signal;
    }
    // The signal fences keep the compiler from moving the stores to
    // current_guard past the body's accesses, which the handler must see
    // them before and after.
    current_guard = &frame;
    atomic_signal_fence(memory_order_seq_cst);
    body(context);
    atomic_signal_fence(memory_order_seq_cst);
    current_guard = outer;
    return 0;
}

int inireg_guarded(void)
{
    return current_guard != NULL;
}

void inireg_leave_guarded(int signal)
{
    struct guard_frame *frame = current_guard;
    if (!frame)
        return;
    current_guard = frame->outer;
    siglongjmp(frame->jump, signal);
}
