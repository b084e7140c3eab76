// The process's file size limit, and the guard against SIGXFSZ.
#include "os/file_size_signal.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "os/signal_chain.h"

namespace compat {
namespace os {

namespace {

// How many guards this thread holds, and whether the handler let a signal
// go in it since the outermost one began; read by the handler, which runs
// in the thread that made the write.
__attribute__((tls_model("initial-exec"))) thread_local int guards = 0;
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t let_go = 0;

struct sigaction previous;
// 0: not tried yet; 1: the handler is installed; -1: it could not be.
int handler_state = 0;

void on_file_size(int signal, siginfo_t *info, void *context)
{
    if (guards > 0) {
        let_go = 1;
        return;
    }
    pass_on(signal, info, context, previous, true);
}

// Install the handler once; true when it is in place.
bool handler_installed()
{
    if (handler_state == 0) {
        struct sigaction action = {};
        action.sa_sigaction = on_file_size;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        handler_state = sigaction(SIGXFSZ, &action, &previous) == 0 ? 1 : -1;
    }
    return handler_state == 1;
}

// True when SIGXFSZ is pending for this thread or process.
bool xfsz_pending()
{
    sigset_t set;
    return sigpending(&set) == 0 && sigismember(&set, SIGXFSZ) == 1;
}

// Take back a pending SIGXFSZ without waiting.
void take_back()
{
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, SIGXFSZ);
    struct timespec zero = {0, 0};
    while (sigtimedwait(&signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool file_size_signal_guarded()
{
    return guards > 0;
}

rlim_t file_size_limit()
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : 0;
}

FileSizeSignalGuard::FileSizeSignalGuard(bool active)
{
    if (!active)
        return;
    active_ = true;
    if (handler_installed()) {
        if (guards++ == 0)
            let_go = 0;
        return;
    }
    // No handler: block the signal for the guard's time.
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    blocked_ = pthread_sigmask(SIG_BLOCK, &signal_, &old_mask_) == 0;
    // A signal that was not blocked cannot be pending: it was delivered.
    if (blocked_ && sigismember(&old_mask_, SIGXFSZ) == 1)
        pending_before_ = xfsz_pending();
}

FileSizeSignalGuard::~FileSizeSignalGuard()
{
    if (!active_)
        return;
    if (!blocked_) {
        --guards;
        return;
    }
    if (!pending_before_ && xfsz_pending())
        take_back();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void note_file_size_error()
{
    // Seen by the handler, or raised where this thread blocks it.
    if (guards > 0 && !let_go && xfsz_pending())
        take_back();
}

}  // namespace os
}  // namespace compat
