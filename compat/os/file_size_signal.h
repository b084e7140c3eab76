// The process's file size limit, and the one guard that keeps a write past
// it from ending the process.
//
// A write that would make a file larger than RLIMIT_FSIZE allows raises
// SIGXFSZ, whose default action ends the process; the write itself fails
// with EFBIG once the signal does not end it. The stores hold a guard
// around every call that may grow a file, and report EFBIG as a full disk.
//
// A guard costs no system call: the first one installs a handler of
// SIGXFSZ for the whole process, kept from then on, and each guard only
// marks its thread as guarded while it exists. The handler lets a SIGXFSZ
// raised in a guarded thread go (the write fails with EFBIG), and hands
// every other on as the disposition from before the handler says: to the
// program's own handler, to nothing when it was ignored, else to the
// default action, which ends the process as it would have without the
// stand-in. So the limit needs no reading before a write, and one that the
// process lowers at any time is met by a failed write, never by the end of
// the process. (Where the handler cannot be installed, a guard blocks the
// signal instead, at the cost of the system calls that takes. A program
// that puts a handler of its own in the stand-in's place later decides
// itself what a SIGXFSZ of a guarded write does.)
//
// A thread that blocks SIGXFSZ itself keeps the signal of a guarded write
// past the limit pending; note_file_size_error() takes it back, so that it
// cannot end the process once the thread lets it through.
#ifndef INIREG_COMPAT_OS_FILE_SIZE_SIGNAL_H
#define INIREG_COMPAT_OS_FILE_SIZE_SIGNAL_H

#include <signal.h>
#include <sys/resource.h>

namespace compat {
namespace os {

// The file size limit (RLIMIT_FSIZE) of this process: RLIM_INFINITY when
// there is none, 0 when it cannot be read. [one system call]
rlim_t file_size_limit();

// Keeps SIGXFSZ from ending the process while it exists, when active.
class FileSizeSignalGuard {
public:
    explicit FileSizeSignalGuard(bool active = true);
    ~FileSizeSignalGuard();
    FileSizeSignalGuard(const FileSizeSignalGuard &) = delete;
    FileSizeSignalGuard &operator=(const FileSizeSignalGuard &) = delete;

private:
    bool active_ = false;
    bool blocked_ = false;  // the fallback: the signal blocked, old_mask_ to restore
    bool pending_before_ = false;
    sigset_t signal_;
    sigset_t old_mask_;
};

// True while this thread holds a guard (for the tests).
bool file_size_signal_guarded();

// For a guarded call that failed with EFBIG: a SIGXFSZ that it raised and
// that the thread's own signal mask keeps pending is taken back. Costs
// system calls only when the handler did not see the signal.
void note_file_size_error();

}  // namespace os
}  // namespace compat

#endif
