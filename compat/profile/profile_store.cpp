// The profile-file calls, over INI text files under the prefix's drive_c.
//
// Each profile file has a lock file under <prefix>/ini-locks: every call that
// reads the file from disk holds a shared flock on it, every write the
// exclusive one. Its first 8 bytes are a change counter that each write but
// an append bumps under the exclusive lock before it changes the file. This
// process keeps the bytes and index of the files it used; a copy serves a
// call as long as the counter and the file's identity (device, inode, size,
// times) are what they were when it was read. The counter tells apart two
// writes of this stand-in that leave size and times alike; an append always
// leaves the file larger than it was; any other change shows in the
// identity.
//
// A write changes the file in one of three ways: a new entry at the end is
// appended with one pwrite (cut back to the old size when it fails); a text
// replaced by one of the same length within one page is overwritten in
// place (put back when it fails); anything else writes the whole new content
// to a temporary file in the same folder and renames it over the file. None
// of them can leave a file that is cut short or a text half-written, even
// when the process is killed in the middle: at worst, for the call that never
// returned, a new line at the end (or a new file) is there in part, or a
// temporary file is left beside the file.
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <string>
#include <vector>

#include "ini_text.h"
#include "prefix.h"
#include "profile_cache.h"
#include "win_path.h"

namespace compat {

namespace {

// A profile file as this process last read or wrote it.
struct ProfileFile {
    std::string name;       // the Windows path it was last named by
    std::string prefix;     // the prefix it is in
    std::string path;       // the file, under drive_c
    std::string lock_path;  // its lock and change counter, under ini-locks
    int lock_fd = -1;
    const uint64_t *counter_map = nullptr;  // the lock file's counter, mapped; NULL: read with pread
    bool lock_inherited = false;  // lock_fd was opened by a parent process
    int data_fd = -1;       // the file at identity, for reading and writing; -1: none open
    bool loaded = false;    // bytes and index are the file at identity and counter
    FileIdentity identity;
    uint64_t counter = 0;
    std::string bytes;
    IniIndex index;

    ProfileFile() = default;
    ProfileFile(const ProfileFile &) = delete;
    ProfileFile &operator=(const ProfileFile &) = delete;
    ~ProfileFile()
    {
        close_lock();
        if (data_fd >= 0)
            close(data_fd);
    }

