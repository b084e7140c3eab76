// The lock and change-counter file of one profile file.
#include "profile/lock_file.h"

#include <fcntl.h>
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

// Where the parts of the lock file lie (see lock_file.h).
const size_t COUNTER_AT = 0;
const size_t KIND_AT = 8;
const size_t FIELDS_AT = 16;  // offset, length, hash, old bytes' length
const size_t FIELDS_SIZE = 32;
const size_t OLD_BYTES_AT = 64;

// The 8-byte word at at of the mapped file map, read and written whole.
uint64_t *word(unsigned char *map, size_t at)
{
    return reinterpret_cast<uint64_t *>(map + at);
}

// Store value as the 8 bytes at at of the lock file open at fd.
bool store_word(int fd, size_t at, uint64_t value)
{
    char raw[8];
    memcpy(raw, &value, sizeof raw);
    return os::write_all_at(fd, raw, sizeof raw, static_cast<off_t>(at));
}

// Read size bytes at at of the lock file open at fd into buffer. Returns
// false with errno set when they cannot be read, EIO when the file is
// shorter.
bool read_exactly(int fd, void *buffer, size_t size, size_t at)
{
    char *into = static_cast<char *>(buffer);
    while (size > 0) {
        ssize_t got = os::read_at(fd, into, size, static_cast<off_t>(at));
        if (got < 0)
            return false;
        if (got == 0) {
            errno = EIO;
            return false;
        }
        into += got;
        size -= static_cast<size_t>(got);
        at += static_cast<size_t>(got);
    }
    return true;
}

