// File descriptors and whole reads and writes.
#include "os/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/fault.h"
#include "os/file_size_signal.h"

namespace compat {
namespace os {

namespace {

// True, with errno set, when the fault plan fails this call of kind call.
bool fails(Call call)
{
    int error = 0;
    if (!injected_fault(call, error))
        return false;
    errno = error;
    return true;
}

// With a time plan set: tell it that this process has just changed the
// file open at fd. errno is kept, for a failed write's caller.
void note_change(int fd)
{
    struct stat st;
    int err = errno;
    if (TimePlan *plan = time_plan(); plan && fstat(fd, &st) == 0)
        plan->changed(st.st_dev, st.st_ino);
    errno = err;
}

// As note_change, for the file at path.
void note_change_at(const std::string &path)
{
    struct stat st;
    if (TimePlan *plan = time_plan(); plan && stat(path.c_str(), &st) == 0)
        plan->changed(st.st_dev, st.st_ino);
}

// With a time plan set: give st the times it plays for the file.
bool played_times(bool found, struct stat &st)
{
    if (TimePlan *plan = time_plan(); found && plan)
        plan->file_times(st.st_dev, st.st_ino, st.st_mtim, st.st_ctim);
    return found;
}

// For a call that failed: a failure past the file size limit takes back
// the signal that it may have left pending (file_size_signal.h).
void note_failure()
{
    if (errno == EFBIG) {
        int err = errno;
        note_file_size_error();
        errno = err;
    }
}

// Append size bytes at data to the end of fd, wherever that is now
// (RWF_APPEND). Returns the bytes written, or -1 with errno set; EOPNOTSUPP
// where the system cannot append so.
ssize_t append_once(int fd, const void *data, size_t size)
{
#ifdef RWF_APPEND
    // Found out once: a system that cannot is not asked again.
    static bool unsupported = false;
    if (unsupported) {
        errno = EOPNOTSUPP;
        return -1;
    }
    struct iovec part = {const_cast<void *>(data), size};
    ssize_t done;
    while ((done = pwritev2(fd, &part, 1, -1, RWF_APPEND)) < 0 && errno == EINTR) {
    }
    if (done < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        unsupported = true;
        errno = EOPNOTSUPP;
    }
    return done;
#else
    (void)fd;
    (void)data;
    (void)size;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

}  // namespace

void Fd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        close(fd_);
    fd_ = fd;
}

int open_file(const std::string &path, int flags, mode_t mode)
{
    return open_file_at(AT_FDCWD, path, flags, mode);
}

int open_file_at(int dir, const std::string &name, int flags, mode_t mode)
{
    if (fails(Call::open))
        return -1;
    int fd;
    while ((fd = openat(dir, name.c_str(), flags | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
    }
    return fd;
}

bool set_close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && ((flags & FD_CLOEXEC) || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

int close_on_exec_on_files(const FileKey *files, size_t count)
{
    // Not through open_file: the listing is no file of a store's, and a
    // fault plan's count of opens stays the stores' own.
    int listed;
    while ((listed = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (listed < 0)
        return errno;
    Fd listing(listed);
    alignas(struct dirent64) char entries[4096];
    for (;;) {
        ssize_t got = getdents64(listed, entries, sizeof entries);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        for (ssize_t at = 0; at < got;) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            at += entry->d_reclen;
            char *end = nullptr;
            long number = strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || number < 0 || number > INT_MAX || number == listed)
                continue;
            int fd = static_cast<int>(number);
            int flags = fcntl(fd, F_GETFD);
            if (flags < 0 && errno == EBADF)
                continue;
            if (flags < 0)
                return errno;
            if (flags & FD_CLOEXEC)
                continue;
            struct stat st;
            if (fstat(fd, &st) != 0) {
                if (errno == EBADF)
                    continue;
                return errno;
            }
            bool wanted = false;
            for (size_t i = 0; i < count && !wanted; ++i)
                wanted = st.st_dev == files[i].device && st.st_ino == files[i].inode;
            if (wanted && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 && errno != EBADF)
                return errno;
        }
    }
}

ssize_t read_at(int fd, void *buffer, size_t size, off_t offset)
{
    if (fails(Call::read))
        return -1;
    ssize_t got;
    while ((got = pread(fd, buffer, size, offset)) < 0 && errno == EINTR) {
    }
    return got;
}

bool file_holds(int fd, std::string_view bytes, bool &same)
{
    // Read in parts through one buffer, kept: the last part asks for one
    // byte more than bytes have, to find a file that is longer.
    static thread_local std::unique_ptr<char[]> buffer;
    const size_t part = 256 * 1024;
    if (!buffer)
        buffer.reset(new char[part]);
    same = false;
    for (size_t at = 0;;) {
        size_t left = bytes.size() - at, want = left < part ? left + 1 : part;
        ssize_t got = read_at(fd, buffer.get(), want, static_cast<off_t>(at));
        if (got < 0)
            return false;
        size_t have = static_cast<size_t>(got);
        if (have > left || memcmp(buffer.get(), bytes.data() + at, have) != 0)
            return true;
        if (have == left) {
            same = true;
            return true;
        }
        if (have == 0)
            return true;  // shorter
        at += have;
    }
}

bool read_all(int fd, off_t size_hint, std::string &bytes)
{
    bytes.resize(static_cast<size_t>(size_hint > 0 ? size_hint : 0) + 1);
    size_t have = 0;
    for (;;) {
        if (have == bytes.size())
            bytes.resize(bytes.size() * 2);
        ssize_t got = read_at(fd, &bytes[have], bytes.size() - have, static_cast<off_t>(have));
        if (got < 0)
            return false;
        if (got == 0)
            break;
        have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return true;
}

namespace {

// Write all size bytes of data through write_once(at, bytes), which writes
// some of bytes from at (retrying EINTR itself) and returns how many, or -1
// with errno set; with the fault plan's faults, torn writes and kills. True
// when all were written; false with errno set (ENOSPC where the system
// wrote nothing).
template <typename WriteOnce>
bool write_whole(const void *data, size_t size, WriteOnce write_once)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        int error = 0;
        bool tear = false;
        if (injected_fault(Call::pwrite, error, tear)) {
            errno = error;
            return false;
        }
        if (tear) {
            // Half of the write reaches the file; then a crash, or an error.
            (void)write_once(at, size / 2);
            if (error == 0)
                kill_now();
            errno = error;
            return false;
        }
        ssize_t done = write_once(at, size);
        if (done < 0) {
            note_failure();
            return false;
        }
        if (done == 0) {
            errno = ENOSPC;
            return false;
        }
        at += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

bool write_all_at(int fd, const void *data, size_t size, off_t offset)
{
    bool written = write_whole(data, size, [&](const char *at, size_t bytes) {
        ssize_t done;
        while ((done = pwrite(fd, at, bytes, offset)) < 0 && errno == EINTR) {
        }
        if (done > 0)
            offset += done;
        return done;
    });
    note_change(fd);
    return written;
}

bool append_all(int fd, const void *data, size_t size)
{
    bool written = write_whole(data, size, [&](const char *at, size_t bytes) { return append_once(fd, at, bytes); });
    note_change(fd);
    return written;
}

bool sync_fd(int fd)
{
    if (fails(Call::fsync))
        return false;
    int rc;
    while ((rc = fsync(fd)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

int sync_folder(const std::string &path)
{
    Fd dir(open_file(path, O_RDONLY | O_DIRECTORY));
    if (!dir.valid())
        return errno;
    return sync_fd(dir.get()) ? 0 : errno;
}

bool rename_path(const std::string &from, const std::string &to)
{
    if (fails(Call::rename))
        return false;
    if (rename(from.c_str(), to.c_str()) != 0)
        return false;
    note_change_at(to);
    return true;
}

bool link_fd(int fd, const std::string &path)
{
    if (fails(Call::link))
        return false;
    // Without the privilege that AT_EMPTY_PATH asks for, through the
    // descriptor's name in /proc, which any process may link.
    bool linked = linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
    if (!linked && errno != ENOENT && errno != EPERM)
        return false;
    if (!linked) {
        std::string own = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return false;
    }
    note_change(fd);
    return true;
}

void *map_shared(size_t size, int prot, int fd, off_t offset)
{
    if (fails(Call::mmap))
        return nullptr;
    void *address = mmap(nullptr, size, prot, MAP_SHARED, fd, offset);
    return address == MAP_FAILED ? nullptr : address;
}

void unmap(void *address, size_t size)
{
    if (address)
        munmap(address, size);
}

bool truncate_fd(int fd, off_t size)
{
    if (fails(Call::ftruncate))
        return false;
    int rc;
    while ((rc = ftruncate(fd, size)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        note_failure();
        return false;
    }
    note_change(fd);
    return true;
}

int reserve_space(int fd, off_t offset, off_t length, bool keep_size)
{
    if (fails(Call::fallocate))
        return errno;
#ifdef __linux__
    int rc;
    while ((rc = fallocate(fd, keep_size ? FALLOC_FL_KEEP_SIZE : 0, offset, length)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        if (!keep_size)
            note_change(fd);
        return 0;
    }
    note_failure();
    if (errno != EOPNOTSUPP || keep_size)
        return errno;
#else
    if (keep_size)
        return EOPNOTSUPP;
#endif
    // posix_fallocate writes blocks itself where the file system cannot
    // allocate them; it returns its error rather than setting errno.
    int err;
    while ((err = posix_fallocate(fd, offset, length)) == EINTR) {
    }
    if (err == EFBIG)
        note_file_size_error();
    if (err == 0)
        note_change(fd);
    return err;
}

bool flock_fd(int fd, int operation)
{
    if ((operation & LOCK_UN) == 0 && fails(Call::flock))
        return false;
    while (flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

FileLock::~FileLock()
{
    if (held_)
        flock_fd(fd_, LOCK_UN);
}

bool FileLock::lock(int operation)
{
    held_ = flock_fd(fd_, operation);
    return held_;
}

bool stat_path(const std::string &path, struct stat &st)
{
    return played_times(stat(path.c_str(), &st) == 0, st);
}

bool lstat_path(const std::string &path, struct stat &st)
{
    return played_times(lstat(path.c_str(), &st) == 0, st);
}

bool stat_fd(int fd, struct stat &st)
{
    return played_times(fstat(fd, &st) == 0, st);
}

namespace {

// statx(2) of path in dir with flags, as statx_fd says.
bool statx_at(int dir, const char *path, int flags, unsigned int mask, struct statx &sx)
{
    if (statx(dir, path, flags | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0)
        return false;
    if ((sx.stx_mask & mask) != mask) {
        errno = ENOTSUP;
        return false;
    }
    if (TimePlan *plan = time_plan(); plan && (mask & (STATX_MTIME | STATX_CTIME))) {
        struct timespec mtime = {sx.stx_mtime.tv_sec, static_cast<long>(sx.stx_mtime.tv_nsec)};
        struct timespec ctime = {sx.stx_ctime.tv_sec, static_cast<long>(sx.stx_ctime.tv_nsec)};
        plan->file_times(makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino), mtime, ctime);
        sx.stx_mtime = {mtime.tv_sec, static_cast<__u32>(mtime.tv_nsec), 0};
        sx.stx_ctime = {ctime.tv_sec, static_cast<__u32>(ctime.tv_nsec), 0};
    }
    return true;
}

}  // namespace

bool statx_fd(int fd, unsigned int mask, struct statx &sx)
{
    return statx_at(fd, "", AT_EMPTY_PATH, mask, sx);
}

bool statx_path(const std::string &path, unsigned int mask, struct statx &sx)
{
    return statx_at(AT_FDCWD, path.c_str(), 0, mask, sx);
}

bool can_access(const std::string &path, int mode)
{
    return access(path.c_str(), mode) == 0;
}

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool may_make_file_in(const std::string &path)
{
    struct stat st;
    if (!stat_path(path, st))
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

int make_folder(const std::string &path, mode_t mode)
{
    return mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int make_folders(const std::string &path, mode_t mode)
{
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        int err = part.empty() ? 0 : make_folder(part, mode);
        if (err != 0 && err != EEXIST)
            return err;
        if (at == std::string::npos)
            return 0;
    }
}

bool remove_file(const std::string &path)
{
    return unlink(path.c_str()) == 0;
}

bool remove_folder(const std::string &path)
{
    return rmdir(path.c_str()) == 0;
}

std::string parent_folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool current_folder(std::string &out)
{
    // Room for most paths at once; a deeper folder takes a larger buffer.
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        if (getcwd(&buffer[0], buffer.size())) {
            out.assign(buffer.c_str());
            return true;
        }
        if (errno != ERANGE)
            return false;
        buffer.resize(2 * buffer.size());
    }
}

bool real_path(const std::string &path, std::string &out)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) {
        out = resolved;
        return true;
    }
    if (errno != ENOENT)
        return false;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || !realpath(parent_folder(path).c_str(), resolved))
        return false;
    out = std::string(resolved) + path.substr(slash);
    return true;
}

}  // namespace os
}  // namespace compat
