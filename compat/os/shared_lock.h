// A lock that processes share through a small file, and bytes of state that
// the lock's users keep in the file beside it (a change counter, say), of a
// size each user chooses, mapped into every process that opens it.
//
// Exclusion is a flock(2) of the lock file: lock() takes it exclusive
// (LOCK_EX), lock_shared() shared (LOCK_SH), unlock() lets go of either.
// The kernel keeps it, on an open file description of the lock file that
// only this object uses: no mapping is made from it and no other
// descriptor shares it. It goes when its holder lets go, closes the object
// or ends in any way (SIGKILL included), so no death of a holder can leave
// it held; and no byte of the file takes part in it, so no damage to the
// file (garbage written over it, a copy taken while the lock was held put
// back later) can make a call wait for a holder that is gone, or crash.
// Only a process that holds it keeps others waiting, for as long as it
// holds it. The state is never repaired behind the users' backs: what a
// holder that died left half done is for them to see in the state (an odd
// counter, a record of a change under way) and put right.
//
// A child made by fork() holds nothing, whatever its parent held: every
// lock's descriptor is closed in the child as fork() returns there (the
// mapping of the state is kept), so that the child never keeps its parent's
// lock alive, and its next lock() opens the file again by its path, which
// must still name the same file (same device and inode), else the lock
// counts as damaged (below). The descriptors are close-on-exec, and the
// mapping goes with exec too.
//
// The file holds a header (a magic text, a version, the sizes of what
// follows), an unused area and the state:
//
//   [0, 32)                   magic "inireg lock", version 1, the size of
//                             the unused area's first part (that of a
//                             pthread_mutex_t), of the state and of the file
//   [64, 128)                 unused: never read or written, so that what
//                             a file holds there is of no account; zero in
//                             a file made here
//   [128, 128 + state size)   the state, all zero in a new file
//
// so that a file of 64 bytes of state is a 192-byte file. A file is made
// whole under no name and linked into place, so that processes opening it
// at once all find either no file or a whole one, and all use the same
// one. Nothing here shortens or rewrites a lock file that has its name;
// only a damaged one is replaced, and only when the caller asks for it
// (SHARED_LOCK_REPLACE_DAMAGED).
//
// The mapping is guarded (mapping_guard.h): should another program cut the
// file while it is mapped, the next access goes to private zeroed memory
// instead of ending the process with SIGBUS. lock() touches the header
// once it holds the flock, so that it finds a cut of the first page then:
// it fails with EBADMSG and damaged() turns true. The state is then no
// longer shared with anyone: the caller drops the object and opens the
// file again.
//
// A caller must not:
//   - take the lock again through an object that holds it (flock would
//     grant it at once, or turn a shared lock into an exclusive one);
//   - take a second object's lock of the same file while it holds one
//     (two objects exclude each other, in one process as in two: it would
//     wait for itself);
//   - use one object from two threads at once.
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
    // all zero, and a process that still has the damaged file open locks
    // that file, shared with no one who opens the path since, until it
    // opens the path again.
    SHARED_LOCK_REPLACE_DAMAGED = 2,
};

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
    //   EAGAIN      the file at path was replaced by another each time it
    //               was opened;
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

    // Open the existing lock file at path, of state_size bytes of state, to
    // take its lock shared (lock_shared) for a reader that may not write
    // the file: it is opened read-only, never made, replaced or mapped, and
    // nothing is ever written to it. Such a lock has no state (state() is
    // NULL). Its lock_shared() excludes every writer's lock() for as long
    // as it is held, and is excluded by it. Returns 0 and sets out, or, as
    // open without flags, ENOENT, EBADMSG (the header is read and checked),
    // EINVAL, EACCES or another errno value of open, fstat or read; then out
    // is left as it was. [open, read]
    static int open_shared_reader(const std::string &path, size_t state_size, std::unique_ptr<SharedLock> &out);

    // As above, with SHARED_LOCK_STATE_SIZE bytes of state: the registry's.
    static int open_shared_reader(const std::string &path, std::unique_ptr<SharedLock> &out);

    // Unmaps and closes the file; a lock still held goes with it.
    ~SharedLock();
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

    // Take the lock exclusive, waiting as long as another process (or
    // another object) holds it, exclusive or shared. Returns:
    //   0           the lock is held;
    //   EBADMSG     damaged() (below): the file was found cut while it was
    //               mapped, or, in a child made by fork(), its path no longer
    //               names the file or cannot be opened: not held;
    //   ENOLCK, or another errno value of flock: not held.
    // A signal that interrupts the wait does not end it. In the usual case
    // this costs the flock call alone. [flock; open after a fork]
    int lock();

    // Take the lock shared, as lock() does: any number of shared holders at
    // once, excluded by an exclusive one. The same results as lock(); a
    // lock of open_shared_reader() is never damaged by a cut, having no
    // mapping. [flock; open after a fork]
    int lock_shared();

    // As lock() and lock_shared(), without waiting: EWOULDBLOCK when another
    // holds the lock so that it cannot be taken now.
    int try_lock();
    int try_lock_shared();

    // Release the lock taken by any of the above (nothing when not held).
    void unlock();

    // True while this object holds the lock (either kind).
    bool held() const { return held_; }

    // The bytes of state; NULL for a lock of open_shared_reader(). Read and
    // changed while the lock is held exclusive; a word of it may be read at
    // any time with an atomic load, when what its users store there is made
    // for that (a counter that they change only under the lock, say).
    unsigned char *state();

    // True once this object no longer shares the lock with the file's other
    // users: the file was found cut while it was mapped (the state is then
    // this process's own zeroed copy), or the file could not be opened again
    // by its path after a fork(). Drop the object and open the file again.
    bool damaged() const;

private:
    SharedLock() = default;
    // Take the flock with operation (LOCK_EX or LOCK_SH, maybe LOCK_NB).
    int take(int operation);
    // Open the file again by path_ for a descriptor of this process's own,
    // after a fork(); false (and lost_ set) when path_ no longer names it.
    bool reopen();
    // Put the new object on the list of live locks; take it off.
    void enlist();
    void unlist();
    // Register the handlers of fork() once. Returns 0 or an errno value.
    static int watch_forks();
    // In a child made by fork(): close every lock's inherited descriptor.
    static void forget_inherited();

    int fd_ = -1;  // the lock's descriptor; -1 in a child made by fork() until reopened
    unsigned char *file_ = nullptr;  // the mapped file; NULL for a reader
    size_t file_size_ = 0;
    int guard_ = -1;  // the mapping's slot in mapping_guard.h
    bool held_ = false;
    bool writer_ = true;  // opened by open(), not open_shared_reader()
    bool lost_ = false;   // the path no longer names the file opened
    std::string path_;
    dev_t dev_ = 0;  // the file opened
    ino_t ino_ = 0;
    bool listed_ = false;  // on the list of live locks, between these two
    SharedLock *next_ = nullptr;
    SharedLock *prev_ = nullptr;
    static SharedLock *live_;
};

}  // namespace os
}  // namespace compat

#endif
