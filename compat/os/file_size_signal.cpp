// The process's file size limit, and the guard against SIGXFSZ.
#include "os/file_size_signal.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace compat {
namespace os {

namespace {

// True when SIGXFSZ is pending for this thread or process.
bool xfsz_pending()
{
    sigset_t set;
    return sigpending(&set) == 0 && sigismember(&set, SIGXFSZ) == 1;
}

}  // namespace

rlim_t file_size_limit()
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : 0;
}

FileSizeSignalGuard::FileSizeSignalGuard(bool active)
{
    if (!active)
        return;
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    blocked_ = pthread_sigmask(SIG_BLOCK, &signal_, &old_mask_) == 0;
    // A signal that was not blocked cannot be pending: it was delivered.
    if (blocked_ && sigismember(&old_mask_, SIGXFSZ) == 1)
        pending_before_ = xfsz_pending();
}

FileSizeSignalGuard::~FileSizeSignalGuard()
{
    if (!blocked_)
        return;
    if (!pending_before_ && xfsz_pending()) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&signal_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace os
}  // namespace compat
