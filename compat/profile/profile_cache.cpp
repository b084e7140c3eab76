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
    put_back,  // put the overwrite's old bytes back
};

Undo undo_for(const PendingWrite &write, std::string_view bytes)
{
    uint64_t size = bytes.size(), end = write.offset + write.length;
    if (write.kind == PendingWrite::append) {
        if (size <= write.offset || size > end)
            return Undo::nothing;
        if (size == end && fnv1a_64(bytes.substr(write.offset)) == write.hash)
            return Undo::nothing;
        return Undo::cut;
    }
    if (write.kind == PendingWrite::overwrite && size >= end) {
        std::string_view there = bytes.substr(write.offset, write.length);
        if (fnv1a_64(there) == write.hash || there == write.old_bytes)
            return Undo::nothing;
        return Undo::put_back;
    }
    return Undo::nothing;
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

bool load(ProfileFile &file, int fd)
{
    file.loaded = false;
    if (file.data.get() != fd)
        file.data.reset();
    if (fd < 0) {
        file.bytes.clear();
        ini_parse(file.bytes, file.index);
        file.identity = os::FileIdentity();
        return true;
    }
    struct stat st;
    if (!os::stat_fd(fd, st))
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    std::string bytes;
    if (!os::read_all(fd, st.st_size, bytes))
        return false;
    // The identity from before the read: a change made meanwhile shows later.
    file.bytes.swap(bytes);
    ini_parse(file.bytes, file.index);
    file.identity = os::identity_of(st);
    return true;
}

Settled settle_pending_write(ProfileFile &file, int fd, bool fd_writable)
{
    PendingWrite write;
    if (!file.lock.pending(write))
        return Settled::unreadable;
    if (write.kind == PendingWrite::none)
        return Settled::done;
    Undo undo = undo_for(write, file.bytes);
    if (undo != Undo::nothing) {
        // The copy first: this process reads the file as it was before the
        // write, whatever can be done on disk.
        if (undo == Undo::cut)
            file.bytes.resize(write.offset);
        else
            file.bytes.replace(write.offset, write.length, write.old_bytes);
        ini_parse(file.bytes, file.index);
        os::Fd own;
        if (!fd_writable) {
            own.reset(open_profile(file.path, true));
            fd = own.get();
        }
        if (fd < 0)
            return Settled::copy_only;
        off_t at = static_cast<off_t>(write.offset);
        bool undone = undo == Undo::cut ? os::truncate_fd(fd, at)
                                        : os::write_all_at(fd, write.old_bytes.data(), write.length, at);
        struct stat st;
        if (!undone || !os::stat_fd(fd, st))
            return Settled::copy_only;
        file.identity = os::identity_of(st);
    }
    return file.lock.clear_pending() ? Settled::done : Settled::copy_only;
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
    if (!load(file, fd.get()))
        return false;
    // A write that a writer killed in the middle left is undone before the
    // copy is used, on disk when this process may, else in the copy alone.
    if (have_lock && file.lock.has_pending() &&
        settle_pending_write(file, fd.get(), false) == Settled::unreadable)
        return false;
    // Without a lock file there is no counter: the copy is read again next time.
    file.counter = counter;
    file.loaded = have_lock;
    return true;
}

}  // namespace profile
}  // namespace compat