    // Close the lock file (the flocks held through it go with it).
    void close_lock()
    {
        if (counter_map)
            munmap(const_cast<uint64_t *>(counter_map), sizeof *counter_map);
        counter_map = nullptr;
        if (lock_fd >= 0)
            close(lock_fd);
        lock_fd = -1;
        lock_inherited = false;
    }
};

// Files kept, most recently used first.
const size_t CACHE_SIZE = 8;
std::vector<std::unique_ptr<ProfileFile>> cache;

// Set by write_all when a write failed with EFBIG (and so raised SIGXFSZ).
bool saw_efbig = false;

// Blocks SIGXFSZ while it exists, so that a write past the file size limit
// fails with EFBIG instead of ending the process; the SIGXFSZ such a write
// raised is taken back before the old signal mask returns, unless one was
// pending already. Without a file size limit there is nothing to block.
class FsizeGuard {
public:
    FsizeGuard()
    {
        saw_efbig = false;
        struct rlimit limit;
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY)
            return;
        sigemptyset(&xfsz_);
        sigaddset(&xfsz_, SIGXFSZ);
        blocked_ = pthread_sigmask(SIG_BLOCK, &xfsz_, &old_) == 0;
        // Only a signal blocked before can be pending already.
        sigset_t pending;
        was_pending_ = blocked_ && sigismember(&old_, SIGXFSZ) == 1 && sigpending(&pending) == 0 &&
                       sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FsizeGuard()
    {
        if (blocked_ && saw_efbig && !was_pending_) {
            struct timespec zero = {0, 0};
            while (sigtimedwait(&xfsz_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        if (blocked_)
            pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    FsizeGuard(const FsizeGuard &) = delete;
    FsizeGuard &operator=(const FsizeGuard &) = delete;

private:
    sigset_t xfsz_;
    sigset_t old_;
    bool blocked_ = false;
    bool was_pending_ = false;
};

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Holds a flock on fd from lock() until it goes.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock()
    {
        if (held_)
            flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Wait for the lock (LOCK_SH or LOCK_EX). Returns false with errno set on failure.
    bool lock(int operation)
    {
        while (flock(fd_, operation) != 0) {
            if (errno != EINTR)
                return false;
        }
        held_ = true;
        return true;
    }

private:
    int fd_;
    bool held_ = false;
};

// A hash of text (64-bit FNV-1a) in 16 hexadecimal digits.
std::string hash_hex(const std::string &text)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// The lock file's name for the profile file at rel (relative to drive_c):
// rel with every byte but letters, digits, '.', '-' and '_' written as %XX.
// A name too long for a folder entry is cut and ends in a hash of rel.
std::string lock_name(const std::string &rel)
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
        name = name.substr(0, 180) + "~" + hash_hex(rel);
    return name + ".lock";
}

// In a child process after fork: the lock descriptors are the parent's,
// whose flocks the child would share; each is opened again before use.
void mark_locks_inherited()
{
    for (const std::unique_ptr<ProfileFile> &file : cache)
        file->lock_inherited = true;
}

// The cached file for the Windows path name, added when new; NULL when the
// prefix cannot be set up or name names no file on drive C.
ProfileFile *profile_file(const char *name)
{
    static const bool fork_handled = pthread_atfork(nullptr, nullptr, mark_locks_inherited) == 0;
    if (!fork_handled)
        return nullptr;
    std::string prefix;
    if (ready_prefix(prefix) != 0)
        return nullptr;
    // The name used last time for the same file needs no resolving.
    if (!cache.empty() && cache.front()->name == name && cache.front()->prefix == prefix)
        return cache.front().get();
    std::string rel;
    if (!resolve_drive_c_path(name, rel))
        return nullptr;
    rel = match_existing_case(prefix + "/drive_c", rel);
    std::string path = prefix + "/drive_c/" + rel;
    for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i]->path == path) {
            std::rotate(cache.begin(), cache.begin() + static_cast<long>(i), cache.begin() + static_cast<long>(i) + 1);
            cache.front()->name = name;
            return cache.front().get();
        }
    }
    auto file = std::make_unique<ProfileFile>();
    file->name = name;
    file->prefix = prefix;
    file->path = path;
    file->lock_path = prefix + "/ini-locks/" + lock_name(rel);
    if (cache.size() >= CACHE_SIZE)
        cache.pop_back();
    cache.insert(cache.begin(), std::move(file));
    return cache.front().get();
}

// The lock file's change counter: its first 8 bytes, or 0 while it holds
// none. Returns false with errno set when it cannot be read.
bool read_counter(const ProfileFile &file, uint64_t &value)
{
    if (file.counter_map) {
        value = __atomic_load_n(file.counter_map, __ATOMIC_ACQUIRE);
        return true;
    }
    unsigned char raw[8];
    ssize_t got;
    while ((got = pread(file.lock_fd, raw, sizeof raw, 0)) < 0) {
        if (errno != EINTR)
            return false;
    }
    value = 0;
    if (got == static_cast<ssize_t>(sizeof raw))
        memcpy(&value, raw, sizeof raw);
    return true;
}

// Write size bytes at data to fd at offset. Returns false with errno set
// when not all of them could be written.
bool write_all(int fd, const char *data, size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t done = pwrite(fd, data, size, offset);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EFBIG)
                saw_efbig = true;
            return false;
        }
        if (done == 0) {
            errno = ENOSPC;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

// Store value as the change counter in the lock file at fd. Returns false
// with errno set on failure.
bool write_counter(int fd, uint64_t value)
{
    char raw[8];
    memcpy(raw, &value, sizeof raw);
    return write_all(fd, raw, sizeof raw, 0);
}

// Give the new lock file at fd its counter, 0, unless another process has
// meanwhile. Returns false with errno set on failure.
bool start_counter(int fd)
{
    FsizeGuard guard;
    FileLock lock(fd);
    struct stat st;
    if (!lock.lock(LOCK_EX) || fstat(fd, &st) != 0)
        return false;
    return st.st_size >= 8 || write_counter(fd, 0);
}

// Make file.lock_fd an open descriptor of its lock file, creating the file
// and its folder when missing, with its counter mapped into memory when it
// can be. One opened by a parent process is replaced, and so is one whose
// file was removed when check_removed is true. Returns false with errno set
// when it cannot.
bool open_lock(ProfileFile &file, bool check_removed)
{
    if (file.lock_fd >= 0 && !file.lock_inherited) {
        struct stat st;
        if (!check_removed || (fstat(file.lock_fd, &st) == 0 && st.st_nlink > 0))
            return true;
    }
    file.close_lock();
    file.loaded = false;
    int fd = open(file.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        std::string folder = file.lock_path.substr(0, file.lock_path.rfind('/'));
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        fd = open(file.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = open(file.lock_path.c_str(), O_RDONLY | O_CLOEXEC);  // enough to read under the lock
    if (fd < 0)
        return false;
    file.lock_fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_size < 8 && !start_counter(fd))) {
        file.close_lock();
        return false;
    }
    // The counter is read from memory; should mapping fail, with pread.
    void *map = mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED)
        file.counter_map = static_cast<const uint64_t *>(map);
    return true;
}

// Set bytes to the whole content of the file open at fd, whose size was
// size. Returns false with errno set on a read error.
bool read_all(int fd, off_t size, std::string &bytes)
{
    bytes.resize(static_cast<size_t>(size) + 1);
    size_t have = 0;
    for (;;) {
        if (have == bytes.size())
            bytes.resize(bytes.size() * 2);
        ssize_t got = pread(fd, &bytes[have], bytes.size() - have, static_cast<off_t>(have));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return true;
}

// Make file's copy the file open at fd (or no file, fd < 0): bytes, index
// and identity; file.counter is left to the caller, and so is keeping fd as
// file.data_fd (one open before is closed). Returns false with errno set
// when the file cannot be read; the copy is then marked not loaded.
bool load(ProfileFile &file, int fd)
{
    file.loaded = false;
    if (file.data_fd >= 0 && file.data_fd != fd) {
        close(file.data_fd);
        file.data_fd = -1;
    }
    if (fd < 0) {
        file.bytes.clear();
        ini_parse(file.bytes, file.index);
        file.identity = FileIdentity();
        return true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    std::string bytes;
    if (!read_all(fd, st.st_size, bytes))
        return false;
    // The identity from before the read: a change made meanwhile shows later.
    file.bytes.swap(bytes);
    ini_parse(file.bytes, file.index);
    file.identity = identity_of(st);
    return true;
}

// Open the profile file at path for reading (or, with write, for reading and
// writing). Returns the descriptor; -1 with errno ENOENT when there is no
// file; -1 with another errno on failure.
int open_profile(const std::string &path, bool write)
{
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd;
    while ((fd = open(path.c_str(), flags)) < 0 && errno == EINTR) {
    }
    return fd;
}

// The identity of the file at path now (no file: exists false). Returns
// false when it cannot be found out.
bool identity_now(const std::string &path, FileIdentity &id)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id = identity_of(st);
        return true;
    }
    id = FileIdentity();
    return errno == ENOENT;
}

// Bring file's copy in line with the file on disk for a read. Returns false
// when the file cannot be read.
bool refresh_for_read(ProfileFile &file)
{
    bool have_lock = open_lock(file, false);
    uint64_t counter = 0;
    FileIdentity now;
    if (have_lock && file.loaded && read_counter(file, counter) && identity_now(file.path, now) &&
        copy_is_current(file.identity, file.counter, now, counter))
        return true;

    // Read it again, under the shared lock when there is one.
    have_lock = open_lock(file, true);
    FileLock lock(file.lock_fd);
    if (have_lock && (!lock.lock(LOCK_SH) || !read_counter(file, counter)))
        have_lock = false;
    Fd fd(open_profile(file.path, false));
    if (fd.fd < 0 && errno != ENOENT) {
        file.loaded = false;
        return false;
    }
    if (!load(file, fd.fd))
        return false;
    // Without a lock file there is no counter: the copy is read again next time.
    file.counter = counter;
    file.loaded = have_lock;
    return true;
}

// True when the folder that holds path exists.
bool folder_exists(const std::string &path)
{
    std::string folder = path.substr(0, path.rfind('/'));
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Write content as the new file at path (there is none). Returns the
// descriptor of the new file, or -1 with errno set and no file left.
int create_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    if (!write_all(fd, content.data(), content.size(), 0)) {
        int err = errno;
        unlink(path.c_str());
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Set target to the file that a rewrite of path replaces: path itself, or
// the file a symbolic link at path leads to. Returns false with errno set
// when the link leads nowhere.
bool rewrite_target(const std::string &path, std::string &target)
{
    target = path;
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return true;
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return false;
    target = real;
    free(real);
    return true;
}

// The path of target's temporary files but their last six characters: in
// target's folder, "." and its name (a hash of a long one) and ".inireg-".
std::string temporary_stem(const std::string &target)
{
    size_t slash = target.rfind('/');
    std::string name = target.substr(slash + 1);
    if (name.size() > 200)
        name = hash_hex(name);
    return target.substr(0, slash + 1) + "." + name + ".inireg-";
}

// Remove the temporary files of the file at target that writers killed in
// the middle of a rewrite left behind. Writers make them only while they
// hold the file's exclusive lock, as the caller does, so none is in use.
// One that cannot be removed is left: it harms nothing.
void remove_dead_temporaries(const std::string &target)
{
    std::string stem = temporary_stem(target);
    size_t slash = stem.rfind('/');
    std::string start = stem.substr(slash + 1);
    DIR *folder = opendir(stem.substr(0, slash).c_str());
    if (!folder)
        return;
    while (struct dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.size() == start.size() + 6 && name.compare(0, start.size(), start) == 0)
            (void)unlinkat(dirfd(folder), entry->d_name, 0);
    }
    closedir(folder);
}

// Replace the file at path, open at old_fd, with one holding content: a
// temporary file in the same folder, given the old one's mode and owner,
// renamed over it (over the file a symbolic link at path leads to). Returns
// the descriptor of the new file, or -1 with errno set and the file as it was.
int replace_file(const std::string &path, int old_fd, const std::string &content)
{
    struct stat old;
    std::string target;
    if (fstat(old_fd, &old) != 0 || !rewrite_target(path, target))
        return -1;
    std::string tmp = temporary_stem(target) + "XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat made;
    bool ok = fchmod(fd, old.st_mode & 07777) == 0 && fstat(fd, &made) == 0;
    if (ok && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
        ok = fchown(fd, old.st_uid, old.st_gid) == 0;
    ok = ok && write_all(fd, content.data(), content.size(), 0) && rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        int err = errno;
        unlink(tmp.c_str());
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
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

// The new content and index of file when deleting (key NULL: the section,
// else the key) leaves no entry of that name for a read to find. Returns
// false when there is nothing to delete.
bool plan_delete(const ProfileFile &file, const char *section, const char *key, std::string &bytes, IniIndex &index)
{
    IniSplice splice;
    bool changed = false;
    bytes = file.bytes;
    index = file.index;
    while (key ? ini_plan_delete_key(bytes, index, section, key, splice)
               : ini_plan_delete_section(bytes, index, section, splice)) {
        ini_apply(bytes, index, splice);
        changed = true;
    }
    return changed;
}

// The write itself, with file's lock held exclusively: bring the copy up to
// date, plan the change, make it on disk and in the copy. Returns false,
// with the file as it was, on failure.
bool write_locked(ProfileFile &file, const char *section, const char *key, const char *text)
{
    uint64_t counter;
    FileIdentity now;
    if (!read_counter(file, counter) || !identity_now(file.path, now))
        return false;
    if (!now.exists && !folder_exists(file.path))
        return false;
    if (!file.loaded || !copy_is_current(file.identity, file.counter, now, counter) ||
        (now.exists && file.data_fd < 0)) {
        // Read it afresh, through a descriptor kept for the writes to come;
        // clear away what writers killed before left.
        int fd = open_profile(file.path, true);
        if (fd < 0 && (errno != ENOENT || !folder_exists(file.path)))
            return false;
        std::string target;
        if (fd >= 0 && rewrite_target(file.path, target))
            remove_dead_temporaries(target);
        bool loaded = load(file, fd);
        file.data_fd = fd;
        if (!loaded)
            return false;
        file.counter = counter;
        file.loaded = true;
    }

    // Plan: one splice for a set, the whole new content for a delete.
    IniSplice splice;
    std::string new_bytes;
    IniIndex new_index;
    bool rewrite;
    if (key && text) {
        if (!ini_plan_set(file.bytes, file.index, section, key, text, splice))
            return true;  // the file holds that text already
        rewrite = false;
    } else {
        if (!plan_delete(file, section, key, new_bytes, new_index))
            return true;  // nothing of that name
        rewrite = true;
    }

    // Other processes read again once the counter moves; it moves first so
    // that none can take the changed file for the one it knew. An append
    // need not move it: it leaves the file larger than any state a copy
    // taken at this counter can hold, as every other change moves it.
    FsizeGuard guard;
    size_t old_size = file.bytes.size();
    int fd = file.data_fd;
    bool append = !rewrite && fd >= 0 && splice.offset == old_size && splice.length == 0;
    file.loaded = false;
    if (!append && !write_counter(file.lock_fd, ++counter))
        return false;
    if (!rewrite && fd < 0) {
        fd = create_file(file.path, splice.bytes);
        if (fd < 0)
            return false;
        file.data_fd = fd;
    } else if (append) {
        if (!write_all(fd, splice.bytes.data(), splice.bytes.size(), static_cast<off_t>(old_size))) {
            // Cut off what part of it was written; should that fail too, the
            // line left at the end is one that no call reported written.
            int err = errno;
            if (ftruncate(fd, static_cast<off_t>(old_size)) != 0)
                err = errno;
            errno = err;
            return false;
        }
    } else if (!rewrite && splice.bytes.size() == splice.length && within_one_page(splice.offset, splice.length)) {
        if (!write_all(fd, splice.bytes.data(), splice.length, static_cast<off_t>(splice.offset))) {
            // Put the old text back; nothing more can be done should that fail.
            int err = errno;
            if (!write_all(fd, file.bytes.data() + splice.offset, splice.length, static_cast<off_t>(splice.offset)))
                err = errno;
            errno = err;
            return false;
        }
    } else {
        if (!rewrite) {
            new_bytes = file.bytes;
            new_bytes.replace(splice.offset, splice.length, splice.bytes);
        }
        int new_fd = replace_file(file.path, fd, new_bytes);
        if (new_fd < 0)
            return false;
        close(fd);
        fd = file.data_fd = new_fd;
    }

    // The file is written: the call succeeds whatever happens to the copy.
    struct stat after;
    try {
        if (fstat(fd, &after) == 0) {
            if (rewrite) {
                file.bytes.swap(new_bytes);
                file.index = std::move(new_index);
            } else {
                ini_apply(file.bytes, file.index, splice);
            }
            file.identity = identity_of(after);
            file.counter = counter;
            file.loaded = true;
        }
    } catch (const std::exception &) {
        file.bytes.clear();
    }
    return true;
}

// Copy text, cut to size - 1 characters, and a NUL into buffer (size > 0);
// returns the characters copied.
DWORD copy_text(std::string_view text, LPSTR buffer, DWORD size)
{
    size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
    memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<DWORD>(count);
}

// Copy the default text (NULL: "") without its trailing white space, as copy_text.
DWORD copy_default(LPCSTR default_text, LPSTR buffer, DWORD size)
{
    std::string_view text = default_text ? default_text : "";
    while (!text.empty() && strchr(" \t\r\n\v\f", text.back()))
        text.remove_suffix(1);
    return copy_text(text, buffer, size);
}

// Copy names into buffer (size > 0) as a list: each name and a NUL, then one
// more NUL. A list cut short ends in two NULs at the end of buffer and
// returns size - 2; otherwise returns the characters copied but the last NUL.
DWORD copy_list(const std::vector<std::string_view> &names, LPSTR buffer, DWORD size)
{
    std::string list;
    for (std::string_view name : names) {
        list.append(name);
        list.push_back('\0');
    }
    if (list.empty()) {
        buffer[0] = '\0';
        if (size >= 2)
            buffer[1] = '\0';
        return 0;
    }
    list.push_back('\0');
    if (list.size() <= size) {
        memcpy(buffer, list.data(), list.size());
        return static_cast<DWORD>(list.size() - 1);
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

}  // namespace

}  // namespace compat

using namespace compat;

BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file_name)
{
    if (!section || !file_name || !ini_writable(section, key, text))
        return FALSE;
    try {
        ProfileFile *file = profile_file(file_name);
        if (!file)
            return FALSE;
        if (!open_lock(*file, true))
            return FALSE;
        FileLock lock(file->lock_fd);
        if (!lock.lock(LOCK_EX))
            return FALSE;
        return write_locked(*file, section, key, text) ? TRUE : FALSE;
    } catch (const std::exception &) {
        return FALSE;
    }
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_text, LPSTR buffer, DWORD size,
                                      LPCSTR file_name)
{
    if (!buffer || size == 0)
        return 0;
    try {
        ProfileFile *file = file_name ? profile_file(file_name) : nullptr;
        bool readable = file && refresh_for_read(*file);
        if (!section)
            return copy_list(readable ? ini_section_names(file->bytes, file->index) : std::vector<std::string_view>(),
                             buffer, size);
        if (readable && !key) {
            if (const IniSection *found = ini_find_section(file->index, section))
                return copy_list(ini_key_names(file->bytes, *found), buffer, size);
        } else if (readable) {
            std::string_view text;
            if (ini_get(file->bytes, file->index, section, key, text))
                return copy_text(text, buffer, size);
        }
    } catch (const std::exception &) {
    }
    return copy_default(default_text, buffer, size);
}
