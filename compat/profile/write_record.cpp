// The record of a write made in place in a profile file: made before the
// write, cleared after it, and played back by the next holder of the lock.
#include "profile/write_record.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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
const size_t FIELDS_AT = 16;  // offset, length, hash, old bytes' length, device, inode, size before
const size_t FIELD_COUNT = 7;
const size_t LENGTH_AT = 24;
const size_t OLD_LENGTH_AT = 40;
const size_t CHECKSUM_AT = 72;
const size_t BYTES_AT = 128;

// The mark of this layout's records in the upper half of the kind's word
// ("rec2"): a kind without it is of the layout before, or damaged.
const uint64_t RECORD_MARK = uint64_t(0x72656332) << 32;
const uint64_t KIND_MASK = 0xffffffffu;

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

// True when a record's old and new bytes, of these lengths, fit in the
// state (else they are in the saved file).
bool in_state(uint64_t old_length, uint64_t length)
{
    return old_length <= RECORD_BYTES_IN_STATE && length <= RECORD_BYTES_IN_STATE - old_length;
}

// True when a record of kind at offset, of length new bytes and old_length
// old ones, in a file of size bytes before it, is one that the writes here
// make: within a file's reach, and an append at the file's end that keeps
// no old bytes, an overwrite of as many bytes as it writes inside the
// file, or a replaced tail whose old bytes run from offset to the end.
bool fits_its_kind(uint64_t kind, uint64_t offset, uint64_t length, uint64_t old_length, uint64_t size)
{
    const uint64_t most = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > most || length > most - offset || old_length > most || size > most)
        return false;
    switch (kind) {
    case PendingWrite::append:
        return old_length == 0 && size == offset;
    case PendingWrite::overwrite:
        return old_length == length && offset + length <= size;
    case PendingWrite::replace_tail:
        return offset <= size && old_length == size - offset;
    default:
        return false;
    }
}

