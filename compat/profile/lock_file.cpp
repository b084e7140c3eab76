// The lock, change counter and pending-write record of one profile file.
#include "profile/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/file_size_signal.h"
#include "os/io.h"
#include "os/shared_lock.h"
#include "text/ascii.h"
#include "text/hash.h"

namespace compat {
namespace profile {

namespace {

// Where the parts of the state lie (see lock_file.h).
const size_t COUNTER_AT = 0;
const size_t KIND_AT = 8;
const size_t FIELDS_AT = 16;  // offset, length, hash, old bytes' length
const size_t FIELDS_SIZE = 32;
const size_t OLD_BYTES_AT = 64;

// More old bytes than a record can hold: a damaged one.
const uint64_t MOST_OLD_BYTES = uint64_t(1) << 32;

// The layout before: a 4 KiB file, the record at the same places, old
// bytes at 64 when they fit in the page, else from 4096 on.
const size_t OLD_LAYOUT_SIZE = 4096;

// The 8-byte word at at of the state.
uint64_t *word(unsigned char *state, size_t at)
{
    return reinterpret_cast<uint64_t *>(state + at);
}

// rel escaped for a folder entry, as lock_file_name says, with suffix.
std::string escaped_name(const std::string &rel, const char *suffix)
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
    return name + suffix;
}

// Read size bytes at at of the file open at fd into buffer. Returns false
// with errno set when they cannot be read, EIO when the file is shorter.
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

}  // namespace

std::string lock_file_name(const std::string &rel)
{
    return escaped_name(ascii_lower(rel), ".mutex");
}

std::string linked_lock_file_name(dev_t dev, ino_t ino)
{
    char name[64];
    snprintf(name, sizeof name, "LINKED-%llx-%llx.mutex", static_cast<unsigned long long>(dev),
             static_cast<unsigned long long>(ino));
    return name;
}

std::string saved_file_name(const std::string &lock_name)
{
    size_t dot = lock_name.rfind('.');
    return lock_name.substr(0, dot) + ".saved";
}

std::string old_lock_file_name(const std::string &rel)
{
    return escaped_name(rel, ".lock");
}

ProfileLock::ProfileLock(std::string path, std::string saved_path)
    : path_(std::move(path)), saved_path_(std::move(saved_path))
{
}

ProfileLock::~ProfileLock() = default;

void ProfileLock::retarget(std::string path, std::string saved_path)
{
    close();
    path_ = std::move(path);
    saved_path_ = std::move(saved_path);
}

int ProfileLock::open(bool create)
{
    close();
    unsigned flags = os::SHARED_LOCK_REPLACE_DAMAGED | (create ? os::SHARED_LOCK_CREATE : 0u);
    int err = os::SharedLock::open(path_, flags, 0600, LOCK_STATE_SIZE, lock_);
    if (err == ENOENT && create) {
        // The lock files' folder is the stand-in's own: made again when missing.
        int made = os::make_folder(os::parent_folder(path_), 0700);
        if (made != 0 && made != EEXIST)
            return made;
        err = os::SharedLock::open(path_, flags, 0600, LOCK_STATE_SIZE, lock_);
    }
    return err;
}

bool ProfileLock::damaged() const
{
    return lock_ && lock_->damaged();
}

void ProfileLock::close()
{
    lock_.reset();
}

uint64_t ProfileLock::counter() const
{
    if (!lock_)
        return 0;
    return __atomic_load_n(word(lock_->state(), COUNTER_AT), __ATOMIC_SEQ_CST);
}

int ProfileLock::lock()
{
    return lock_ ? lock_->lock() : EBADF;
}

void ProfileLock::unlock()
{
    if (lock_)
        lock_->unlock();
}

bool ProfileLock::held() const
{
    return lock_ && lock_->held();
}

void ProfileLock::begin_change()
{
    uint64_t *counter = word(lock_->state(), COUNTER_AT);
    uint64_t value = __atomic_load_n(counter, __ATOMIC_RELAXED);
    if (value % 2 == 0)
        __atomic_store_n(counter, value + 1, __ATOMIC_SEQ_CST);
}

void ProfileLock::end_change()
{
    uint64_t *counter = word(lock_->state(), COUNTER_AT);
    uint64_t value = __atomic_load_n(counter, __ATOMIC_RELAXED);
    if (value % 2 == 1)
        __atomic_store_n(counter, value + 1, __ATOMIC_SEQ_CST);
}

bool ProfileLock::has_pending() const
{
    return __atomic_load_n(word(lock_->state(), KIND_AT), __ATOMIC_ACQUIRE) != PendingWrite::none;
}

bool ProfileLock::pending(PendingWrite &write) const
{
    write = PendingWrite();
    unsigned char *state = lock_->state();
    write.kind = __atomic_load_n(word(state, KIND_AT), __ATOMIC_ACQUIRE);
    if (write.kind == PendingWrite::none)
        return true;
    uint64_t fields[4];
    memcpy(fields, state + FIELDS_AT, FIELDS_SIZE);
    write.offset = fields[0];
    write.length = fields[1];
    write.hash = fields[2];
    uint64_t old_length = fields[3];
    if (old_length > MOST_OLD_BYTES) {
        errno = EBADMSG;
        return false;
    }
    write.old_bytes.resize(old_length);
    if (old_length <= OLD_BYTES_IN_STATE) {
        if (old_length > 0)
            memcpy(&write.old_bytes[0], state + OLD_BYTES_AT, old_length);
        return true;
    }
    os::Fd saved(os::open_file(saved_path_, O_RDONLY | O_NOFOLLOW));
    return saved.valid() && read_exactly(saved.get(), &write.old_bytes[0], old_length, 0);
}

bool ProfileLock::record(const PendingWrite &write)
{
    const uint64_t fields[4] = {write.offset, write.length, write.hash, write.old_bytes.size()};
    const std::string &old = write.old_bytes;
    unsigned char *state = lock_->state();
    if (old.size() > OLD_BYTES_IN_STATE) {
        // Too many for the lock file: into the saved file, whole before
        // the record says so.
        os::FileSizeSignalGuard guard;
        os::Fd saved(os::open_file(saved_path_, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
        if (!saved.valid() || !os::write_all_at(saved.get(), old.data(), old.size(), 0))
            return false;
    } else if (!old.empty()) {
        memcpy(state + OLD_BYTES_AT, old.data(), old.size());
    }
    memcpy(state + FIELDS_AT, fields, FIELDS_SIZE);
    __atomic_store_n(word(state, KIND_AT), write.kind, __ATOMIC_RELEASE);
    return true;
}

void ProfileLock::clear_pending()
{
    unsigned char *state = lock_->state();
    bool saved = __atomic_load_n(word(state, FIELDS_AT + 24), __ATOMIC_RELAXED) > OLD_BYTES_IN_STATE;
    __atomic_store_n(word(state, KIND_AT), static_cast<uint64_t>(PendingWrite::none), __ATOMIC_RELEASE);
    // Old bytes in the saved file are no longer needed; should it stay, it
    // harms nothing.
    if (saved)
        os::remove_file(saved_path_);
}

bool read_old_pending(int fd, PendingWrite &write)
{
    write = PendingWrite();
    uint64_t head[6];  // counter, kind, offset, length, hash, old bytes' length
    ssize_t got = os::read_at(fd, head, sizeof head, 0);
    if (got < 0)
        return false;
    if (got < static_cast<ssize_t>(sizeof head) || head[1] == PendingWrite::none)
        return true;  // a file of the oldest layout (the counter alone), or nothing recorded
    write.kind = head[1];
    write.offset = head[2];
    write.length = head[3];
    write.hash = head[4];
    if (head[5] > MOST_OLD_BYTES) {
        errno = EBADMSG;
        return false;
    }
    write.old_bytes.resize(head[5]);
    if (write.old_bytes.empty())
        return true;
    size_t at = head[5] > OLD_LAYOUT_SIZE - OLD_BYTES_AT ? OLD_LAYOUT_SIZE : OLD_BYTES_AT;
    return read_exactly(fd, &write.old_bytes[0], write.old_bytes.size(), at);
}

}  // namespace profile
}  // namespace compat
