// A lock shared by processes through a small mapped file.
#include "os/shared_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

// Where the mutex and the state lie in the file.
const size_t MUTEX_AT = 64;
const size_t STATE_AT = 128;
static_assert(sizeof(pthread_mutex_t) <= STATE_AT - MUTEX_AT, "the mutex fits in its place");

}  // namespace

// The lock file's header and mutex; the state follows at STATE_AT. The
// sizes in the header tell a file made by a build with another mutex
// layout, or for another state size, from one of this build's.
struct SharedLockFile {
    char magic[16];
    uint32_t version;
    uint32_t mutex_size;
    uint32_t state_size;
    uint32_t file_size;
    alignas(64) pthread_mutex_t mutex;
};
static_assert(offsetof(SharedLockFile, mutex) == MUTEX_AT, "the mutex lies where the layout says");

namespace {

// True when the header at file is one this build makes for file_size bytes.
bool header_matches(const SharedLockFile *file, size_t file_size)
{
    return memcmp(file->magic, MAGIC, sizeof MAGIC) == 0 && file->version == VERSION &&
           file->mutex_size == sizeof(pthread_mutex_t) && file->state_size == file_size - STATE_AT &&
           file->file_size == file_size;
}

// Set up a new lock file in the mapped, zeroed bytes at file. Returns 0 or
// an errno value.
int initialize(SharedLockFile *file, size_t file_size)
{
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutex_init(&file->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0)
        return rc;
    memcpy(file->magic, MAGIC, sizeof MAGIC);
    file->version = VERSION;
    file->mutex_size = sizeof(pthread_mutex_t);
    file->state_size = static_cast<uint32_t>(file_size - STATE_AT);
    file->file_size = static_cast<uint32_t>(file_size);
    return 0;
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
    return initialize(mapped, file_size);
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

// Open and map the lock file at path. Returns 0 or an errno value.
int open_file_of(const std::string &path, size_t file_size, Fd &fd, SharedLockFile *&mapped)
{
    fd.reset(open_file(path, O_RDWR | O_NOFOLLOW));
    // A folder or a link there is no lock file either.
    if (!fd.valid())
        return errno == EISDIR || errno == ELOOP ? EBADMSG : errno;
    struct stat st;
    if (!stat_fd(fd.get(), st))
        return errno;
    // The size is checked before the file is mapped: a page past its end
    // would fault when touched.
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(file_size))
        return EBADMSG;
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

}  // namespace

int SharedLock::open(const std::string &path, unsigned flags, mode_t mode, size_t state_size,
                     std::unique_ptr<SharedLock> &out)
{
    if (state_size < 8 || state_size > SHARED_LOCK_MAX_STATE_SIZE || state_size % 8 != 0)
        return EINVAL;
    const size_t file_size = STATE_AT + state_size;
    Fd fd;
    SharedLockFile *mapped = nullptr;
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
    if (err != 0)
        return err;
    int guard = guard_mapping(mapped, file_size);
    SharedLock *lock = guard >= 0 ? new (std::nothrow) SharedLock : nullptr;
    if (!lock) {
        err = guard >= 0 ? ENOMEM : errno;
        unguard_mapping(guard);
        unmap(mapped, file_size);
        return err;
    }
    lock->fd_ = fd.release();
    lock->file_ = mapped;
    lock->file_size_ = file_size;
    lock->guard_ = guard;
    out.reset(lock);
    return 0;
}

int SharedLock::open(const std::string &path, bool create, mode_t mode, std::unique_ptr<SharedLock> &out)
{
    return open(path, create ? SHARED_LOCK_CREATE : 0u, mode, SHARED_LOCK_STATE_SIZE, out);
}

SharedLock::~SharedLock()
{
    unguard_mapping(guard_);
    unmap(file_, file_size_);
    Fd closed(fd_);
}

bool SharedLock::whole() const
{
    struct stat st;
    return !damaged() && stat_fd(fd_, st) && st.st_size == static_cast<off_t>(file_size_);
}

bool SharedLock::damaged() const
{
    return mapping_cut(guard_);
}

int SharedLock::lock()
{
    int rc = pthread_mutex_trylock(&file_->mutex);
    while (rc == EBUSY) {
        if (!whole())
            return EBADMSG;
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += SHARED_LOCK_STEP_MS * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_nsec -= 1000000000;
            ++until.tv_sec;
        }
        rc = pthread_mutex_clocklock(&file_->mutex, CLOCK_MONOTONIC, &until);
        if (rc == ETIMEDOUT)
            rc = EBUSY;
    }
    if (damaged()) {
        // The file was cut: what was taken, if anything, is this process's
        // own copy of the mutex.
        if (rc == 0 || rc == EOWNERDEAD)
            pthread_mutex_unlock(&file_->mutex);
        return EBADMSG;
    }
    if (rc == EOWNERDEAD) {
        int consistent = pthread_mutex_consistent(&file_->mutex);
        if (consistent != 0) {
            pthread_mutex_unlock(&file_->mutex);
            return consistent;
        }
    } else if (rc != 0) {
        return rc;
    }
    held_ = true;
    return rc;
}

void SharedLock::unlock()
{
    if (!held_)
        return;
    held_ = false;
    pthread_mutex_unlock(&file_->mutex);
}

unsigned char *SharedLock::state()
{
    return reinterpret_cast<unsigned char *>(file_) + STATE_AT;
}

}  // namespace os
}  // namespace compat
