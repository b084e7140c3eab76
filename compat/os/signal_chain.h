// What a handler of the stand-in's own does with a signal that is not its
// business: hands it on as the disposition that was there before it says.
// For the signal handlers of map_guard.h, mapping_guard.h,
// file_size_signal.h and folder_watch.h only. Callable from C and C++.
#ifndef INIREG_COMPAT_OS_SIGNAL_CHAIN_H
#define INIREG_COMPAT_OS_SIGNAL_CHAIN_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

// Inside a handler of signal, installed over previous (SA_SIGINFO): call
// the handler that previous names; for none (SIG_DFL, or SIG_IGN of a
// signal the process cannot go on from, ignorable 0), restore the default
// action and raise signal again, so that it takes that action as soon as
// this handler returns. Async-signal-safe.
void inireg_pass_on(int signal, siginfo_t *info, void *context, const struct sigaction *previous, int ignorable);

#ifdef __cplusplus
}

namespace compat {
namespace os {

inline void pass_on(int signal, siginfo_t *info, void *context, const struct sigaction &previous, bool ignorable)
{
    inireg_pass_on(signal, info, context, &previous, ignorable ? 1 : 0);
}

}  // namespace os
}  // namespace compat
#endif

#endif
