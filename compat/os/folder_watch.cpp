// A watch on a folder's entries, through dnotify and SIGIO.
#include "os/folder_watch.h"

#include <fcntl.h>
#include <signal.h>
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

const unsigned long WATCHED = DN_CREATE | DN_DELETE | DN_RENAME | DN_MULTISHOT;

// The descriptors of the open watches, two per slot, -1 when free; read by
// the handler.
std::atomic<int> watch_fds[2 * FOLDER_WATCHES];
std::atomic<bool> slot_taken[FOLDER_WATCHES];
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
        for (std::atomic<int> &fd : watch_fds)
            fd.store(-1, std::memory_order_relaxed);
        struct sigaction action = {};
        action.sa_sigaction = on_sigio;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGIO, &action, &previous) == 0 ? 0 : errno;
    }();
    return installed;
}

// Have the folder open at fd send SIGIO when its entries change. Returns 0
// or an errno value.
int notify(int fd)
{
    return fcntl(fd, F_SETSIG, SIGIO) == 0 && fcntl(fd, F_NOTIFY, WATCHED) == 0 ? 0 : errno;
}

}  // namespace

int FolderWatch::open(const std::string &path, std::unique_ptr<FolderWatch> &out)
{
    if (int err = install_handler())
        return err;
    std::unique_ptr<FolderWatch> watch(new (std::nothrow) FolderWatch);
    if (!watch)
        return ENOMEM;
    for (int i = 0; i < FOLDER_WATCHES && watch->slot_ < 0; ++i) {
        bool free = false;
        if (slot_taken[i].compare_exchange_strong(free, true, std::memory_order_acq_rel))
            watch->slot_ = i;
    }
    if (watch->slot_ < 0)
        return ENOMEM;
    std::string folders[2];
    try {
        folders[0] = path;
        folders[1] = parent_folder(path);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    for (int i = 0; i < 2; ++i) {
        // Not through open_file: the watch is no file of the store's, and a
        // fault plan's count of opens stays the store's own. Known to the
        // handler before the first signal can come.
        int fd = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        watch->fds_[i] = fd;
        watch_fds[2 * watch->slot_ + i].store(fd, std::memory_order_release);
        if (int err = notify(fd))
            return err;  // the watch closes what it opened as it goes
    }
    // What happened before the signals were on is not counted: the first
    // use looks.
    watch->seen_ = detail::folder_changes.load(std::memory_order_acquire) - 1;
    out = std::move(watch);
    return 0;
}

FolderWatch::~FolderWatch()
{
    for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0)
            continue;
        // Closed first: a signal of this descriptor still on its way is
        // counted, never handed on as another's.
        Fd closed(fds_[i]);
        closed.reset();
        watch_fds[2 * slot_ + i].store(-1, std::memory_order_release);
    }
    if (slot_ >= 0)
        slot_taken[slot_].store(false, std::memory_order_release);
}

}  // namespace os
}  // namespace compat
