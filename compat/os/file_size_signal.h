// The process's file size limit, and the one guard that keeps a write past
// it from ending the process.
//
// A write that would make a file larger than RLIMIT_FSIZE allows raises
// SIGXFSZ, whose default action ends the process; only with the signal
// blocked or ignored does the write fail with EFBIG instead. The stores
// hold it off around every call that may grow a file, and report EFBIG as
// a full disk.
#ifndef INIREG_COMPAT_OS_FILE_SIZE_SIGNAL_H
#define INIREG_COMPAT_OS_FILE_SIZE_SIGNAL_H

#include <signal.h>
#include <sys/resource.h>

namespace compat {
namespace os {

// The file size limit (RLIMIT_FSIZE) of this process: RLIM_INFINITY when
// there is none, 0 when it cannot be read (so that every write is guarded).
rlim_t file_size_limit();

// Blocks SIGXFSZ while it exists, when active. A SIGXFSZ that a guarded
// write raised (pending once the guard goes, and not pending before it) is
// taken back before the old signal mask returns, so that it never ends the
// process later; one that was pending before the guard is left pending.
class FileSizeSignalGuard {
public:
    explicit FileSizeSignalGuard(bool active = true);
    ~FileSizeSignalGuard();
    FileSizeSignalGuard(const FileSizeSignalGuard &) = delete;
    FileSizeSignalGuard &operator=(const FileSizeSignalGuard &) = delete;

private:
    sigset_t signal_;
    sigset_t old_mask_;
    bool blocked_ = false;
    bool pending_before_ = false;
};

}  // namespace os
}  // namespace compat

#endif
