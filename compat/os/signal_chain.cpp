// Handing a signal on to the disposition from before.
#include "os/signal_chain.h"

namespace compat {
namespace os {

void pass_on(int signal, siginfo_t *info, void *context, const struct sigaction &previous, bool ignorable)
{
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction)
            previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN && ignorable)
        return;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: at once where the handler runs with the signal
    // unblocked (SA_NODEFER), else as soon as the handler returns.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace os
}  // namespace compat
