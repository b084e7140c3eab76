// The profile files this process has used, kept in memory.
#include "profile/profile_cache.h"

#include <fcntl.h>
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
#include "profile/write_record.h"

namespace compat {
namespace profile {

namespace {

// Files kept, most recently used first.
const size_t CACHE_SIZE = 8;
std::vector<std::unique_ptr<ProfileFile>> cache;

// The path of the lock file of the file at rel in prefix: named after its
// real path, so that every name that leads to one file takes its lock.
std::string lock_name_for(const std::string &prefix, const std::string &rel, bool through_link)
{
    if (!through_link)
        return lock_file_name(rel);
    std::string real, root;
    if (!os::real_path(prefix + "/drive_c/" + rel, real) || !os::real_path(prefix + "/drive_c", root))
        return lock_file_name(rel);
    if (real.compare(0, root.size() + 1, root + "/") == 0)
        return lock_file_name(real.substr(root.size() + 1));
    return lock_file_name(real);  // outside drive_c: the absolute path, which no path below it can be
}

// Set current to the process's current folder as a path below drive_c
// ("" for drive_c itself), the two compared by their real paths, so that
// links on the way to the prefix make no difference. Returns false when
// the current folder lies outside drive_c, or either cannot be found.
// [a getcwd, and a realpath of drive_c]
bool current_folder_on_drive_c(const std::string &drive_c, std::string &current)
{
    std::string folder, root;
    if (!os::current_folder(folder) || !os::real_path(drive_c, root))
        return false;
    if (folder == root) {
        current.clear();
        return true;
    }
    if (folder.compare(0, root.size() + 1, root + "/") != 0)
        return false;
    current = folder.substr(root.size() + 1);
    return true;
}

// Make file's copy an empty file's.
void forget_bytes(ProfileFile &file)
{
    file.loaded = false;
    file.data.reset();
    file.data_writable = false;
    file.bytes.clear();
    file.text = EncodedFile();
    ini_parse(file.bytes, file.index);
}

}  // namespace

ProfileFile::ProfileFile(std::string locks_folder, std::string name_of_lock, std::string old)
    : locks(std::move(locks_folder)), lock_name(std::move(name_of_lock)), old_lock(std::move(old)),
      lock(locks + "/" + lock_name, locks + "/" + saved_file_name(lock_name))
{
}

ProfileFile *profile_file(const char *name)
{
    const std::string *ready = nullptr;
    if (int rc = os::ready_prefix(ready)) {
        errno = rc;
        return nullptr;
    }
    // The name used last time for the same file needs no resolving, but
    // for one taken from the current folder, which may have changed since.
    bool from_current = needs_current_folder(name);
    // (Compared as views: the same test as std::string's, made inline.)
    if (!cache.empty() && std::string_view(cache.front()->name) == name && cache.front()->prefix == *ready &&
        !from_current)
        return cache.front().get();
    const std::string prefix = *ready;
    std::string drive_c = prefix + "/drive_c";
    std::string current;
    if (from_current && !current_folder_on_drive_c(drive_c, current)) {
        errno = ENOTDIR;  // no such folder on drive C: as for a folder missing on the way
        return nullptr;
    }
    std::string rel;
    if (!resolve_drive_c_path(name, current, rel)) {
        errno = ENOENT;
        return nullptr;
    }
    rel = os::match_existing_case(drive_c, rel);
    std::string path = drive_c + "/" + rel;
    for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i]->path == path) {
            std::rotate(cache.begin(), cache.begin() + static_cast<long>(i), cache.begin() + static_cast<long>(i) + 1);
            cache.front()->name = name;
            return cache.front().get();
        }
    }
    // First use of the file in this process: the folders on its way, and
    // the lock files', must be this user's alone.
    bool through_link = false;
    std::string locks = prefix + "/ini-locks";
    int locks_trusted = os::trusted_folder(locks);
    int way = 0;
    if (os::trusted_folder(drive_c) == EACCES || (locks_trusted != 0 && locks_trusted != ENOENT) ||
        (way = os::trusted_way(drive_c, rel, through_link)) != 0) {
        // A file on the way (ENOTDIR) makes the path one that leads nowhere.
        errno = way == ENOTDIR ? ENOENT : EACCES;
        return nullptr;
    }
    auto file = std::make_unique<ProfileFile>(locks, lock_name_for(prefix, rel, through_link),
                                              locks + "/" + old_lock_file_name(rel));
    file->name = name;
    file->prefix = prefix;
    file->rel = rel;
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

bool look(ProfileFile &file, Look &now)
{
    now.tick = os::coarse_time_now();
    // In the tick of this process's own write, times prove nothing, and
    // asking for them would cost the next write its coarse stamp (see above).
    bool known = file.data.valid() && os::same_time(now.tick, file.written_tick)
                     ? os::identity_without_times(file.path, now.id)
                     : os::identity_now(file.path, now.id);
    file.found = known && now.id.exists;
    return known;
}

bool is_current(ProfileFile &file, const Look &now, uint64_t counter)
{
    if (!file.loaded || counter % 2 != 0 || counter != file.counter)
        return false;
    if (file.proven)
        return copy_is_current(file.identity, file.counter, now.id, counter);
    // Racily clean, or written by this process since it was read: the same
    // file, of the same size, must hold the very bytes of the copy.
    if (!os::same_file(now.id, file.identity) || now.id.size != file.identity.size || !file.data.valid())
        return false;
    bool same = false;
    if (!os::file_holds(file.data.get(), raw_bytes(file), same) || !same)
        return false;
    file.identity = now.id;
    file.proven = os::times_prove(now.id, now.tick);
    return true;
}

