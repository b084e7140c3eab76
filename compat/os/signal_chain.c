// Handing a signal on to the disposition from before.
// The POSIX signals, sigsetjmp and SA_ONSTACK.
#define _XOPEN_SOURCE 700

#include "os/signal_chain.h"

#include <stddef.h>
#include <unistd.h>

void inireg_pass_on(int signal, siginfo_t *info, void *context, const struct sigaction *previous, int ignorable)
{
    if (previous->sa_flags & SA_SIGINFO) {
        if (previous->sa_sigaction)
            previous->sa_sigaction(signal, info, context);
        return;
    }
    if (previous->sa_handler == SIG_IGN && ignorable)
        return;
    if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
        previous->sa_handler(signal);
        return;
    }
    // The default action: at once where the handler runs with the signal
    // unblocked (SA_NODEFER), else as soon as the handler returns.
    struct sigaction fallback;
    fallback.sa_handler = SIG_DFL;
    fallback.sa_flags = 0;
    sigemptyset(&fallback.sa_mask);
    // Should the default action not come back, the process ends as close
    // to the signal's way as a handler can make it.
    if (sigaction(signal, &fallback, NULL) != 0 || raise(signal) != 0)
        _exit(128 + signal);
}