// The record's checksum: fnv1a_64 of its words as stored, from the kind's
// on, then of its old bytes.
uint64_t checksum_of(const uint64_t (&words)[1 + FIELD_COUNT], std::string_view old)
{
    uint64_t hash = fnv1a_64(std::string_view(reinterpret_cast<const char *>(words), sizeof words));
    for (char c : old) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// What undoes the part of a pending write that reached a file holding bytes.
enum class Undo {
    nothing,   // none of it reached the file, all of it did, or the file is not as it left it
    cut,       // cut the file back to the append's offset
    put_back,  // put the old bytes back at the write's offset (and the size before)
};

// True when a file of size bytes is one that write's file can be while the
// write is made or undone: an append's from the size before to the end of
// its bytes; an overwrite's the size before; a replaced tail's from the size
// before to the new one when it grows, either of the two when it shrinks
// (the cut to the new size comes last).
bool size_it_can_leave(const PendingWrite &write, uint64_t size)
{
    uint64_t before = write.size, after = write.offset + write.length;
    switch (write.kind) {
    case PendingWrite::append:
        return size >= before && size <= after;
    case PendingWrite::overwrite:
        return size == before;
    case PendingWrite::replace_tail:
        return after >= before ? size >= before && size <= after : size == before || size == after;
    default:
        return false;
    }
}

// True when each byte of there, the file's bytes from write's offset on,
// is the old byte or the new one at its place.
bool old_or_new(const PendingWrite &write, std::string_view there)
{
    const std::string &old = write.old_bytes, &fresh = write.new_bytes;
    for (size_t at = 0; at < there.size(); ++at) {
        if (!(at < old.size() && there[at] == old[at]) && !(at < fresh.size() && there[at] == fresh[at]))
            return false;
    }
    return true;
}

// How to undo what of write reached the file whose identity is
// file and whose bytes are bytes: only on the file it was made on, in a
// state that the write can have left.
Undo undo_for(const PendingWrite &write, const os::FileIdentity &file, std::string_view bytes)
{
    bool known = write.kind == PendingWrite::append || write.kind == PendingWrite::overwrite ||
                 write.kind == PendingWrite::replace_tail;
    if (!known || !file.exists || static_cast<uint64_t>(file.dev) != write.dev ||
        static_cast<uint64_t>(file.ino) != write.ino || !size_it_can_leave(write, bytes.size()))
        return Undo::nothing;
    std::string_view there = bytes.substr(write.offset, std::max(write.old_bytes.size(), write.new_bytes.size()));
    uint64_t whole_size = write.kind == PendingWrite::overwrite ? write.size : write.offset + write.length;
    if ((bytes.size() == whole_size && there == write.new_bytes) ||
        (bytes.size() == write.size && there == write.old_bytes))
        return Undo::nothing;
    // A byte that is neither is another program's, written since.
    if (!old_or_new(write, there))
        return Undo::nothing;
    return write.kind == PendingWrite::append ? Undo::cut : Undo::put_back;
}

// Undo the part of write that reached the file at path (open at fd, -1:
// there is none; writable: fd is open for writing), whose bytes raw were
// just read, with identity: in raw and, when this process can, on disk
// (identity then follows).
Settled undo_write(const PendingWrite &write, const std::string &path, int fd, bool writable, std::string &raw,
                   os::FileIdentity &identity)
{
    // No file: none of the write is there to undo.
    Undo how = fd < 0 ? Undo::nothing : undo_for(write, identity, raw);
    if (how == Undo::nothing)
        return Settled::done;
    // The copy first: this process reads the file as it was before the
    // write, whatever can be done on disk.
    if (how == Undo::cut)
        raw.resize(write.offset);
    else if (write.kind == PendingWrite::replace_tail)
        raw.replace(write.offset, std::string::npos, write.old_bytes);
    else
        raw.replace(write.offset, write.length, write.old_bytes);
    os::Fd own;
    if (!writable) {
        // Opened again by its path, which must still lead to the file read.
        own.reset(open_profile(path, true));
        struct stat st;
        if (own.valid() && (!os::stat_fd(own.get(), st) || !os::same_file(os::identity_of(st), identity)))
            own.reset();
        fd = own.get();
    }
    if (fd < 0)
        return Settled::copy_only;
    off_t at = static_cast<off_t>(write.offset);
    bool undone = how == Undo::cut ? os::truncate_fd(fd, at)
                                   : os::write_all_at(fd, write.old_bytes.data(), write.old_bytes.size(), at) &&
                                         (write.kind != PendingWrite::replace_tail ||
                                          os::truncate_fd(fd, static_cast<off_t>(write.size)));
    struct stat st;
    if (!undone || !os::stat_fd(fd, st))
        return Settled::copy_only;
    identity = os::identity_of(st);
    return Settled::done;
}

}  // namespace

// ---- Making and clearing the record ----

namespace {

// pending_write without its new bytes, which the caller hands to
// ProfileLock::record beside it: an append records its line as it is.
PendingWrite pending_write_of(PendingWrite::Kind kind, size_t offset, std::string_view bytes,
                              const os::FileIdentity &file)
{
    PendingWrite write;
    write.kind = kind;
    write.offset = offset;
    write.length = bytes.size();
    write.hash = fnv1a_64(bytes);
    write.dev = static_cast<uint64_t>(file.dev);
    write.ino = static_cast<uint64_t>(file.ino);
    write.size = static_cast<uint64_t>(file.size);
    return write;
}

}  // namespace

PendingWrite pending_write(PendingWrite::Kind kind, size_t offset, const std::string &bytes,
                           const os::FileIdentity &file)
{
    PendingWrite write = pending_write_of(kind, offset, bytes, file);
    write.new_bytes = bytes;
    return write;
}

bool ProfileLock::has_pending() const
{
    return __atomic_load_n(state_word(KIND_AT), __ATOMIC_ACQUIRE) != PendingWrite::none;
}

