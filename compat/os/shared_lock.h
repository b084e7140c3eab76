// A lock that processes share through a small file: a robust, process-shared
// mutex kept in a mapped lock file, and a few bytes of state that the lock's
// users keep beside it (a change counter, say), read and changed only while
// the lock is held.
//
// Taking a free lock makes no system call. A waiter sleeps in short steps
// (SHARED_LOCK_STEP_MS) rather than once for good, so a wake-up that is lost
// when holders and waiters are killed costs one step, never a hang. A holder
// that dies (SIGKILL included) hands the lock on: the next process to take it
// is told, so that it can put right what the dead holder left half done.
//
// The file holds a header (a magic text, a version, the sizes of what
// follows), the mutex and the state. It is made whole under no name and
// linked into place, so that processes opening it at once all find either
// no file or a whole one, and all use the same one. Nothing here ever
// shortens, rewrites or removes a lock file that has its name.
#ifndef INIREG_COMPAT_OS_SHARED_LOCK_H
#define INIREG_COMPAT_OS_SHARED_LOCK_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace compat {
namespace os {

// Bytes of state in a lock file, all zero in a new one.
const size_t SHARED_LOCK_STATE_SIZE = 64;

// How long a waiter sleeps before it looks at the lock again.
const long SHARED_LOCK_STEP_MS = 5;

struct SharedLockFile;

class SharedLock {
public:
    // Open the lock file at path and map it. When there is no file at path
    // and create is set, a new one is made with mode, as described above.
    // Returns 0 and sets out; otherwise out is left as it was, no file is
    // left behind, and the result is:
    //   ENOENT      there is no file at path and create is not set (or the
    //               folder is missing);
    //   EBADMSG     what is at path is not a lock file of this kind and
    //               version: not a regular file, of another size, or with
    //               another header;
    //   EACCES, EPERM, EROFS  the file may not be read and written, or made;
    //   ENOSPC, EDQUOT, EFBIG  there is no room for a new file (its disk space
    //               is set aside before it is mapped, so that a full disk is
    //               this error rather than a SIGBUS later);
    //   ENOMEM      memory ran out;
    //   another errno value of open, fstat, fallocate, mmap or link.
    // [open, fallocate, mmap, link]
    static int open(const std::string &path, bool create, mode_t mode, std::unique_ptr<SharedLock> &out);

    // Unmaps and closes the file. The lock must not be held.
    ~SharedLock();
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

    // Take the lock, waiting as long as another process holds it. Returns:
    //   0           the lock is held;
    //   EOWNERDEAD  the lock is held, and the holder before ended while it
    //               held it: what it guards may be half changed; the lock
    //               itself is whole again (the next taker gets 0);
    //   EBADMSG     the file was cut short while this process waited (so
    //               that mapping it would end the process): not held;
    //   ENOTRECOVERABLE, EINVAL  the mutex in the file is damaged: not held.
    // The first try at the lock is made without looking at the file's size,
    // so that a free lock costs no system call: the file is checked when it
    // is opened and on every step of a wait, and nothing of the stand-in's
    // ever shortens it. Only another program that cuts it while it is mapped
    // could make that first try fault, as it could make any access to LMDB's
    // own lock and data files fault, which every process maps the same way.
    int lock();

    // Release the lock taken by lock().
    void unlock();

    // True while this process holds the lock.
    bool held() const { return held_; }

    // The SHARED_LOCK_STATE_SIZE bytes of state, for use while the lock is
    // held.
    unsigned char *state();

private:
    SharedLock() = default;
    // True when the file still has the size it was opened with.
    bool whole() const;

    int fd_ = -1;
    SharedLockFile *file_ = nullptr;
    bool held_ = false;
};

}  // namespace os
}  // namespace compat

#endif
