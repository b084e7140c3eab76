// The guard around code that reads and writes mapped files.
#include "os/map_guard.h"

#include "os/signal_chain.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace compat {
namespace os {

namespace detail {
__thread GuardFrame *current_guard __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

namespace {

const int GUARDED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
const int SIGNAL_COUNT = sizeof GUARDED_SIGNALS / sizeof GUARDED_SIGNALS[0];

// The actions in place before the guard's, by index in GUARDED_SIGNALS.
struct sigaction previous[SIGNAL_COUNT];

int index_of(int signal)
{
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (GUARDED_SIGNALS[i] == signal)
            return i;
    }
    return -1;
}

// Whether info tells of a fault the running code met: raised by the
// kernel for an access or an arithmetic fault, or, for SIGABRT, by this
// process's own abort().
bool own_fault(int signal, const siginfo_t *info)
{
    if (signal == SIGABRT)
        return info->si_code == SI_TKILL && info->si_pid == getpid();
    return info->si_code > 0;
}

void on_signal(int signal, siginfo_t *info, void *context)
{
    detail::GuardFrame *frame = detail::current_guard;
    if (frame && own_fault(signal, info)) {
        detail::current_guard = frame->outer;
        // A handler installed over this one that hands the fault on (that
        // of mapping_guard.h, or another library's) may have had the signal
        // blocked while it runs; the jump restores no mask, and a later
        // fault with the signal blocked would end the process. The body
        // ran with it unblocked, or the kernel would not have delivered it.
        // One system call, on the way out of a fault only.
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, signal);
        (void)pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
        siglongjmp(frame->jump, signal);
    }
    // Not a guarded fault (or a signal another process sent): what was in
    // place before takes it.
    int at = index_of(signal);
    if (at >= 0)
        pass_on(signal, info, context, previous[at], false);
}

}  // namespace

namespace {

bool install_once()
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
                sigaction(GUARDED_SIGNALS[j], &previous[j], nullptr);
            return false;
        }
    }
    return true;
}

}  // namespace

bool detail::install_guard_handlers()
{
    // Once for the process, whichever body comes first.
    static const bool installed = install_once();
    return installed;
}

void leave_guarded(int signal)
{
    detail::GuardFrame *frame = detail::current_guard;
    if (!frame)
        return;
    detail::current_guard = frame->outer;
    siglongjmp(frame->jump, signal);
}

}  // namespace os
}  // namespace compat
