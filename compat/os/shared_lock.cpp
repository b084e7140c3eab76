// A lock shared by processes through a small file: a flock of it, and
// state mapped beside it.
#include "os/shared_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "os/file_size_signal.h"
#include "os/io.h"
#include "os/mapping_guard.h"

namespace compat {
namespace os {

namespace {

const char MAGIC[16] = "inireg lock";
const uint32_t VERSION = 1;

// Where the unused area and the state lie in the file.
const size_t UNUSED_AT = 64;
const size_t STATE_AT = 128;

// The size that the header gives for the unused area's first part: every
// file of version 1 says sizeof(pthread_mutex_t) there.
const uint32_t UNUSED_SIZE = sizeof(pthread_mutex_t);
static_assert(UNUSED_SIZE <= STATE_AT - UNUSED_AT, "the unused area's first part fits in it");

// How often a file is opened again when the path names another file each
// time, before SharedLock::open gives up with EAGAIN.
const int OPEN_TRIES = 3;

// The lock file's header, and the unused area; the state follows at
// STATE_AT. The sizes in the header tell a file made for another state
// size, or by a build of another layout, from one of this build's.
struct SharedLockFile {
    char magic[16];
    uint32_t version;
    uint32_t unused_size;
    uint32_t state_size;
    uint32_t file_size;
    alignas(64) unsigned char unused[STATE_AT - UNUSED_AT];
};
static_assert(offsetof(SharedLockFile, unused) == UNUSED_AT, "the unused area lies where the layout says");
static_assert(sizeof(SharedLockFile) == STATE_AT, "the state follows the unused area");

// True when the header at file is one this build makes for file_size bytes.
bool header_matches(const SharedLockFile *file, size_t file_size)
{
    return memcmp(file->magic, MAGIC, sizeof MAGIC) == 0 && file->version == VERSION &&
           file->unused_size == UNUSED_SIZE && file->state_size == file_size - STATE_AT &&
           file->file_size == file_size;
}

// Write the header of a new lock file into the mapped, zeroed bytes at file.
void initialize(SharedLockFile *file, size_t file_size)
{
    memcpy(file->magic, MAGIC, sizeof MAGIC);
    file->version = VERSION;
    file->unused_size = UNUSED_SIZE;
    file->state_size = static_cast<uint32_t>(file_size - STATE_AT);
    file->file_size = static_cast<uint32_t>(file_size);
}

// Give the new file open at fd its disk space and its content, mapped at
// mapped. Returns 0 or an errno value.
int fill_new_file(int fd, size_t file_size, SharedLockFile *&mapped)
{
    int err;
    {
        // Space first: a write to a mapped page with no disk space behind
        // it would end the process.
        FileSizeSignalGuard guard;
        err = reserve_space(fd, 0, static_cast<off_t>(file_size), false);
    }
    if (err != 0)
        return err;
    void *address = map_shared(file_size, PROT_READ | PROT_WRITE, fd, 0);
    if (!address)
        return errno;
    mapped = static_cast<SharedLockFile *>(address);
    initialize(mapped, file_size);
    return 0;
}

// Make a whole lock file at path, or find that another process has made
// one (EEXIST). On success fd and mapped are the new file's. Returns 0 or
// an errno value.
int make_file(const std::string &path, size_t file_size, mode_t mode, Fd &fd, SharedLockFile *&mapped)
{
    mapped = nullptr;
    // Made without a name where the file system allows it, so that a
    // process killed half way leaves nothing behind.
    std::string temporary;
    fd.reset(open_file(parent_folder(path), O_TMPFILE | O_RDWR, mode));
    if (!fd.valid()) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
        temporary = path + ".new-" + std::to_string(getpid());
        // A file of that name is the remains of a dead process of the same
        // number (this one makes one at a time).
        remove_file(temporary);
        fd.reset(open_file(temporary, O_RDWR | O_CREAT | O_EXCL, mode));
        if (!fd.valid())
            return errno;
    }
    int err = fill_new_file(fd.get(), file_size, mapped);
    if (err == 0 && !link_fd(fd.get(), path))
        err = errno;
    if (!temporary.empty())
        remove_file(temporary);
    if (err != 0) {
        unmap(mapped, file_size);
        mapped = nullptr;
        fd.reset();
    }
    return err;
}

// Open the lock file at path with flags (O_RDWR or O_RDONLY) into fd, and
// set st to its status. Returns 0, EBADMSG for what is not a regular file of
// file_size bytes (a folder or a link there is no lock file either), or
// another errno value.
int open_regular(const std::string &path, int flags, size_t file_size, Fd &fd, struct stat &st)
{
    fd.reset(open_file(path, flags | O_NOFOLLOW));
    if (!fd.valid())
        return errno == EISDIR || errno == ELOOP ? EBADMSG : errno;
    if (!stat_fd(fd.get(), st))
        return errno;
    return S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(file_size) ? 0 : EBADMSG;
}

// Open and map the lock file at path. Returns 0 or an errno value.
int open_file_of(const std::string &path, size_t file_size, Fd &fd, SharedLockFile *&mapped)
{
    // The size is checked before the file is mapped: a page past its end
    // would fault when touched.
    struct stat st;
    if (int err = open_regular(path, O_RDWR, file_size, fd, st))
        return err;
    void *address = map_shared(file_size, PROT_READ | PROT_WRITE, fd.get(), 0);
    if (!address)
        return errno;
    mapped = static_cast<SharedLockFile *>(address);
    if (!header_matches(mapped, file_size)) {
        unmap(mapped, file_size);
        mapped = nullptr;
        return EBADMSG;
    }
    return 0;
}

// Replace the damaged file at path with a new one, one process at a time:
// under a flock of the folder, the file is looked at again and replaced
// only when it is still damaged. On success fd and mapped are the lock
// file's now at path. Returns 0 or an errno value.
int replace_damaged(const std::string &path, size_t file_size, mode_t mode, Fd &fd, SharedLockFile *&mapped)
{
    std::string folder = parent_folder(path);
    Fd dir(open_file(folder, O_RDONLY | O_DIRECTORY));
    if (!dir.valid())
        return errno;
    FileLock row(dir.get());
    if (!row.lock(LOCK_EX))
        return errno;
    int err = open_file_of(path, file_size, fd, mapped);
    if (err != EBADMSG)
        return err;
    struct stat st;
    if (!lstat_path(path, st))
        return errno;
    if (S_ISDIR(st.st_mode))
        return EBADMSG;  // somebody's folder: not the stand-in's to remove
    std::string temporary = path + ".new-" + std::to_string(getpid());
    remove_file(temporary);
    err = make_file(temporary, file_size, mode, fd, mapped);
    if (err == 0 && !rename_path(temporary, path))
        err = errno;
    if (err != 0) {
        remove_file(temporary);
        unmap(mapped, file_size);
        mapped = nullptr;
        fd.reset();
    }
    return err;
}

// Open the lock file at path, making or replacing it as flags say, and map
// it. On success fd is the descriptor mapped and st its status. Returns 0
// or an errno value.
int open_mapped(const std::string &path, unsigned flags, mode_t mode, size_t file_size, Fd &fd,
                SharedLockFile *&mapped, struct stat &st)
{
    int err = open_file_of(path, file_size, fd, mapped);
    // Another process may make the file between the two tries: it is then
    // opened as found.
    for (int tries = 0; err == ENOENT && (flags & SHARED_LOCK_CREATE) && tries < 3; ++tries) {
        err = make_file(path, file_size, mode, fd, mapped);
        if (err == EEXIST)
            err = open_file_of(path, file_size, fd, mapped);
    }
    if (err == EBADMSG && (flags & SHARED_LOCK_REPLACE_DAMAGED))
        err = replace_damaged(path, file_size, mode, fd, mapped);
    if (err == 0 && !stat_fd(fd.get(), st)) {
        err = errno;
        unmap(mapped, file_size);
        mapped = nullptr;
    }
    return err;
}

// Open path with flags for a descriptor of the file (dev, ino). Returns the
// descriptor, or -1 with errno set: ESTALE when path names another file.
int open_same_file(const std::string &path, int flags, dev_t dev, ino_t ino)
{
    Fd fd(open_file(path, flags | O_NOFOLLOW));
    struct stat st;
    if (!fd.valid() || !stat_fd(fd.get(), st))
        return -1;
    if (st.st_dev != dev || st.st_ino != ino) {
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

// Keeps the list of live locks (SharedLock::live_) to one thread at a time:
// held for a few stores by open() and the destructor, and across fork(), so
// that the child finds the list whole.
std::atomic_flag list_busy = ATOMIC_FLAG_INIT;

void take_list()
{
    while (list_busy.test_and_set(std::memory_order_acquire)) {
    }
}

void give_list()
{
    list_busy.clear(std::memory_order_release);
}

}  // namespace

SharedLock *SharedLock::live_ = nullptr;

int SharedLock::watch_forks()
{
    // Registered once for the process; a failure (ENOMEM) stays.
    static const int registered = pthread_atfork(take_list, give_list, forget_inherited);
    return registered;
}

// A child made by fork() shares its parent's open file descriptions: a
// flock taken through one by the child would be the parent's too, and the
// parent's would live on in the child after the parent's death. The
// child's copies are closed here, at once, so that a child that never
// takes a lock again keeps nothing of its parent's either; its next lock()
// opens the file anew. Only close(2) is called: in the child of a threaded
// program, only async-signal-safe calls may be made.
void SharedLock::forget_inherited()
{
    for (SharedLock *lock = live_; lock; lock = lock->next_) {
        Fd inherited(lock->fd_);
        lock->fd_ = -1;
        lock->held_ = false;
    }
    give_list();
}

void SharedLock::enlist()
{
    take_list();
    next_ = live_;
    if (live_)
        live_->prev_ = this;
    live_ = this;
    listed_ = true;
    give_list();
}

void SharedLock::unlist()
{
    take_list();
    if (prev_)
        prev_->next_ = next_;
    else
        live_ = next_;
    if (next_)
        next_->prev_ = prev_;
    give_list();
}

int SharedLock::open(const std::string &path, unsigned flags, mode_t mode, size_t state_size,
                     std::unique_ptr<SharedLock> &out)
{
    if (state_size < 8 || state_size > SHARED_LOCK_MAX_STATE_SIZE || state_size % 8 != 0)
        return EINVAL;
    if (int err = watch_forks())
        return err;
    const size_t file_size = STATE_AT + state_size;
    Fd fd, locked;
    SharedLockFile *mapped = nullptr;
    struct stat st;
    for (int tries = 0;; ++tries) {
        int err = open_mapped(path, flags, mode, file_size, fd, mapped, st);
        if (err != 0)
            return err;
        // The flock is taken on a descriptor of its own, which nothing maps:
        // a mapping keeps the open file description it was made from, and a
        // child made by fork() inherits the mapping, so that a flock taken
        // on that description would outlive its holder for as long as such
        // a child lives.
        locked.reset(open_same_file(path, O_RDWR, st.st_dev, st.st_ino));
        if (locked.valid())
            break;
        err = errno;
        unmap(mapped, file_size);
        mapped = nullptr;
        // Replaced or removed between the two opens: opened again, as found.
        if ((err != ESTALE && err != ENOENT) || tries + 1 == OPEN_TRIES)
            return err == ESTALE ? EAGAIN : err;
    }
    fd.reset();
    int guard = guard_mapping(mapped, file_size);
    SharedLock *lock = guard >= 0 ? new (std::nothrow) SharedLock : nullptr;
    if (!lock) {
        int err = guard >= 0 ? ENOMEM : errno;
        unguard_mapping(guard);
        unmap(mapped, file_size);
        return err;
    }
    try {
        lock->path_ = path;
    } catch (const std::bad_alloc &) {
        delete lock;
        unguard_mapping(guard);
        unmap(mapped, file_size);
        return ENOMEM;
    }
    lock->fd_ = locked.release();
    lock->file_ = reinterpret_cast<unsigned char *>(mapped);
    lock->file_size_ = file_size;
    lock->guard_ = guard;
    lock->dev_ = st.st_dev;
    lock->ino_ = st.st_ino;
    lock->enlist();
    out.reset(lock);
    return 0;
}

int SharedLock::open(const std::string &path, bool create, mode_t mode, std::unique_ptr<SharedLock> &out)
{
    return open(path, create ? SHARED_LOCK_CREATE : 0u, mode, SHARED_LOCK_STATE_SIZE, out);
}

int SharedLock::open_shared_reader(const std::string &path, size_t state_size, std::unique_ptr<SharedLock> &out)
{
    if (state_size < 8 || state_size > SHARED_LOCK_MAX_STATE_SIZE || state_size % 8 != 0)
        return EINVAL;
    if (int err = watch_forks())
        return err;
    const size_t file_size = STATE_AT + state_size;
    Fd fd;
    struct stat st;
    if (int err = open_regular(path, O_RDONLY, file_size, fd, st))
        return err;
    SharedLockFile header;
    ssize_t got = read_at(fd.get(), &header, sizeof header, 0);
    if (got < 0)
        return errno;
    if (got != static_cast<ssize_t>(sizeof header) || !header_matches(&header, file_size))
        return EBADMSG;
    std::unique_ptr<SharedLock> lock(new (std::nothrow) SharedLock);
    if (!lock)
        return ENOMEM;
    try {
        lock->path_ = path;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    lock->fd_ = fd.release();
    lock->writer_ = false;
    lock->dev_ = st.st_dev;
    lock->ino_ = st.st_ino;
    lock->enlist();
    out = std::move(lock);
    return 0;
}

int SharedLock::open_shared_reader(const std::string &path, std::unique_ptr<SharedLock> &out)
{
    return open_shared_reader(path, SHARED_LOCK_STATE_SIZE, out);
}

SharedLock::~SharedLock()
{
    if (listed_)
        unlist();
    unguard_mapping(guard_);
    unmap(file_, file_size_);
    Fd closed(fd_);
}

bool SharedLock::damaged() const
{
    return lost_ || mapping_cut(guard_);
}

bool SharedLock::reopen()
{
    if (lost_)
        return false;
    fd_ = open_same_file(path_, writer_ ? O_RDWR : O_RDONLY, dev_, ino_);
    lost_ = fd_ < 0;
    return !lost_;
}

int SharedLock::take(int operation)
{
    // In a child made by fork() (forget_inherited), before its first lock.
    if (__builtin_expect(fd_ < 0, 0) && !reopen())
        return EBADMSG;
    if (!flock_fd(fd_, operation))
        return errno;
    held_ = true;
    // A look at the header once the lock is held: should the file have been
    // cut short of it, the access faults and the guard marks the mapping cut.
    if (file_) {
        volatile const unsigned char *first = file_;
        (void)*first;
    }
    if (damaged()) {
        unlock();
        return EBADMSG;
    }
    return 0;
}

int SharedLock::lock()
{
    return take(LOCK_EX);
}

int SharedLock::lock_shared()
{
    return take(LOCK_SH);
}

int SharedLock::try_lock()
{
    return take(LOCK_EX | LOCK_NB);
}

int SharedLock::try_lock_shared()
{
    return take(LOCK_SH | LOCK_NB);
}

void SharedLock::unlock()
{
    if (!held_)
        return;
    held_ = false;
    if (!flock_fd(fd_, LOCK_UN)) {
        // Closing the descriptor lets go of the flock all the same: no other
        // descriptor and no mapping shares its open file description. The
        // next lock() opens the file again.
        Fd closed(fd_);
        fd_ = -1;
    }
}

unsigned char *SharedLock::state()
{
    return file_ ? file_ + STATE_AT : nullptr;
}

}  // namespace os
}  // namespace compat