bool ProfileLock::pending(PendingWrite &write) const
{
    write = PendingWrite();
    const unsigned char *state = lock_->state();
    uint64_t words[1 + FIELD_COUNT];
    words[0] = __atomic_load_n(state_word(KIND_AT), __ATOMIC_ACQUIRE);
    if (words[0] == PendingWrite::none)
        return true;
    // From here on, a record that does not hold together is unverifiable.
    write.kind = PendingWrite::unverifiable;
    memcpy(words + 1, state + FIELDS_AT, sizeof words - sizeof words[0]);
    uint64_t checksum;
    memcpy(&checksum, state + CHECKSUM_AT, sizeof checksum);
    uint64_t kind = words[0] & KIND_MASK, offset = words[1], length = words[2], hash = words[3],
             old_length = words[4];
    if ((words[0] & ~KIND_MASK) != RECORD_MARK || !fits_its_kind(kind, offset, length, old_length, words[7]))
        return true;
    // The bytes, bounded by the state's room or by the saved file's own
    // size, never by what the lengths say alone.
    std::string old, fresh;
    if (in_state(old_length, length)) {
        const char *bytes = reinterpret_cast<const char *>(state + BYTES_AT);
        old.assign(bytes, old_length);
        fresh.assign(bytes + old_length, length);
    } else {
        os::Fd saved(os::open_file(saved_path_, O_RDONLY | O_NOFOLLOW));
        if (!saved.valid())
            return errno == ENOENT || errno == ELOOP;  // none there, or a link: not the record's
        struct stat st;
        if (!os::stat_fd(saved.get(), st))
            return false;
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != old_length + length)
            return true;
        old.resize(old_length);
        fresh.resize(length);
        if ((old_length > 0 && !read_exactly(saved.get(), &old[0], old_length, 0)) ||
            (length > 0 && !read_exactly(saved.get(), &fresh[0], length, old_length)))
            return false;
    }
    if (checksum_of(words, old) != checksum || fnv1a_64(fresh) != hash)
        return true;
    write.kind = kind;
    write.offset = offset;
    write.length = length;
    write.hash = hash;
    write.dev = words[5];
    write.ino = words[6];
    write.size = words[7];
    write.old_bytes.swap(old);
    write.new_bytes.swap(fresh);
    return true;
}

bool ProfileLock::record(const PendingWrite &write)
{
    return record(write, write.new_bytes);
}

