// A watch on a folder's entries, through inotify and SIGIO.
#include "os/folder_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "os/io.h"
#include "os/signal_chain.h"

namespace compat {
namespace os {

namespace detail {
std::atomic<unsigned> folder_changes{0};
}  // namespace detail

namespace {

const uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// The descriptors of the open watches, -1 for a free slot; read by the handler.
std::atomic<int> watch_fds[FOLDER_WATCHES];
struct sigaction previous;

bool ours(int fd)
{
    for (const std::atomic<int> &slot : watch_fds) {
        if (slot.load(std::memory_order_acquire) == fd)
            return true;
    }
    return false;
}

void on_sigio(int signal, siginfo_t *info, void *context)
{
    if (info->si_code > 0 && info->si_fd >= 0 && ours(info->si_fd)) {
        detail::folder_changes.fetch_add(1, std::memory_order_release);
        return;
    }
    // SIGIO is one a process goes on from when it ignores it.
    pass_on(signal, info, context, previous, true);
}

// Install the handler, once for the process. Returns 0 or an errno value.
int install_handler()
{
    static const int installed = [] {
        for (std::atomic<int> &slot : watch_fds)
            slot.store(-1, std::memory_order_relaxed);
        struct sigaction action = {};
        action.sa_sigaction = on_sigio;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGIO, &action, &previous) == 0 ? 0 : errno;
    }();
    return installed;
}

}  // namespace

int FolderWatch::open(const std::string &path, std::unique_ptr<FolderWatch> &out)
{
    if (int err = install_handler())
        return err;
    Fd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid())
        return errno;
    if (inotify_add_watch(fd.get(), path.c_str(), WATCHED | IN_ONLYDIR) < 0)
        return errno;
    std::unique_ptr<FolderWatch> watch(new (std::nothrow) FolderWatch);
    if (!watch)
        return ENOMEM;
    for (int i = 0; i < FOLDER_WATCHES && watch->slot_ < 0; ++i) {
        int expected = -1;
        if (watch_fds[i].compare_exchange_strong(expected, fd.get(), std::memory_order_acq_rel))
            watch->slot_ = i;
    }
    if (watch->slot_ < 0)
        return ENOMEM;
    watch->fd_ = fd.release();
    struct f_owner_ex owner = {F_OWNER_PID, getpid()};
    if (fcntl(watch->fd_, F_SETSIG, SIGIO) != 0 || fcntl(watch->fd_, F_SETOWN_EX, &owner) != 0 ||
        fcntl(watch->fd_, F_SETFL, O_NONBLOCK | O_ASYNC) != 0)
        return errno;  // the watch closes its descriptor as it goes
    // What happened before the signals were on is not counted: the first
    // use looks.
    watch->seen_ = detail::folder_changes.load(std::memory_order_acquire) - 1;
    out = std::move(watch);
    return 0;
}

FolderWatch::~FolderWatch()
{
    if (slot_ >= 0)
        watch_fds[slot_].store(-1, std::memory_order_release);
    Fd closed(fd_);
}

void FolderWatch::take()
{
    seen_ = detail::folder_changes.load(std::memory_order_acquire);
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        // EAGAIN: empty. Any other failure leaves events that a later take
        // reads; the count has moved on all the same.
        return;
    }
}

}  // namespace os
}  // namespace compat
