// A lock shared by processes through a small mapped file.
#include "os/shared_lock.h"

#include <fcntl.h>
#include <pthread.h>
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

namespace compat {
namespace os {

namespace {

const char MAGIC[16] = "inireg lock";
const uint32_t VERSION = 1;

}  // namespace

// The lock file, byte for byte. The sizes in the header tell a file made by
// a build with another mutex layout from one of this build's.
struct SharedLockFile {
    char magic[16];
    uint32_t version;
    uint32_t mutex_size;
    uint32_t state_size;
    uint32_t file_size;
    alignas(64) pthread_mutex_t mutex;
    alignas(64) unsigned char state[SHARED_LOCK_STATE_SIZE];
};

namespace {

const size_t FILE_SIZE = sizeof(SharedLockFile);

// True when the header at file is one this build makes.
bool header_matches(const SharedLockFile *file)
{
    return memcmp(file->magic, MAGIC, sizeof MAGIC) == 0 && file->version == VERSION &&
           file->mutex_size == sizeof(pthread_mutex_t) && file->state_size == SHARED_LOCK_STATE_SIZE &&
           file->file_size == FILE_SIZE;
}

// Set up a new lock file in the mapped, zeroed bytes at file. Returns 0 or
// an errno value.
int initialize(SharedLockFile *file)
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
    file->state_size = SHARED_LOCK_STATE_SIZE;
    file->file_size = FILE_SIZE;
    return 0;
}

// Give the new file open at fd its disk space and its content, mapped at
// mapped. Returns 0 or an errno value.
int fill_new_file(int fd, SharedLockFile *&mapped)
{
    int err;
    {
        // Space first: a write to a mapped page with no disk space behind
        // it would end the process.
        FileSizeSignalGuard guard;
        err = reserve_space(fd, 0, static_cast<off_t>(FILE_SIZE), false);
    }
    if (err != 0)
        return err;
    void *address = map_shared(FILE_SIZE, PROT_READ | PROT_WRITE, fd, 0);
    if (!address)
        return errno;
    mapped = static_cast<SharedLockFile *>(address);
    return initialize(mapped);
}

// Make a whole lock file at path, or find that another process has made
// one (EEXIST). On success fd and mapped are the new file's. Returns 0 or
// an errno value.
int make_file(const std::string &path, mode_t mode, Fd &fd, SharedLockFile *&mapped)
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
    int err = fill_new_file(fd.get(), mapped);
    if (err == 0 && !link_fd(fd.get(), path))
        err = errno;
    if (!temporary.empty())
        remove_file(temporary);
    if (err != 0) {
        unmap(mapped, FILE_SIZE);
        mapped = nullptr;
        fd.reset();
    }
    return err;
}

// Open and map the lock file at path. Returns 0 or an errno value.
int open_file_of(const std::string &path, Fd &fd, SharedLockFile *&mapped)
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
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(FILE_SIZE))
        return EBADMSG;
    void *address = map_shared(FILE_SIZE, PROT_READ | PROT_WRITE, fd.get(), 0);
    if (!address)
        return errno;
    mapped = static_cast<SharedLockFile *>(address);
    if (!header_matches(mapped)) {
        unmap(mapped, FILE_SIZE);
        mapped = nullptr;
        return EBADMSG;
    }
    return 0;
}

}  // namespace

int SharedLock::open(const std::string &path, bool create, mode_t mode, std::unique_ptr<SharedLock> &out)
{
    Fd fd;
    SharedLockFile *mapped = nullptr;
    int err = open_file_of(path, fd, mapped);
    // Another process may make the file between the two tries: it is then
    // opened as found.
    for (int tries = 0; err == ENOENT && create && tries < 3; ++tries) {
        err = make_file(path, mode, fd, mapped);
        if (err == EEXIST)
            err = open_file_of(path, fd, mapped);
    }
    if (err != 0)
        return err;
    SharedLock *lock = new (std::nothrow) SharedLock;
    if (!lock) {
        unmap(mapped, FILE_SIZE);
        return ENOMEM;
    }
    lock->fd_ = fd.release();
    lock->file_ = mapped;
    out.reset(lock);
    return 0;
}

SharedLock::~SharedLock()
{
    unmap(file_, FILE_SIZE);
    Fd closed(fd_);
}

bool SharedLock::whole() const
{
    struct stat st;
    return stat_fd(fd_, st) && st.st_size == static_cast<off_t>(FILE_SIZE);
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
    return file_->state;
}

}  // namespace os
}  // namespace compat
