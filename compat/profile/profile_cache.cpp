// The profile files this process has used, kept in memory.
#include "profile/profile_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "os/path_case.h"
#include "os/prefix.h"
#include "text/hash.h"
#include "text/win_path.h"

namespace compat {
namespace profile {

namespace {

// Files kept, most recently used first.
const size_t CACHE_SIZE = 8;
std::vector<std::unique_ptr<ProfileFile>> cache;

// In a child process after fork: the lock descriptors are the parent's.
void mark_locks_inherited()
{
    for (const std::unique_ptr<ProfileFile> &file : cache)
        file->lock.mark_inherited();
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

// How settle left a pending write.
enum class Settled {
    done,        // none was pending, or it is settled on disk and its record cleared
    copy_only,   // raw is set right, but the file or the record cannot be here
    unreadable,  // the record cannot be read
};

// With a lock of lock held and raw just read from the file at path (open at
// fd, -1: there is none; writable: fd is open for writing) with identity:
// settle a write left pending, in raw and, when this process can, on disk
// (identity then follows).
Settled settle(ProfileLock &lock, const std::string &path, int fd, bool writable, std::string &raw,
               os::FileIdentity &identity)
{
    PendingWrite write;
    if (!lock.pending(write))
        return Settled::unreadable;
    if (write.kind == PendingWrite::none)
        return Settled::done;
    // No file: none of the write is there to undo.
    Undo undo = fd < 0 ? Undo::nothing : undo_for(write, raw);
    if (undo != Undo::nothing) {
        // The copy first: this process reads the file as it was before the
        // write, whatever can be done on disk.
        size_t old_end = write.offset + write.old_bytes.size();
        if (undo == Undo::cut)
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
        bool undone = undo == Undo::cut
                          ? os::truncate_fd(fd, at)
                          : os::write_all_at(fd, write.old_bytes.data(), write.old_bytes.size(), at) &&
                                (write.kind != PendingWrite::replace_tail ||
                                 os::truncate_fd(fd, static_cast<off_t>(old_end)));
        struct stat st;
        if (!undone || !os::stat_fd(fd, st))
            return Settled::copy_only;
        identity = os::identity_of(st);
    }
    return lock.clear_pending() ? Settled::done : Settled::copy_only;
}

}  // namespace

ProfileFile *profile_file(const char *name)
{
    static const bool fork_handled = pthread_atfork(nullptr, nullptr, mark_locks_inherited) == 0;
    if (!fork_handled)
        return nullptr;
    std::string prefix;
    if (os::ready_prefix(prefix) != 0)
        return nullptr;
    // The name used last time for the same file needs no resolving.
    if (!cache.empty() && cache.front()->name == name && cache.front()->prefix == prefix)
        return cache.front().get();
    std::string rel;
    if (!resolve_drive_c_path(name, rel))
        return nullptr;
    rel = os::match_existing_case(prefix + "/drive_c", rel);
    std::string path = prefix + "/drive_c/" + rel;
    for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i]->path == path) {
            std::rotate(cache.begin(), cache.begin() + static_cast<long>(i), cache.begin() + static_cast<long>(i) + 1);
            cache.front()->name = name;
            return cache.front().get();
        }
    }
    auto file = std::make_unique<ProfileFile>(prefix + "/ini-locks/" + lock_file_name(rel));
    file->name = name;
    file->prefix = prefix;
    file->path = path;
    if (cache.size() >= CACHE_SIZE)
        cache.pop_back();
    cache.insert(cache.begin(), std::move(file));
    return cache.front().get();
}

bool copy_is_current(const os::FileIdentity &cached, uint64_t cached_counter, const os::FileIdentity &now,
                     uint64_t counter)
{
    return cached_counter == counter && os::same_state(cached, now);
}

bool load(ProfileFile &file, int fd, Pending pending)
{
    file.loaded = false;
    if (file.data.get() != fd)
        file.data.reset();
    std::string raw;
    os::FileIdentity identity;
    if (fd >= 0) {
        struct stat st;
        if (!os::stat_fd(fd, st))
            return false;
        if (!S_ISREG(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!os::read_all(fd, st.st_size, raw))
            return false;
        // The identity from before the read: a change made meanwhile shows later.
        identity = os::identity_of(st);
    }
    if (pending != Pending::ignore && file.lock.has_pending()) {
        bool writer = pending == Pending::settle_as_writer;
        Settled settled = settle(file.lock, file.path, fd, writer, raw, identity);
        if (settled == Settled::unreadable || (writer && settled != Settled::done))
            return false;
    }
    if (!decode_file(std::move(raw), file.bytes, file.text)) {
        errno = EILSEQ;  // no code page to read it by
        return false;
    }
    ini_parse(file.bytes, file.index);
    file.identity = identity;
    return true;
}

int open_profile(const std::string &path, bool write)
{
    return os::open_file(path, (write ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK);
}

bool refresh_for_read(ProfileFile &file)
{
    bool reopened = false;
    bool have_lock = file.lock.open(false, &reopened);
    if (reopened)
        file.loaded = false;
    uint64_t counter = 0;
    os::FileIdentity now;
    if (have_lock && file.loaded && file.lock.read_counter(counter) && os::identity_now(file.path, now) &&
        copy_is_current(file.identity, file.counter, now, counter))
        return true;

    // Read it again, under the shared lock when there is one.
    reopened = false;
    have_lock = file.lock.open(true, &reopened);
    if (reopened)
        file.loaded = false;
    os::FileLock lock(file.lock.fd());
    if (have_lock && (!lock.lock(LOCK_SH) || !file.lock.read_counter(counter)))
        have_lock = false;
    os::Fd fd(open_profile(file.path, false));
    if (!fd.valid() && errno != ENOENT) {
        file.loaded = false;
        return false;
    }
    // A write that a writer killed in the middle left is undone before the
    // copy is used, on disk when this process may, else in the copy alone.
    if (!load(file, fd.get(), have_lock ? Pending::settle_as_reader : Pending::ignore))
        return false;
    // Without a lock file there is no counter: the copy is read again next time.
    file.counter = counter;
    file.loaded = have_lock;
    return true;
}

}  // namespace profile
}  // namespace compat
