// Writing an entry into a profile file.
#include "profile/profile_write.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "os/atomic_file.h"
#include "os/file_size_signal.h"
#include "text/hash.h"

namespace compat {
namespace profile {

namespace {

// True when the folder that holds path exists.
bool folder_exists(const std::string &path)
{
    return os::is_folder(os::parent_folder(path));
}

// True when the len bytes at offset lie within one page of the file, so
// that a pwrite of them cannot be cut in two by the process being killed.
bool within_one_page(size_t offset, size_t len)
{
    static const size_t page = [] {
        long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : 4096;
    }();
    return len == 0 || offset / page == (offset + len - 1) / page;
}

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

// Bring file's copy up to date for a write, with the exclusive lock held
// and the counter read as counter, through a descriptor kept for the writes
// to come; a write left pending by a writer killed in the middle is settled
// first. Returns false when the file cannot be read, its folder is missing
// or such a write cannot be settled.
bool refresh_for_write(ProfileFile &file, uint64_t counter)
{
    os::FileIdentity now;
    if (!os::identity_now(file.path, now))
        return false;
    if (!now.exists && !folder_exists(file.path))
        return false;
    bool pending = file.lock.has_pending();
    if (!pending && file.loaded && copy_is_current(file.identity, file.counter, now, counter) &&
        (!now.exists || file.data.valid()))
        return true;
    // Read it afresh; clear away what writers killed before left.
    int fd = open_profile(file.path, true);
    if (fd < 0 && (errno != ENOENT || !folder_exists(file.path)))
        return false;
    std::string target;
    if (fd >= 0 && os::replacement_target(file.path, target))
        os::remove_dead_temporaries(target);
    bool loaded = load(file, fd, Pending::settle_as_writer);
    file.data.reset(fd);
    if (!loaded)
        return false;
    file.counter = counter;
    file.loaded = true;
    return true;
}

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

// Append bytes at the end (old_size) of the file open at fd, recorded in
// lock while under way. Returns false with errno set, the file cut back to
// old_size, when it cannot.
bool append(ProfileLock &lock, int fd, const std::string &bytes, size_t old_size)
{
    if (!lock.record(pending_write(PendingWrite::append, old_size, bytes)))
        return false;
    if (os::write_all_at(fd, bytes.data(), bytes.size(), static_cast<off_t>(old_size))) {
        // Should the record stay, the next holder of the lock finds the line whole.
        (void)lock.clear_pending();
        return true;
    }
    // Cut off what part of it was written; should that fail, the record
    // stays, and the next holder of the lock cuts it off.
    int err = errno;
    if (os::truncate_fd(fd, static_cast<off_t>(old_size)))
        (void)lock.clear_pending();
    else
        err = errno;
    errno = err;
    return false;
}

// Overwrite the bytes at splice in place in the file open at fd, whose
// bytes were old, recorded in lock while under way. Returns false with
// errno set, the old bytes put back, when it cannot.
bool overwrite(ProfileLock &lock, int fd, const RawSplice &splice, const std::string &old)
{
    PendingWrite write = pending_write(PendingWrite::overwrite, splice.offset, splice.bytes);
    write.old_bytes = old.substr(splice.offset, splice.length);
    if (!lock.record(write))
        return false;
    if (os::write_all_at(fd, splice.bytes.data(), splice.length, static_cast<off_t>(splice.offset))) {
        (void)lock.clear_pending();
        return true;
    }
    // Put the old text back; should that fail, the record stays, and the
    // next holder of the lock puts it back.
    int err = errno;
    if (os::write_all_at(fd, write.old_bytes.data(), splice.length, static_cast<off_t>(splice.offset)))
        (void)lock.clear_pending();
    else
        err = errno;
    errno = err;
    return false;
}

// Write bytes as the new file at path, recorded in lock while under way as
// an append to an empty file. Returns its descriptor, or -1 with errno set
// and no file left.
int create(ProfileLock &lock, const std::string &path, const std::string &bytes)
{
    if (!lock.record(pending_write(PendingWrite::append, 0, bytes)))
        return -1;
    int fd = os::create_file(path, bytes);
    int err = errno;
    (void)lock.clear_pending();  // made, or removed by create_file
    errno = err;
    return fd;
}

// Replace the file at path, open at fd and holding old, with content:
// through a temporary file and a rename, or, where the folder may not be
// written or the file is another user's, in place (recorded in lock while
// under way, with the old bytes from the first changed one on). Returns the
// file's descriptor now, or -1 with errno set and the file as it was.
int rewrite(ProfileLock &lock, const std::string &path, int fd, const std::string &old, const std::string &content)
{
    int new_fd = os::replace_file(path, fd, content);
    if (new_fd >= 0 || (errno != EACCES && errno != EPERM))
        return new_fd;
    size_t from = os::common_start(old, content);
    PendingWrite write = pending_write(PendingWrite::replace_tail, from, content.substr(from));
    write.old_bytes = old.substr(from);
    if (!lock.record(write))
        return -1;
    // Should it fail, the record stays: the next holder of the lock finds
    // the old bytes, or puts them back.
    if (!os::rewrite_in_place(fd, old, content))
        return -1;
    (void)lock.clear_pending();
    return fd;
}

// The write itself, with file's lock held exclusively: bring the copy up to
// date, plan the change, make it on disk and in the copy. Returns false,
// with the file as it was, on failure.
bool write_locked(ProfileFile &file, const char *section, const char *key, const char *text)
{
    uint64_t counter;
    if (!file.lock.read_counter(counter) || !refresh_for_write(file, counter))
        return false;

    // Plan: one splice for a set, the whole new copy for a delete; each on
    // the file's text and on its bytes.
    IniSplice splice;
    RawSplice raw;
    Copy deleted;
    bool rewrite_all;
    if (key && text) {
        if (!ini_plan_set(file.bytes, file.index, section, key, text, splice))
            return true;  // the file holds that text already
        if (!raw_splice(file.text, splice.offset, splice.length, splice.bytes, raw))
            return false;
        rewrite_all = false;
    } else {
        errno = 0;
        if (!plan_delete(file, section, key, deleted))
            return errno == 0;  // nothing of that name, or no code page to write by
        rewrite_all = true;
    }

    // Other processes read again once the counter moves; it moves first so
    // that none can take the changed file for the one it knew. An append
    // need not move it: it leaves the file larger than any state a copy
    // taken at this counter can hold, as every other change moves it.
    os::FileSizeSignalGuard guard(os::file_size_limit() != RLIM_INFINITY);
    const std::string &old = raw_bytes(file);
    int fd = file.data.get();
    bool appending = !rewrite_all && fd >= 0 && raw.offset == old.size() && raw.length == 0;
    file.loaded = false;
    if (!appending && !file.lock.write_counter(++counter))
        return false;
    if (!rewrite_all && fd < 0) {
        fd = create(file.lock, file.path, raw.bytes);
        if (fd < 0)
            return false;
        file.data.reset(fd);
    } else if (appending) {
        if (!append(file.lock, fd, raw.bytes, old.size()))
            return false;
    } else if (!rewrite_all && raw.bytes.size() == raw.length && within_one_page(raw.offset, raw.length)) {
        if (!overwrite(file.lock, fd, raw, old))
            return false;
    } else {
        std::string changed;
        if (!rewrite_all) {
            changed = old;
            changed.replace(raw.offset, raw.length, raw.bytes);
        }
        int new_fd = rewrite(file.lock, file.path, fd, old, rewrite_all ? deleted.raw() : changed);
        if (new_fd < 0)
            return false;
        file.data.reset(new_fd);
        fd = new_fd;
    }

    // The file is written: the call succeeds whatever happens to the copy.
    struct stat after;
    try {
        if (os::stat_fd(fd, after)) {
            if (rewrite_all) {
                file.bytes.swap(deleted.bytes);
                file.text = std::move(deleted.text);
                file.index = std::move(deleted.index);
            } else {
                apply_raw_splice(file.text, splice.offset, splice.length, splice.bytes, raw);
                ini_apply(file.bytes, file.index, splice);
            }
            file.identity = os::identity_of(after);
            file.counter = counter;
            file.loaded = true;
        }
    } catch (const std::exception &) {
        file.bytes.clear();
    }
    return true;
}

}  // namespace

bool write_entry(ProfileFile &file, const char *section, const char *key, const char *text)
{
    bool reopened = false;
    if (!file.lock.open(true, &reopened))
        return false;
    if (reopened)
        file.loaded = false;
    os::FileLock lock(file.lock.fd());
    if (!lock.lock(LOCK_EX))
        return false;
    return write_locked(file, section, key, text);
}

}  // namespace profile
}  // namespace compat
