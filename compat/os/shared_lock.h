// A lock that processes share through a small file: a robust, process-shared
// mutex kept in a mapped lock file, and bytes of state that the lock's users
// keep beside it (a change counter, say), of a size each user chooses.
//
// Taking a free lock makes no system call. A waiter sleeps in short steps
// (SHARED_LOCK_STEP_MS) rather than once for good, so a wake-up that is lost
// when holders and waiters are killed costs one step, never a hang. A holder
// that dies (SIGKILL included) hands the lock on: the next process to take it
// is told, so that it can put right what the dead holder left half done.
//
// The file holds a header (a magic text, a version, the sizes of what
// follows), the mutex and the state:
//
//   [0, 32)                   magic "inireg lock", version 1, the sizes of
//                             the mutex and of the state, the file's size
//   [64, 64 + mutex)          the mutex
//   [128, 128 + state size)   the state, all zero in a new file
//
// so that a file of 64 bytes of state is the 192-byte file of every build
// before the state size was the caller's. A file is made whole under no
// name and linked into place, so that processes opening it at once all find
// either no file or a whole one, and all use the same one. Nothing here
// shortens or rewrites a lock file that has its name; only a damaged one is
// replaced, and only when the caller asks for it (SHARED_LOCK_REPLACE_DAMAGED).
//
// The mapping is guarded (mapping_guard.h): should another program cut the
// file while it is mapped, the next access goes to private zeroed memory
// instead of ending the process with SIGBUS, lock() fails with EBADMSG and
// damaged() turns true. The lock is then no longer shared with anyone: the
// caller drops the object and opens the file again.
#ifndef INIREG_COMPAT_OS_SHARED_LOCK_H
#define INIREG_COMPAT_OS_SHARED_LOCK_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace compat {
namespace os {

// Bytes of state in a lock file opened without a state size: the registry's.
const size_t SHARED_LOCK_STATE_SIZE = 64;

// The most bytes of state a lock file may hold (a multiple of 8).
const size_t SHARED_LOCK_MAX_STATE_SIZE = 1 << 20;

// How long a waiter sleeps before it looks at the lock again.
const long SHARED_LOCK_STEP_MS = 5;

// Flags of SharedLock::open, or-ed together.
enum SharedLockFlags : unsigned {
    // Make the file when there is none at path.
    SHARED_LOCK_CREATE = 1,
    // Replace a regular file (or a symbolic link) at path that is not a lock
    // file of this kind and state size (EBADMSG: cut, damaged, of another
    // layout) with a new one, as SHARED_LOCK_CREATE makes it, renamed over
    // it. Processes that replace a file at once are put in a row by a flock
    // of the folder, and each looks again once its turn comes, so that one
    // new file takes the place of the damaged one. For a lock whose users
    // can do without what the damaged file's state held: the new one's is
    // all zero, and a process that still has the damaged file mapped uses
    // its own copy of the mutex until it opens the file again.
    SHARED_LOCK_REPLACE_DAMAGED = 2,
};

struct SharedLockFile;

class SharedLock {
public:
    // Open the lock file at path, holding state_size bytes of state (a
    // multiple of 8, from 8 to SHARED_LOCK_MAX_STATE_SIZE), and map it.
    //
    //   path        the lock file; its folder must exist
    //   flags       SHARED_LOCK_CREATE, SHARED_LOCK_REPLACE_DAMAGED (above)
    //   mode        the permission bits of a file made here
    //   state_size  the bytes of state; a file of another state size is
    //               EBADMSG (or replaced, with SHARED_LOCK_REPLACE_DAMAGED)
    //   out         set to the open lock on success
    //
    // Returns 0 and sets out; otherwise out is left as it was, no file is
    // left behind, and the result is:
    //   ENOENT      there is no file at path and SHARED_LOCK_CREATE is not
    //               given (or the folder is missing);
    //   EBADMSG     what is at path is not a lock file of this kind, version
    //               and state size: not a regular file, of another size, or
    //               with another header (and it is not replaced);
    //   EINVAL      state_size is not one this allows;
    //   EACCES, EPERM, EROFS  the file may not be read and written, or made;
    //   ENOSPC, EDQUOT, EFBIG  there is no room for a new file (its disk space
    //               is set aside before it is mapped, so that a full disk is
    //               this error rather than a SIGBUS later);
    //   ENOMEM      memory ran out, or too many mappings are guarded;
    //   another errno value of open, fstat, fallocate, mmap, link, rename or
    //               flock.
    // [open, fallocate, mmap, link; and rename, flock when replacing]
    static int open(const std::string &path, unsigned flags, mode_t mode, size_t state_size,
                    std::unique_ptr<SharedLock> &out);

    // As above, with SHARED_LOCK_STATE_SIZE bytes of state, and create as
    // SHARED_LOCK_CREATE.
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
    //   EBADMSG     the file was cut short while it was mapped (see above),
    //               found by this try or while this process waited: not held;
    //   ENOTRECOVERABLE, EINVAL  the mutex in the file is damaged: not held.
    // A free lock costs no system call: the file's size is looked at only on
    // the steps of a wait.
    int lock();

    // Release the lock taken by lock().
    void unlock();

    // True while this process holds the lock.
    bool held() const { return held_; }

    // The bytes of state. Read and changed while the lock is held; a word
    // of it may be read at any time with an atomic load, when what its
    // users store there is made for that (a counter that they change only
    // under the lock, say).
    unsigned char *state();

    // True once the file was found cut while it was mapped: the state and
    // the mutex are then this process's own zeroed copy.
    bool damaged() const;

private:
    SharedLock() = default;
    // True when the file still has the size it was opened with.
    bool whole() const;

    int fd_ = -1;
    SharedLockFile *file_ = nullptr;
    size_t file_size_ = 0;
    int guard_ = -1;  // the mapping's slot in mapping_guard.h
    bool held_ = false;
};

}  // namespace os
}  // namespace compat

#endif
