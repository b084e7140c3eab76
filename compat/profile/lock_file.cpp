// The lock and change-counter file of one profile file.
#include "profile/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/file_size_signal.h"
#include "os/io.h"
#include "text/hash.h"

namespace compat {
namespace profile {

namespace {

// Store value as the counter in the lock file open at fd.
bool store_counter(int fd, uint64_t value)
{
    char raw[8];
    memcpy(raw, &value, sizeof raw);
    return os::write_all_at(fd, raw, sizeof raw, 0);
}

// Give the new lock file at fd its counter, 0, unless another process has
// meanwhile. Returns false with errno set on failure.
bool start_counter(int fd)
{
    os::FileSizeSignalGuard guard(os::file_size_limit() != RLIM_INFINITY);
    os::FileLock lock(fd);
    struct stat st;
    if (!lock.lock(LOCK_EX) || !os::stat_fd(fd, st))
        return false;
    return st.st_size >= 8 || store_counter(fd, 0);
}

}  // namespace

std::string lock_file_name(const std::string &rel)
{
    std::string name;
    for (unsigned char c : rel) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        if (plain) {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    if (name.size() > 200)
        name = name.substr(0, 180) + "~" + fnv1a_64_hex(rel);
    return name + ".lock";
}

bool ProfileLock::open(bool check_removed, bool *opened_anew)
{
    if (fd_ >= 0 && !inherited_) {
        struct stat st;
        if (!check_removed || (os::stat_fd(fd_, st) && st.st_nlink > 0))
            return true;
    }
    close();
    if (opened_anew)
        *opened_anew = true;
    int fd = os::open_file(path_, O_RDWR | O_CREAT, 0600);
    if (fd < 0 && errno == ENOENT) {
        int err = os::make_folder(os::parent_folder(path_), 0700);
        if (err != 0 && err != EEXIST) {
            errno = err;
            return false;
        }
        fd = os::open_file(path_, O_RDWR | O_CREAT, 0600);
    }
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = os::open_file(path_, O_RDONLY);  // enough to read under the lock
    if (fd < 0)
        return false;
    fd_ = fd;
    struct stat st;
    if (!os::stat_fd(fd, st) || (st.st_size < 8 && !start_counter(fd))) {
        int err = errno;
        close();
        errno = err;
        return false;
    }
    // The counter is read from memory; should mapping fail, with pread.
    counter_map_ = static_cast<const uint64_t *>(os::map_shared(sizeof(uint64_t), PROT_READ, fd, 0));
    return true;
}

bool ProfileLock::read_counter(uint64_t &value) const
{
    if (counter_map_) {
        value = __atomic_load_n(counter_map_, __ATOMIC_ACQUIRE);
        return true;
    }
    unsigned char raw[8];
    ssize_t got = os::read_at(fd_, raw, sizeof raw, 0);
    if (got < 0)
        return false;
    value = 0;
    if (got == static_cast<ssize_t>(sizeof raw))
        memcpy(&value, raw, sizeof raw);
    return true;
}

bool ProfileLock::write_counter(uint64_t value)
{
    return store_counter(fd_, value);
}

void ProfileLock::close()
{
    os::unmap(const_cast<uint64_t *>(counter_map_), sizeof *counter_map_);
    counter_map_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    inherited_ = false;
}

}  // namespace profile
}  // namespace compat
