// The record of a write made in place in a profile file: made before the
// write, cleared after it, and played back by the next holder of the lock.
#include "profile/write_record.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "os/atomic_file.h"
#include "os/file_size_signal.h"
#include "os/io.h"
#include "os/shared_lock.h"
#include "profile/profile_cache.h"
#include "text/hash.h"

namespace compat {
namespace profile {

namespace {

// Where the parts of the record lie in the lock file's state (see lock_file.h).
const size_t KIND_AT = 8;
const size_t FIELDS_AT = 16;  // offset, length, hash, old bytes' length
const size_t FIELDS_SIZE = 32;
const size_t OLD_BYTES_AT = 64;

// More old bytes than a record can hold: a damaged one.
const uint64_t MOST_OLD_BYTES = uint64_t(1) << 32;

// The 4 KiB ".lock" layout: the record at the same places, old
// bytes at 64 when they fit in the page, else from 4096 on.
const size_t OLD_LAYOUT_SIZE = 4096;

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

// What undoes the part of a pending write that reached a file holding bytes.
enum class Undo {
    nothing,   // none of it reached the file, all of it did, or the file is not one it was made on
    cut,       // cut the file back to the append's offset
    put_back,  // put the old bytes back at the write's offset
};

Undo undo_for(const PendingWrite &write, std::string_view bytes)
{
    uint64_t size = bytes.size(), end = write.offset + write.length;
    switch (write.kind) {
    case PendingWrite::append:
        if (size <= write.offset || size > end)
            return Undo::nothing;
        if (size == end && fnv1a_64(bytes.substr(write.offset)) == write.hash)
            return Undo::nothing;
        return Undo::cut;
    case PendingWrite::overwrite: {
        if (size < end)
            return Undo::nothing;
        std::string_view there = bytes.substr(write.offset, write.length);
        return fnv1a_64(there) == write.hash || there == write.old_bytes ? Undo::nothing : Undo::put_back;
    }
    case PendingWrite::replace_tail: {
        if (size < write.offset)
            return Undo::nothing;
        std::string_view there = bytes.substr(write.offset);
        bool whole = size == end && fnv1a_64(there) == write.hash;
        return whole || there == write.old_bytes ? Undo::nothing : Undo::put_back;
    }
    default:
        return Undo::nothing;
    }
}

// Undo the part of write that reached the file at path (open at fd, -1:
// there is none; writable: fd is open for writing), whose bytes raw were
// just read, with identity: in raw and, when this process can, on disk
// (identity then follows).
Settled undo_write(const PendingWrite &write, const std::string &path, int fd, bool writable, std::string &raw,
             os::FileIdentity &identity)
{
    // No file: none of the write is there to undo.
    Undo how = fd < 0 ? Undo::nothing : undo_for(write, raw);
    if (how == Undo::nothing)
        return Settled::done;
    // The copy first: this process reads the file as it was before the
    // write, whatever can be done on disk.
    size_t old_end = write.offset + write.old_bytes.size();
    if (how == Undo::cut)
        raw.resize(write.offset);
    else if (write.kind == PendingWrite::replace_tail)
        raw.replace(write.offset, std::string::npos, write.old_bytes);
    else
        raw.replace(write.offset, write.length, write.old_bytes);
    os::Fd own;
    if (!writable) {
        own.reset(open_profile(path, true));
        fd = own.get();
    }
    if (fd < 0)
        return Settled::copy_only;
    off_t at = static_cast<off_t>(write.offset);
    bool undone = how == Undo::cut ? os::truncate_fd(fd, at)
                                   : os::write_all_at(fd, write.old_bytes.data(), write.old_bytes.size(), at) &&
                                         (write.kind != PendingWrite::replace_tail ||
                                          os::truncate_fd(fd, static_cast<off_t>(old_end)));
    struct stat st;
    if (!undone || !os::stat_fd(fd, st))
        return Settled::copy_only;
    identity = os::identity_of(st);
    return Settled::done;
}

}  // namespace

// ---- Making and clearing the record ----

// The record of a write in place of bytes at offset, made before it.
PendingWrite pending_write(PendingWrite::Kind kind, size_t offset, const std::string &bytes)
{
    PendingWrite write;
    write.kind = kind;
    write.offset = offset;
    write.length = bytes.size();
    write.hash = fnv1a_64(bytes);
    return write;
}

bool ProfileLock::has_pending() const
{
    return __atomic_load_n(state_word(KIND_AT), __ATOMIC_ACQUIRE) != PendingWrite::none;
}

bool ProfileLock::pending(PendingWrite &write) const
{
    write = PendingWrite();
    unsigned char *state = lock_->state();
    write.kind = __atomic_load_n(state_word(KIND_AT), __ATOMIC_ACQUIRE);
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
    __atomic_store_n(state_word(KIND_AT), write.kind, __ATOMIC_RELEASE);
    return true;
}

void ProfileLock::clear_pending()
{
    bool saved = __atomic_load_n(state_word(FIELDS_AT + 24), __ATOMIC_RELAXED) > OLD_BYTES_IN_STATE;
    __atomic_store_n(state_word(KIND_AT), static_cast<uint64_t>(PendingWrite::none), __ATOMIC_RELEASE);
    // Old bytes in the saved file are no longer needed; should it stay, it
    // harms nothing.
    if (saved)
        os::remove_file(saved_path_);
}

// Append bytes at the end (old_size, as the copy knows it) of the file
// open at fd, recorded in lock while under way. The bytes go to the end the
// file has at that moment: should another program have cut it meanwhile,
// they follow what it left, and no hole opens before them. Returns false
// with errno set, the file cut back to old_size, when it cannot.
bool append_recorded(ProfileLock &lock, int fd, const std::string &bytes, size_t old_size)
{
    if (!lock.record(pending_write(PendingWrite::append, old_size, bytes)))
        return false;
    bool written = os::append_all(fd, bytes.data(), bytes.size());
    if (!written && errno == EOPNOTSUPP)
        written = os::write_all_at(fd, bytes.data(), bytes.size(), static_cast<off_t>(old_size));
    if (written) {
        lock.clear_pending();
        return true;
    }
    // Cut off what part of it was written; should that fail, the record
    // stays, and the next holder of the lock cuts it off.
    int err = errno;
    if (os::truncate_fd(fd, static_cast<off_t>(old_size)))
        lock.clear_pending();
    else
        err = errno;
    errno = err;
    return false;
}

// Overwrite the bytes at splice in place in the file open at fd, whose
// bytes were old, recorded in lock while under way. Returns false with
// errno set, the old bytes put back, when it cannot.
bool overwrite_recorded(ProfileLock &lock, int fd, const RawSplice &splice, const std::string &old)
{
    PendingWrite write = pending_write(PendingWrite::overwrite, splice.offset, splice.bytes);
    write.old_bytes = old.substr(splice.offset, splice.length);
    if (!lock.record(write))
        return false;
    if (os::write_all_at(fd, splice.bytes.data(), splice.length, static_cast<off_t>(splice.offset))) {
        lock.clear_pending();
        return true;
    }
    // Put the old text back; should that fail, the record stays, and the
    // next holder of the lock puts it back.
    int err = errno;
    if (os::write_all_at(fd, write.old_bytes.data(), splice.length, static_cast<off_t>(splice.offset)))
        lock.clear_pending();
    else
        err = errno;
    errno = err;
    return false;
}

// Write bytes as the new file at path, recorded in lock while under way as
// an append to an empty file. Returns its descriptor, or -1 with errno set
// and no file left.
int create_recorded(ProfileLock &lock, const std::string &path, const std::string &bytes)
{
    if (!lock.record(pending_write(PendingWrite::append, 0, bytes)))
        return -1;
    int fd = os::create_file(path, bytes);
    int err = errno;
    lock.clear_pending();  // made, or removed by create_file
    errno = err;
    return fd;
}

bool rewrite_in_place_recorded(ProfileLock &lock, int fd, const std::string &old, const std::string &content)
{
    size_t from = os::common_start(old, content);
    PendingWrite write = pending_write(PendingWrite::replace_tail, from, content.substr(from));
    write.old_bytes = old.substr(from);
    if (!lock.record(write))
        return false;
    // Should it fail, the record stays: the next holder of the lock finds
    // the old bytes, or puts them back.
    if (!os::rewrite_in_place(fd, old, content))
        return false;
    lock.clear_pending();
    return true;
}

// ---- Playing it back ----

Settled settle(ProfileFile &file, int fd, bool writable, std::string &raw, os::FileIdentity &identity)
{
    PendingWrite write;
    if (!file.lock.pending(write))
        return Settled::unreadable;
    Settled settled = undo_write(write, file.path, fd, writable, raw, identity);
    if (settled == Settled::done) {
        file.lock.clear_pending();
        file.lock.end_change();
    }
    return settled;
}

// ---- The 4 KiB .lock layout ----

// Set write to the pending write that a lock file of that layout, open at
// fd and held with its flock, records. Returns false with errno set when it
// cannot be read.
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

void take_over_old_lock(ProfileFile &file)
{
    struct stat st;
    if (!os::lstat_path(file.old_lock, st) || !S_ISREG(st.st_mode))
        return;
    os::Fd old(os::open_file(file.old_lock, O_RDWR | O_NOFOLLOW));
    if (!old.valid())
        return;
    int rc = file.lock.lock();
    if (rc != 0)
        return;
    {
        os::FileLock flocked(old.get());
        PendingWrite write;
        if (flocked.lock(LOCK_EX) && os::stat_fd(old.get(), st) && st.st_nlink > 0 &&
            read_old_pending(old.get(), write)) {
            bool settled = write.kind == PendingWrite::none;
            if (!settled) {
                os::Fd data(open_profile(file.path, true));
                std::string raw;
                os::FileIdentity identity;
                if (data.valid() && os::stat_fd(data.get(), st) && os::read_all(data.get(), st.st_size, raw))
                    settled = undo_write(write, file.path, data.get(), true, raw, identity) == Settled::done;
                else
                    settled = !data.valid() && errno == ENOENT;
                file.loaded = false;
            }
            if (settled)
                os::remove_file(file.old_lock);
        }
    }
    file.lock.unlock();
}

}  // namespace profile
}  // namespace compat