void change_lock(ProfileFile &file, const os::FileIdentity &now)
{
    file.linked = now.exists && now.links > 1;
    file.linked_dev = now.dev;
    file.linked_ino = now.ino;
    std::string name = file.linked ? linked_lock_file_name(now.dev, now.ino) : file.lock_name;
    file.lock.retarget(file.locks + "/" + name, file.locks + "/" + saved_file_name(name));
    file.loaded = false;
}

int take_lock(ProfileFile &file)
{
    int rc = file.lock.lock();
    if (rc == EBADMSG && file.lock.damaged()) {
        file.lock.close();
        if (open_lock(file) == 0)
            rc = file.lock.lock();
    }
    return rc;
}

int open_lock(ProfileFile &file)
{
    if (file.lock.is_open() && !file.lock.damaged())
        return 0;
    file.loaded = false;
    int err = file.lock.open(true);
    if (err == 0 && !file.old_lock.empty()) {
        take_over_old_lock(file);
        file.old_lock.clear();
    }
    return err;
}

bool load(ProfileFile &file, int fd, Pending pending)
{
    file.loaded = false;
    if (file.data.get() != fd) {
        file.data.reset();
        file.data_writable = false;
    }
    std::string raw;
    os::FileIdentity identity;
    struct timespec tick = os::coarse_time_now();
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
    if (pending != Pending::ignore && (file.lock.has_pending() || file.lock.counter() % 2 != 0)) {
        bool writer = pending == Pending::settle_as_writer;
        Settled settled = settle(file, fd, writer, raw, identity);
        if (settled == Settled::unreadable || (writer && settled != Settled::done))
            return false;
    }
    if (!decode_file(std::move(raw), file.bytes, file.text)) {
        errno = EILSEQ;  // no code page to read it by
        return false;
    }
    ini_parse(file.bytes, file.index);
    file.identity = identity;
    // A change settled on disk above is this process's own, and later than
    // tick: its times prove nothing yet.
    file.proven = os::times_prove(identity, tick);
    return true;
}

int open_profile(const std::string &path, bool write)
{
    return os::open_file(path, (write ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK);
}

bool respell(ProfileFile &file)
{
    std::string rel = os::match_existing_case(file.prefix + "/drive_c", file.rel);
    if (rel == file.rel)
        return false;
    file.rel = rel;
    file.path = file.prefix + "/drive_c/" + rel;
    forget_bytes(file);
    return true;
}

bool refresh_for_read(ProfileFile &file)
{
    Look now;
    if (!look(file, now)) {
        file.loaded = false;
        return false;
    }
    if (!now.id.exists && respell(file) && !look(file, now))
        return false;
    if (!now.id.exists) {
        // No file: nothing to read, and nothing to keep.
        forget_bytes(file);
        return true;
    }
    if (!now.id.regular) {
        // A folder, say: no profile file, and no lock file made for it.
        forget_bytes(file);
        errno = EISDIR;
        return false;
    }
    fit_lock(file, now.id);
    if (open_lock(file) != 0) {
        // No lock file to be had: read the file, and keep the copy for
        // nothing, there being no counter to tell a change by.
        os::Fd fd(open_profile(file.path, false));
        if (!fd.valid()) {
            forget_bytes(file);
            return errno == ENOENT;
        }
        return load(file, fd.get());
    }
    uint64_t counter = file.lock.counter();
    if (!file.lock.damaged() && is_current(file, now, counter))
        return true;

    // Read again without the lock while no change is under way: the read
    // is whole when the counter is as it was before it.
    for (int tries = 0; tries < 2 && counter % 2 == 0 && !file.lock.damaged(); ++tries) {
        bool same = file.data.valid() && os::same_file(now.id, file.identity);
        bool writable = same && file.data_writable;
        os::Fd fd(same ? file.data.release() : open_profile(file.path, false));
        if (!fd.valid()) {
            forget_bytes(file);
            return errno == ENOENT;
        }
        bool loaded = load(file, fd.get());
        file.data = std::move(fd);
        file.data_writable = writable;
        if (!loaded)
            return false;
        uint64_t after = file.lock.counter();
        if (after == counter && !file.lock.damaged()) {
            file.counter = counter;
            file.loaded = true;
            return true;
        }
        counter = after;
        if (!look(file, now))
            return false;
    }

    // A change is under way, or was left half made: under the lock, once
    // the writer is done, or after setting right what it left (on disk when
    // this process may, else in the copy alone).
    int rc = take_lock(file);
    if (rc != 0) {
        errno = rc;
        file.loaded = false;
        return false;
    }
    Unlocker unlocker(file.lock);
    os::Fd fd(open_profile(file.path, false));
    if (!fd.valid()) {
        int err = errno;
        forget_bytes(file);
        if (err != ENOENT)
            return false;
        // No file: a write left pending on none has nothing to undo.
        if (!load(file, -1, Pending::settle_as_reader))
            return false;
        return true;
    }
    if (!load(file, fd.get(), Pending::settle_as_reader))
        return false;
    file.data = std::move(fd);
    file.data_writable = false;
    counter = file.lock.counter();
    file.counter = counter;
    // Set right in the copy alone, it is read again next time.
    file.loaded = counter % 2 == 0;
    return true;
}

}  // namespace profile
}  // namespace compat
