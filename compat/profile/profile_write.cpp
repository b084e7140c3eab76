// Writing an entry into a profile file.
#include "profile/profile_write.h"

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "os/atomic_file.h"
#include "os/file_size_signal.h"
#include "profile/write_record.h"

namespace compat {
namespace profile {

namespace {

// True when path, as now finds it, is a profile file to write: a regular
// file, or none yet where one can be made as far as can be told before
// making it (its folder exists, and this process may make files in it).
// False with errno set otherwise.
bool names_a_file(const std::string &path, const os::FileIdentity &now)
{
    if (now.exists && !now.regular) {
        errno = EISDIR;
        return false;
    }
    return now.exists || os::may_make_file_in(os::parent_folder(path));
}

// What refresh_for_write did.
enum class Refreshed {
    done,        // the copy is the file's, under its lock
    failed,      // errno set
    other_lock,  // the file now at the path takes another lock (fit_lock)
};

// A profile file's text, bytes and index: a copy of a ProfileFile's.
struct Copy {
    std::string bytes;
    EncodedFile text;
    IniIndex index;

    const std::string &raw() const { return text.encoding == FileEncoding::bytes ? bytes : text.raw; }
};

// The copy of file that deleting (key NULL: the section, else the key)
// leaves, with no entry of that name for a read to find. Returns false
// when there is nothing to delete (or, errno set, no code page to write by).
bool plan_delete(const ProfileFile &file, const char *section, const char *key, Copy &out)
{
    IniSplice splice;
    bool changed = false;
    out.bytes = file.bytes;
    out.text = file.text;
    out.index = file.index;
    while (key ? ini_plan_delete_key(out.bytes, out.index, section, key, splice)
               : ini_plan_delete_section(out.bytes, out.index, section, splice)) {
        RawSplice raw;
        if (!raw_splice(out.text, splice.offset, splice.length, splice.bytes, raw)) {
            errno = EILSEQ;  // no code page to write by
            return false;
        }
        apply_raw_splice(out.text, splice.offset, splice.length, splice.bytes, raw);
        ini_apply(out.bytes, out.index, splice);
        changed = true;
    }
    return changed;
}

// Bring file's copy up to date for a write, with the lock held, through a
// descriptor kept for the writes to come; a change left half made by a
// writer killed in the middle is settled first. The file is looked at by
// its path: one that gained or lost names meanwhile, or was replaced by one
// with several, takes another lock (other_lock; nothing is read). Fails
// when the file cannot be read, is no regular file, cannot be made or such
// a change cannot be settled.
Refreshed refresh_for_write(ProfileFile &file)
{
    Look now;
    if (!look(file, now))
        return Refreshed::failed;
    // A file made meanwhile under another spelling is the one to write.
    if (!now.id.exists && respell(file) && !look(file, now))
        return Refreshed::failed;
    if (!lock_fits(file, now.id))
        return Refreshed::other_lock;
    if (!names_a_file(file.path, now.id))
        return Refreshed::failed;
    uint64_t counter = file.lock.counter();
    bool unsettled = counter % 2 != 0 || file.lock.has_pending();
    if (!unsettled && is_current(file, now, counter) &&
        (!now.id.exists || (file.data.valid() && file.data_writable)))
        return Refreshed::done;
    // Read it afresh; clear away what writers killed before left.
    int fd = open_profile(file.path, true);
    if (fd < 0 && (errno != ENOENT || !os::may_make_file_in(os::parent_folder(file.path))))
        return Refreshed::failed;
    std::string target;
    if (fd >= 0 && os::replacement_target(file.path, target))
        os::remove_dead_temporaries(target);
    bool loaded = load(file, fd, Pending::settle_as_writer);
    file.data.reset(fd);
    file.data_writable = fd >= 0;
    if (!loaded)
        return Refreshed::failed;
    file.counter = file.lock.counter();
    file.loaded = true;
    return Refreshed::done;
}

// Replace the file at path, open at fd and holding old, with content:
// through a temporary file and a rename, or in place (recorded in lock
// while under way, with the old bytes from the first changed one on) where
// the folder may not be written, the file is another user's, or it has
// more names than one (keep_names), which a rename would part. Returns the
// file's descriptor now, or -1 with errno set and the file as it was.
int rewrite(ProfileLock &lock, const std::string &path, int fd, const std::string &old, const std::string &content,
            bool keep_names)
{
    if (!keep_names) {
        int new_fd = os::replace_file(path, fd, content);
        if (new_fd >= 0 || (errno != EACCES && errno != EPERM))
            return new_fd;
    }
    return rewrite_in_place_recorded(lock, fd, old, content) ? fd : -1;
}

// The write itself, with file's lock held and its copy up to date: plan
// the change (a set's splice may come planned), make it on disk and in the
// copy. Returns false, with the file as it was, on failure.
bool write_locked(ProfileFile &file, const char *section, const char *key, const char *text, IniSplice *planned)
{
    // Plan: one splice for a set, the whole new copy for a delete; each on
    // the file's text and on its bytes.
    IniSplice splice;
    RawSplice raw;
    Copy deleted;
    bool rewrite_all;
    if (key && text) {
        if (planned)
            splice = std::move(*planned);
        else if (!ini_plan_set(file.bytes, file.index, section, key, text, splice))
            return true;  // the file holds that text already
        if (file.text.encoding == FileEncoding::bytes) {
            // The file is its text: the splice is the file's (its bytes
            // moved, not copied, and moved back once written).
            raw.offset = splice.offset;
            raw.length = splice.length;
            raw.bytes = std::move(splice.bytes);
        } else if (!raw_splice(file.text, splice.offset, splice.length, splice.bytes, raw)) {
            return false;
        }
        rewrite_all = false;
    } else {
        errno = 0;
        if (!plan_delete(file, section, key, deleted))
            return errno == 0;  // nothing of that name, or no code page to write by
        rewrite_all = true;
    }

    // Other processes read again once the counter moves; it is odd from
    // before the file is touched until it is whole again, so that none
    // takes a file half changed for one it knows.
    os::FileSizeSignalGuard guard;
    const std::string &old = raw_bytes(file);
    int fd = file.data.get();
    bool appending = !rewrite_all && fd >= 0 && raw.offset == old.size() && raw.length == 0;
    bool in_place = appending || (!rewrite_all && fd >= 0 && raw.bytes.size() == raw.length &&
                                  raw.length <= OLD_BYTES_IN_STATE);
    size_t size_after = old.size() + raw.bytes.size() - raw.length;
    file.loaded = false;
    file.lock.begin_change();
    bool written;
    if (!rewrite_all && fd < 0) {
        fd = create_recorded(file.lock, file.path, raw.bytes);
        written = fd >= 0;
        if (written) {
            file.data.reset(fd);
            file.data_writable = true;
        }
    } else if (appending) {
        written = append_recorded(file.lock, fd, raw.bytes);
    } else if (in_place) {
        written = overwrite_recorded(file.lock, fd, raw, old);
    } else {
        std::string changed;
        if (!rewrite_all) {
            changed = old;
            changed.replace(raw.offset, raw.length, raw.bytes);
        }
        int new_fd = rewrite(file.lock, file.path, fd, old, rewrite_all ? deleted.raw() : changed,
                             file.identity.links > 1);
        written = new_fd >= 0;
        if (written && new_fd != fd) {
            file.data.reset(new_fd);
            file.data_writable = true;
            fd = new_fd;
        }
    }
    // A write that failed left the file as it was, unless its record stays
    // for the next holder of the lock to undo.
    if (!written) {
        int err = errno;
        if (!file.lock.has_pending())
            file.lock.end_change();
        errno = err;
        return false;
    }
    file.lock.end_change();

    // The file is written: the call succeeds whatever happens to the copy.
    // A write in place leaves the identity known but for its times; any
    // other is looked at now. Either way the copy is this process's write,
    // and the next call finds the file holding it before it serves
    // (profile_cache.h): another program may have changed the file since.
    file.written_tick = os::coarse_time_now();
    file.proven = false;
    struct stat after;
    if (in_place) {
        file.identity.size = static_cast<off_t>(size_after);
        file.identity.times = false;
    } else if (os::stat_fd(fd, after)) {
        file.identity = os::identity_of(after);
    } else {
        return true;
    }
    try {
        if (rewrite_all) {
            file.bytes.swap(deleted.bytes);
            file.text = std::move(deleted.text);
            file.index = std::move(deleted.index);
        } else {
            if (file.text.encoding == FileEncoding::bytes)
                splice.bytes = std::move(raw.bytes);
            else
                apply_raw_splice(file.text, splice.offset, splice.length, splice.bytes, raw);
            ini_apply(file.bytes, file.index, splice);
        }
        file.counter = file.lock.counter();
        file.loaded = true;
    } catch (const std::exception &) {
        file.bytes.clear();
    }
    return true;
}

}  // namespace

void (*before_write_lock)() = nullptr;

bool write_entry(ProfileFile &file, const char *section, const char *key, const char *text)
{
    // Again, should the file at the path take another lock once this one
    // is held (it gained or lost names meanwhile); once more is enough but
    // for a file whose names change all the time.
    for (int tries = 0;; ++tries) {
        Look now;
        if (!look(file, now))
            return false;
        if (!now.id.exists && respell(file) && !look(file, now))
            return false;
        // A name that names no file, and where none can be made, makes
        // nothing, not even a lock file.
        if (!names_a_file(file.path, now.id))
            return false;
        fit_lock(file, now.id);
        if (open_lock(file) != 0)
            return false;
        uint64_t counter = file.lock.counter();
        bool current = !file.lock.damaged() && is_current(file, now, counter) && file.data_writable;

        // A write of what the file holds changes nothing: it needs no lock,
        // only the look that the copy is current.
        IniSplice splice;
        bool planned = false;
        if (current && key && text) {
            if (!ini_plan_set(file.bytes, file.index, section, key, text, splice))
                return true;
            planned = true;
        } else if (current) {
            // A deletion of what is not there.
            IniSplice none;
            bool found = key ? ini_plan_delete_key(file.bytes, file.index, section, key, none)
                             : ini_plan_delete_section(file.bytes, file.index, section, none);
            if (!found)
                return true;
        }

        if (before_write_lock)
            before_write_lock();
        int rc = take_lock(file);
        if (rc != 0) {
            errno = rc;
            return false;
        }
        Unlocker unlocker(file.lock);
        // Current before the lock, and no writer since: still current.
        if (current && file.lock.counter() == counter)
            return write_locked(file, section, key, text, planned ? &splice : nullptr);
        Refreshed refreshed = refresh_for_write(file);
        if (refreshed == Refreshed::done)
            return write_locked(file, section, key, text, nullptr);
        if (refreshed == Refreshed::failed)
            return false;
        if (tries == 3) {
            errno = EAGAIN;
            return false;
        }
    }
}

}  // namespace profile
}  // namespace compat