bool ProfileLock::record(const PendingWrite &write, std::string_view fresh)
{
    const std::string &old = write.old_bytes;
    if (fresh.size() != write.length || !fits_its_kind(write.kind, write.offset, write.length, old.size(), write.size)) {
        errno = EINVAL;
        return false;
    }
    const uint64_t words[1 + FIELD_COUNT] = {RECORD_MARK | write.kind, write.offset, write.length, write.hash,
                                             old.size(), write.dev, write.ino, write.size};
    const uint64_t checksum = checksum_of(words, old);
    unsigned char *state = lock_->state();
    if (in_state(old.size(), fresh.size())) {
        memcpy(state + BYTES_AT, old.data(), old.size());
        memcpy(state + BYTES_AT + old.size(), fresh.data(), fresh.size());
    } else {
        // Too many for the lock file: into the saved file, whole before
        // the record says so.
        os::FileSizeSignalGuard guard;
        os::Fd saved(os::open_file(saved_path_, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
        if (!saved.valid() || !os::write_all_at(saved.get(), old.data(), old.size(), 0) ||
            !os::write_all_at(saved.get(), fresh.data(), fresh.size(), static_cast<off_t>(old.size())))
            return false;
    }
    memcpy(state + FIELDS_AT, words + 1, sizeof words - sizeof words[0]);
    memcpy(state + CHECKSUM_AT, &checksum, sizeof checksum);
    __atomic_store_n(state_word(KIND_AT), words[0], __ATOMIC_RELEASE);
    return true;
}

void ProfileLock::clear_pending()
{
    // The lengths lie where both layouts keep them; a record of the layout
    // before kept more old bytes than the state's room in the saved file too.
    bool saved = !in_state(__atomic_load_n(state_word(OLD_LENGTH_AT), __ATOMIC_RELAXED),
                           __atomic_load_n(state_word(LENGTH_AT), __ATOMIC_RELAXED));
    __atomic_store_n(state_word(KIND_AT), static_cast<uint64_t>(PendingWrite::none), __ATOMIC_RELEASE);
    // Old bytes in the saved file are no longer needed; should it stay, it
    // harms nothing.
    if (saved)
        os::remove_file(saved_path_);
}

// Append bytes at the end of the file open at fd, recorded in lock while
// under way. The bytes go to the end the file has at that moment: should
// another program have cut or grown it since the copy was read, they follow
// what it left, no hole opens before them, and the record names that end.
// Returns false with errno set, the file cut back to that end, when it
// cannot.
bool append_recorded(ProfileLock &lock, int fd, const std::string &bytes)
{
    os::FileIdentity now;
    if (!os::identity_without_times(fd, now))
        return false;
    const size_t end = static_cast<size_t>(now.size);
    if (!lock.record(pending_write_of(PendingWrite::append, end, bytes, now), bytes))
        return false;
    bool written = os::append_all(fd, bytes.data(), bytes.size());
    if (!written && errno == EOPNOTSUPP)
        written = os::write_all_at(fd, bytes.data(), bytes.size(), static_cast<off_t>(end));
    if (written) {
        lock.clear_pending();
        return true;
    }
    // Cut off what part of it was written; should that fail, the record
    // stays, and the next holder of the lock cuts it off.
    int err = errno;
    if (os::truncate_fd(fd, static_cast<off_t>(end)))
        lock.clear_pending();
    else
        err = errno;
    errno = err;
    return false;
}

// Overwrite the bytes at splice in place in the file open at fd, whose
// bytes were old, recorded in lock while under way. Returns false with
// errno set, the old bytes put back, when it cannot; EAGAIN, nothing
// written, when the file no longer reaches past the splice.
bool overwrite_recorded(ProfileLock &lock, int fd, const RawSplice &splice, const std::string &old)
{
    os::FileIdentity now;
    if (!os::identity_without_times(fd, now))
        return false;
    if (static_cast<uint64_t>(now.size) < splice.offset + splice.length) {
        errno = EAGAIN;
        return false;
    }
    PendingWrite write = pending_write(PendingWrite::overwrite, splice.offset, splice.bytes, now);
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
// an append to the file just made, empty. Returns its descriptor, or -1
// with errno set and no file left.
int create_recorded(ProfileLock &lock, const std::string &path, const std::string &bytes)
{
    // The record is made up first: from the file's making on, nothing may
    // throw before it is written or removed.
    PendingWrite write = pending_write(PendingWrite::append, 0, bytes, os::FileIdentity());
    os::Fd made(os::open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666));
    if (!made.valid())
        return -1;
    os::FileIdentity now;
    bool recorded = false;
    if (os::identity_without_times(made.get(), now)) {
        write.offset = write.size = static_cast<uint64_t>(now.size);
        write.dev = static_cast<uint64_t>(now.dev);
        write.ino = static_cast<uint64_t>(now.ino);
        recorded = lock.record(write);
    }
    if (recorded && os::write_all_at(made.get(), bytes.data(), bytes.size(), 0)) {
        lock.clear_pending();
        return made.release();
    }
    // Removed, nothing of the write is left to undo; should that fail, the
    // record stays, and the next holder of the lock cuts the file back.
    int err = errno;
    made.reset();
    if (os::remove_file(path) && recorded)
        lock.clear_pending();
    errno = err;
    return -1;
}

bool rewrite_in_place_recorded(ProfileLock &lock, int fd, const std::string &old, const std::string &content)
{
    os::FileIdentity now;
    if (!os::identity_without_times(fd, now))
        return false;
    if (static_cast<uint64_t>(now.size) != old.size()) {
        errno = EAGAIN;
        return false;
    }
    size_t from = os::common_start(old, content);
    PendingWrite write = pending_write(PendingWrite::replace_tail, from, content.substr(from), now);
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
        // Its flock waits for a process of that layout still writing; what
        // it recorded is dropped (see write_record.h), the file left as it is.
        os::FileLock flocked(old.get());
        if (flocked.lock(LOCK_EX) && os::stat_fd(old.get(), st) && st.st_nlink > 0)
            os::remove_file(file.old_lock);
    }
    file.lock.unlock();
}

}  // namespace profile
}  // namespace compat