// Read the 8 bytes at at of the lock file open at fd into value (0 past its
// end). Returns false with errno set when they cannot be read.
bool load_word(int fd, size_t at, uint64_t &value)
{
    unsigned char raw[8];
    ssize_t got = os::read_at(fd, raw, sizeof raw, static_cast<off_t>(at));
    if (got < 0)
        return false;
    value = 0;
    if (got == static_cast<ssize_t>(sizeof raw))
        memcpy(&value, raw, sizeof raw);
    return true;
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
    // One that could not be given its size or mapped for a passing reason
    // (an I/O error, a full disk) is opened again, so that the next call
    // tries again; only a file this process may not write stays as it is.
    bool settled = map_ || grow_error_ == EACCES;
    if (fd_ >= 0 && !inherited_ && settled) {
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
    bool writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = os::open_file(path_, O_RDONLY);  // enough to read under the lock
    if (fd < 0)
        return false;
    fd_ = fd;
    struct stat st;
    if (!os::stat_fd(fd, st)) {
        int err = errno;
        close();
        errno = err;
        return false;
    }
    // A new file, or one of the old layout, gets its size with its space
    // set aside, zero-filled: counter 0 (or the one it holds), no pending
    // write. Processes that do this at once change nothing of each other's.
    if (writable && st.st_size < static_cast<off_t>(LOCK_FILE_SIZE)) {
        os::FileSizeSignalGuard guard(os::file_size_limit() != RLIM_INFINITY);
        grow_error_ = os::reserve_space(fd, 0, static_cast<off_t>(LOCK_FILE_SIZE), false);
        if (grow_error_ == 0)
            st.st_size = static_cast<off_t>(LOCK_FILE_SIZE);
    }
    if (!writable && st.st_size < static_cast<off_t>(LOCK_FILE_SIZE))
        grow_error_ = EACCES;
    // Read from memory, and written there by writers; should the file be
    // short or mapping fail, with pread and pwrite.
    if (st.st_size >= static_cast<off_t>(LOCK_FILE_SIZE)) {
        int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        map_ = static_cast<unsigned char *>(os::map_shared(LOCK_FILE_SIZE, prot, fd, 0));
        map_writable_ = map_ && writable;
    }
    return true;
}

bool ProfileLock::read_counter(uint64_t &value) const
{
    if (map_) {
        value = __atomic_load_n(word(map_, COUNTER_AT), __ATOMIC_ACQUIRE);
        return true;
    }
    return load_word(fd_, COUNTER_AT, value);
}

bool ProfileLock::write_counter(uint64_t value)
{
    return store_word(fd_, COUNTER_AT, value);
}

bool ProfileLock::has_pending() const
{
    uint64_t kind = PendingWrite::none;
    if (map_)
        return __atomic_load_n(word(map_, KIND_AT), __ATOMIC_ACQUIRE) != PendingWrite::none;
    return !load_word(fd_, KIND_AT, kind) || kind != PendingWrite::none;
}

bool ProfileLock::pending(PendingWrite &write) const
{
    write = PendingWrite();
    uint64_t fields[4];
    if (map_) {
        write.kind = __atomic_load_n(word(map_, KIND_AT), __ATOMIC_ACQUIRE);
        if (write.kind == PendingWrite::none)
            return true;
        memcpy(fields, map_ + FIELDS_AT, FIELDS_SIZE);
    } else {
        if (!load_word(fd_, KIND_AT, write.kind))
            return false;
        if (write.kind == PendingWrite::none)
            return true;
        if (!read_exactly(fd_, fields, FIELDS_SIZE, FIELDS_AT))
            return false;
    }
    write.offset = fields[0];
    write.length = fields[1];
    write.hash = fields[2];
    uint64_t old_length = fields[3];
    write.old_bytes.resize(old_length);
    spilled_ = old_length > OLD_BYTES_IN_PAGE;
    if (old_length == 0)
        return true;
    if (map_ && !spilled_) {
        memcpy(&write.old_bytes[0], map_ + OLD_BYTES_AT, old_length);
        return true;
    }
    return read_exactly(fd_, &write.old_bytes[0], old_length, spilled_ ? LOCK_FILE_SIZE : OLD_BYTES_AT);
}

bool ProfileLock::record(const PendingWrite &write)
{
    if (grow_error_ != 0) {
        errno = grow_error_;
        return false;
    }
    const uint64_t fields[4] = {write.offset, write.length, write.hash, write.old_bytes.size()};
    const std::string &old = write.old_bytes;
    // Old bytes too many for the page go after it, written with pwrite.
    bool spill = old.size() > OLD_BYTES_IN_PAGE;
    if (spill && !os::write_all_at(fd_, old.data(), old.size(), static_cast<off_t>(LOCK_FILE_SIZE)))
        return false;
    spilled_ = spill;
    if (map_writable_) {
        memcpy(map_ + FIELDS_AT, fields, FIELDS_SIZE);
        if (!old.empty() && !spill)
            memcpy(map_ + OLD_BYTES_AT, old.data(), old.size());
        __atomic_store_n(word(map_, KIND_AT), write.kind, __ATOMIC_RELEASE);
        return true;
    }
    return os::write_all_at(fd_, fields, FIELDS_SIZE, static_cast<off_t>(FIELDS_AT)) &&
           (old.empty() || spill || os::write_all_at(fd_, old.data(), old.size(), static_cast<off_t>(OLD_BYTES_AT))) &&
           store_word(fd_, KIND_AT, write.kind);
}

bool ProfileLock::clear_pending()
{
    bool cleared = map_writable_;
    if (map_writable_)
        __atomic_store_n(word(map_, KIND_AT), static_cast<uint64_t>(PendingWrite::none), __ATOMIC_RELEASE);
    else
        cleared = store_word(fd_, KIND_AT, PendingWrite::none);
    // Old bytes written after the page are no longer needed; should the
    // file not be cut back, they harm nothing.
    if (cleared && spilled_)
        (void)os::truncate_fd(fd_, static_cast<off_t>(LOCK_FILE_SIZE));
    spilled_ = false;
    return cleared;
}

void ProfileLock::close()
{
    os::unmap(map_, LOCK_FILE_SIZE);
    map_ = nullptr;
    map_writable_ = false;
    grow_error_ = 0;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    inherited_ = false;
}

}  // namespace profile
}  // namespace compat
