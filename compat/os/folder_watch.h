// A watch on a folder's entries that tells, with no system call, whether
// any may have changed since it was last looked at: an entry made, removed
// or renamed in the folder, or in the folder that holds it (the folder
// itself moved, removed or replaced). For the registry store, whose files
// another program may replace while a process has them open, and which must
// not take a system call per registry call to notice.
//
// Built on dnotify (fcntl F_NOTIFY on the two folders, F_SETSIG SIGIO so
// that the signal carries the descriptor): the kernel makes SIGIO pending
// for the process inside the system call that changed the folder, and the
// handler counts. changed() compares that count with the one taken at the
// last take(), so that a call made after the change's system call returned
// sees it (whenever SIGIO reaches the process before: with SIGIO blocked in
// every thread it comes late). dnotify rather than inotify: closing an
// inotify instance waits for the kernel to retire its watches, which adds
// milliseconds to the end of every process that used one.
//
// The handler is process-wide, installed with the first watch and kept
// (SA_RESTART). A SIGIO that is none of the watches' (another descriptor's
// of the program's own) goes on as the disposition from before says
// (os/signal_chain.h): the program's handler, or the default action it had.
// The cost to a program: a SIGIO, which interrupts a blocking call that
// never restarts (poll, sleep), each time a watched folder's entries
// change, which for a registry store is when a process first makes its
// files, or another program replaces them. A program that installs a
// handler of its own over this one afterwards gets the watches' signals;
// with SIGIO's default action put back, they would end it.
//
// Modifications of files (writes, cuts) are not watched: the registry's
// writers grow its data file, and its guards deal with files cut short.
#ifndef INIREG_COMPAT_OS_FOLDER_WATCH_H
#define INIREG_COMPAT_OS_FOLDER_WATCH_H

#include <atomic>
#include <memory>
#include <string>

namespace compat {
namespace os {

namespace detail {
// SIGIOs of the watches received by the process.
extern std::atomic<unsigned> folder_changes;
}  // namespace detail

// The most watches open at once in a process.
const int FOLDER_WATCHES = 16;

class FolderWatch {
public:
    // Watch the entries of the folder at path and of the folder that holds
    // it. Returns 0 and sets out; or an errno value: ENOMEM when
    // FOLDER_WATCHES are open, ENOENT or ENOTDIR for no folder, or another
    // of open's, fcntl's or sigaction's (ENOMEM also when memory runs out:
    // nothing is thrown). The first changed() is true.
    static int open(const std::string &path, std::unique_ptr<FolderWatch> &out);

    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // Whether the folders may have changed since the last take(). One
    // atomic load; no system call.
    bool changed() const { return seen_ != detail::folder_changes.load(std::memory_order_acquire); }

    // Note the changes so far as seen: a change made afterwards makes
    // changed() true again. No system call.
    void take() { seen_ = detail::folder_changes.load(std::memory_order_acquire); }

private:
    FolderWatch() = default;
    int fds_[2] = {-1, -1};  // the folder, the one that holds it
    int slot_ = -1;
    unsigned seen_ = 0;
};

}  // namespace os
}  // namespace compat

#endif
