// store_floor: the program's two passes made with nothing but the system
// calls that the stand-in makes for them, so that a pass of store_timings
// can be set beside what its system calls alone cost. It prints the line of
// store_timings --one-pass (one_pass.h), timed by the same clock between the
// same points, and is run the same way: alone in a new process, on a new
// prefix (set up first, untimed, by one profile-file call of the stand-in).
//
//   store_floor --one-pass profile|registry [--split] [--out FILE]
//
// --split adds the milliseconds of each part of the pass, as store_timings
// --split does; --out writes the line to FILE instead of standard output.
//
// Which calls the stand-in makes was found with strace -f of runs of
// store_timings --one-pass profile|registry --split, each in a new prefix,
// part by part, and read in compat/profile (profile_calls.cpp,
// profile_cache.cpp, profile_write.cpp, write_record.cpp) and compat/registry
// (registry_calls.cpp, store.cpp, environment.cpp); strace -f of this
// program gives the same calls in the same order, part by part. Only what
// the stand-in's own user-space machinery takes is left out: its memory's
// growth, and the handlers of its guard of LMDB's maps (three sigactions
// and a futex when the store is made).
//
// Profile pass, on c:\windows\test.ini in the prefix's drive_c:
//   first write (52 calls): the file's spelling on disk (an lstat of each
//     part of its path, a listing of the folder where the file is missing:
//     open, fstat, two getdents, close), its folders trusted as this user's
//     own (a stat and a geteuid each); the write's look at the file (a
//     stat), its spelling again, its folder found writable (a stat and a
//     faccessat); the lock file under ini-locks made whole under no name
//     (open O_TMPFILE, fallocate, mmap, linkat, fstat), opened by its path
//     (open, fstat), an lstat for a lock file of an older layout; then,
//     between flock LOCK_EX and LOCK_UN, the file looked at and spelled
//     again, its folder found writable, an open that finds no file, the
//     folder found writable again, an open with O_CREAT | O_EXCL, a statx
//     of the new file without times, one pwrite of the section's line and
//     the first key's, and an fstat;
//   each later write (6 calls): a look at the file by its path (a statx
//     without times in the coarse clock's tick of the last write, a stat
//     with times after it), a pread of the whole file, which must hold the
//     bytes written (the stand-in trusts its copy of its own write only
//     once the file is found to hold it), flock LOCK_EX, a statx of the
//     open file without times (the end, for the record of the append), one
//     pwritev2 with RWF_APPEND of the key's line, flock LOCK_UN;
//   each read (1 call): the look; with a pread of the whole file too while
//     no look with times has proven the copy current (the coarse clock past
//     the file's change time), in practice the reads made in the tick of
//     the last write.
// Registry pass, on <prefix>/registry:
//   create (RegCreateKeyA of HKEY_LOCAL_MACHINE\Software\Quendaris\Klavorn
//     on no store; about 90 calls): a stat that finds no store, a listing
//     of the prefix for new stores that dead processes left, getpid, mkdir
//     of a new folder beside its place; in it the writers' lock file (192
//     bytes, made as the profile's lock file is) taken with flock LOCK_EX
//     for the making; an lstat of LMDB's lock file and two stats of the data
//     file, both missing; the first two pages' disk space set aside (open,
//     fallocate FALLOC_FL_KEEP_SIZE, close); mdb_env_open with MDB_NOTLS |
//     MDB_NOSYNC | MDB_WRITEMAP | MDB_NOLOCK and a map of two pages (LMDB's
//     own open, fstatfs, uname, pread, pwrite, ftruncate, mmap); the data
//     file's descriptor made close-on-exec (two fcntls and an fstat), and
//     every descriptor of the process looked at in /proc/self/fd (an fcntl
//     each, an fstat for each without FD_CLOEXEC); the folder and the
//     prefix watched (dnotify: sigaction SIGIO, then open, F_SETSIG and
//     F_NOTIFY each), so that a call tells a file replaced without a system
//     call; the folder and its files noted (four stats); getrlimit
//     RLIMIT_FSIZE; a read transaction that checks the new store (two
//     preads of its meta pages, an fstat); a stat of the folder and the
//     first write, which finds the map full: the file grown to 64 KiB into
//     disk space set aside (getrlimit, fstat, fallocate, then
//     mdb_env_set_mapsize: munmap, ftruncate, mmap) and the write made
//     again; flock LOCK_UN and the rename into place, whose SIGIO makes the
//     next call look at the folder and its files again (three stats) after
//     a getrlimit; then a read transaction that finds no key (flock LOCK_SH
//     ... LOCK_UN) and a write transaction that makes it (a stat of the
//     folder, flock LOCK_EX ... LOCK_UN);
//   each set (3 calls): a stat of the folder by its path, which must still
//     be the store's, flock LOCK_EX, one write transaction (mdb_txn_begin,
//     mdb_put, mdb_txn_commit: no system call through the writable map
//     without syncs), flock LOCK_UN. A set that finds the map full (2 of
//     them, each 10 calls more) grows the file by a step, doubling from
//     64 KiB (getrlimit, flock LOCK_EX, fstat, fallocate,
//     mdb_env_set_mapsize, flock LOCK_UN), and is made again under the lock;
//   each query (2 calls): flock LOCK_SH, one read transaction
//     (mdb_txn_renew, mdb_get, mdb_txn_reset: no system call without LMDB's
//     lock file), flock LOCK_UN;
//   close (RegCloseKey, 7 calls): mdb_env_sync (an msync of the map), and
//     the entries of the folder and of the prefix synced (open, fsync,
//     close each).
//
// The user-space part is as small as it can be: each line of the profile
// file is made once with snprintf, a read copies its text from this
// process's copy of the file; the lock file's mapping holds the change
// counter and the record of the append under way, as the stand-in keeps
// them there (no system call). The registry's records are as small as the
// data: the value's name as the key, its text as the data, one entry for
// the key and one first entry; so the data file grows at other sets than
// the stand-in's, but as often.
//
// Exit status 0, or 1 (with a message on standard error) when a call fails,
// a store cannot be set up, or an argument is wrong.
#include <dirent.h>
#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "inireg.h"
#include "one_pass.h"
#include "store_cases.h"
#include "store_space.h"

namespace {

// A look at a file's identity without its times, as the stand-in takes it.
const unsigned int IDENTITY_WITHOUT_TIMES = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE;
// The profile file's lock file: a 128-byte header and 8,064 bytes of state,
// whose first words are the change counter and the record of a write under
// way (kind, offset, length).
const size_t PROFILE_LOCK_SIZE = 8192;
const size_t STATE_AT = 128;
// The registry's writers' lock file: the header and 64 bytes of state.
const size_t WRITERS_LOCK_SIZE = 192;
// What the floor writes in a lock file's header, so that its page is made
// as the stand-in's header makes it.
const char LOCK_MARK[] = "inireg floor lock";
// The stand-in reads a file back through a buffer of this size, allocated
// at the first read; the profile file fits it whole.
const size_t READ_PART = 256 * 1024;
// The registry's data file: first grown to INITIAL_DATA_SIZE, then doubled
// up to steps of GROWTH_STEP_MAX, never past STORE_LIMIT.
const size_t INITIAL_DATA_SIZE = 64 * 1024;
const size_t GROWTH_STEP_MAX = 1024 * 1024;
const size_t STORE_LIMIT = size_t(4) << 30;
// The stand-in's environment for a writer of a store of its current format.
const unsigned int ENVIRONMENT_FLAGS = MDB_NOTLS | MDB_NOSYNC | MDB_WRITEMAP | MDB_NOLOCK;
// Where a new store is made, in the prefix, before it is moved into place.
const char NEW_STORE_STEM[] = ".registry-new-";
// The store's first entry, made as the stand-in makes its format entry:
// the write that grows the new data file from its two pages.
const char FIRST_ENTRY[] = "floor";
const char FIRST_ENTRY_TEXT[] = "store_floor 1";

// Print a failure on standard error and end the run with status 1.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "store_floor: %s\n", what.c_str());
    exit(1);
}

// End the run unless ok: what failed (on path, when not empty), and errno.
void check(bool ok, const char *what, const std::string &path = std::string())
{
    if (!ok)
        die(std::string(what) + (path.empty() ? "" : " " + path) + ": " + strerror(errno));
}

// End the run unless a call that looks for path (returning rc) found
// nothing there: in a new prefix, none of the files it looks for is made yet.
void check_missing(int rc, const char *what, const std::string &path)
{
    if (rc >= 0)
        die(std::string(what) + " found " + path + ", which a new prefix does not hold");
    if (errno != ENOENT)
        check(false, what, path);
}

// The end of the run for an LMDB call that returned rc, unless it succeeded.
void check_mdb(int rc, const char *what)
{
    if (rc != MDB_SUCCESS)
        die(std::string(what) + ": " + mdb_strerror(rc));
}

// The system's coarse clock, by which it stamps a file's changes.
struct timespec coarse_now()
{
    struct timespec now = {0, 0};
    check(clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0, "clock_gettime");
    return now;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when a look made after the coarse clock read tick, finding the
// change time ctime, proves that any later change will show: the clock is
// past ctime by the largest granule it can have been cut to (whole seconds
// may be a file system's two-second ones; so the stand-in's cache decides).
bool times_prove(const struct timespec &ctime, const struct timespec &tick)
{
    const int64_t second = 1000000000;
    int64_t granule = 1;
    if (ctime.tv_nsec == 0)
        granule = 2 * second;
    while (ctime.tv_nsec != 0 && granule < second / 10 && ctime.tv_nsec % (granule * 10) == 0)
        granule *= 10;
    int64_t safe = int64_t(ctime.tv_sec) * second + ctime.tv_nsec + granule;
    return safe <= int64_t(tick.tv_sec) * second + tick.tv_nsec;
}

// The names of the entries of the folder at path, listed as opendir and
// readdir list them (open, fstat, getdents until none is left, close).
std::vector<std::string> folder_entries(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    check(dir != nullptr, "opendir", path);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) {
            check(errno == 0, "readdir", path);
            break;
        }
        names.push_back(entry->d_name);
    }
    check(closedir(dir) == 0, "closedir", path);
    return names;
}

// Check that the folder st describes (at path) is this user's own and not
// writable by group or others, as the stand-in trusts a folder (a geteuid).
void check_trusted(const struct stat &st, const std::string &path)
{
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        die(path + " is not a folder of this user's own");
}

// Make the lock file at path, in folder, size bytes, as the stand-in makes
// its lock files: whole under no name (O_TMPFILE), its disk space set aside
// and its header written through a mapping of it, linked into place, and
// opened again by its path for the flock, which no mapping shares. Sets fd
// to that descriptor; returns the mapping.
unsigned char *make_lock_file(const std::string &folder, const std::string &path, size_t size, int &fd)
{
    check_missing(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC), "open", path);
    int made = open(folder.c_str(), O_RDWR | O_CLOEXEC | O_TMPFILE, 0600);
    check(made >= 0, "open O_TMPFILE in", folder);
    check(fallocate(made, 0, 0, static_cast<off_t>(size)) == 0, "fallocate", path);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, made, 0);
    check(map != MAP_FAILED, "mmap", path);
    memcpy(map, LOCK_MARK, sizeof LOCK_MARK);
    // Without the privilege that AT_EMPTY_PATH asks for, through the
    // descriptor's name in /proc, as the stand-in links.
    if (linkat(made, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
        check(errno == ENOENT || errno == EPERM, "linkat", path);
        std::string own = "/proc/self/fd/" + std::to_string(made);
        check(linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0, "linkat", path);
    }
    struct stat made_st, st;
    check(fstat(made, &made_st) == 0, "fstat", path);
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    check(fd >= 0, "open", path);
    check(fstat(fd, &st) == 0, "fstat", path);
    if (st.st_dev != made_st.st_dev || st.st_ino != made_st.st_ino)
        die(path + " was replaced while it was made");
    check(close(made) == 0, "close", path);
    return static_cast<unsigned char *>(map);
}

// Take (LOCK_EX, LOCK_SH) or let go of (LOCK_UN) the lock held through fd.
void flock_or_die(int fd, int operation)
{
    while (flock(fd, operation) != 0)
        check(errno == EINTR, "flock");
}

// Sync the entries of the folder at path: open, fsync, close.
void sync_folder(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open", path);
    check(fsync(fd) == 0, "fsync", path);
    check(close(fd) == 0, "close", path);
}

// The bytes of the first write and of each later one: the section's line
// with the first key's, then one key's line each.
int item_line(char *line, size_t size, long index)
{
    return index == 0 ? snprintf(line, size, "[%s]\r\n" KEY_NAME_FORMAT "=" VALUE_TEXT_FORMAT "\r\n",
                                 PROFILE_SECTION, index, index)
                      : snprintf(line, size, KEY_NAME_FORMAT "=" VALUE_TEXT_FORMAT "\r\n", index, index);
}

// The profile pass's file, c:\windows\test.ini, written and read with the
// system calls that the stand-in makes for the program's calls.
class ProfileFloor {
public:
    explicit ProfileFloor(const std::string &prefix)
        : drive_c_(prefix + "/drive_c"), windows_(drive_c_ + "/windows"), file_(windows_ + "/test.ini"),
          locks_(prefix + "/ini-locks"), lock_file_(locks_ + "/windows%2Ftest.ini.mutex"),
          old_lock_(locks_ + "/windows%2Ftest.ini.lock")
    {
    }
    ~ProfileFloor()
    {
        check(!map_ || munmap(map_, PROFILE_LOCK_SIZE) == 0, "munmap", lock_file_);
        check(lock_fd_ < 0 || close(lock_fd_) == 0, "close", lock_file_);
        check(fd_ < 0 || close(fd_) == 0, "close", file_);
    }
    ProfileFloor(const ProfileFloor &) = delete;
    ProfileFloor &operator=(const ProfileFloor &) = delete;

    // The write that makes the file: line holds its first size bytes.
    void first_write(const char *line, size_t size);
    // Append the size bytes of line to the file.
    void write(const char *line, size_t size);
    // Copy the text of the item'th line (the first is 0) into text, as a
    // read of its key gives it back.
    void read(long item, char *text, size_t capacity);
    // After the pass: the file holds the bytes written, and nothing else.
    void check_file();

private:
    // A look at the file by its path, and the coarse clock just before it.
    struct Look {
        off_t size = 0;
        struct timespec mtime = {0, 0};
        struct timespec ctime = {0, 0};
        bool times = false;  // mtime and ctime were read
        struct timespec tick = {0, 0};
    };

    Look look();
    void make_sure_current(const Look &now);
    void look_at_folder_for_file();
    void check_folder_writable();
    uint64_t &state(size_t word) { return reinterpret_cast<uint64_t *>(map_ + STATE_AT)[word]; }
    void begin_change(uint64_t offset, uint64_t length);
    void end_change();
    void note_line(const char *line, size_t size);

    std::string drive_c_, windows_, file_, locks_, lock_file_, old_lock_;
    int fd_ = -1;       // the file, open for reading and writing
    int lock_fd_ = -1;  // the lock file, for the flock
    unsigned char *map_ = nullptr;
    std::string bytes_;                                 // the file as this process wrote it
    std::vector<std::pair<size_t, size_t>> texts_;      // each item's text in bytes_: offset, length
    Look identity_;                                     // the file as last looked at or written
    bool proven_ = false;                               // identity_'s times prove bytes_ current
    struct timespec written_tick_ = {0, 0};             // the coarse clock after the last write
    std::unique_ptr<char[]> buffer_;                    // what the file is read back into
};

// The stand-in's look at a folder on the file's way for its spelling: the
// folder found, the file not (an lstat each), so the folder is listed for
// another spelling of it, and there is none.
void ProfileFloor::look_at_folder_for_file()
{
    struct stat st;
    check(lstat(windows_.c_str(), &st) == 0, "lstat", windows_);
    check_missing(lstat(file_.c_str(), &st), "lstat", file_);
    for (const std::string &name : folder_entries(windows_)) {
        if (strcasecmp(name.c_str(), "test.ini") == 0)
            die(windows_ + " holds another spelling of test.ini");
    }
}

// The file's folder is one this process may make files in: a stat and a
// faccessat, as the stand-in checks before it makes a file.
void ProfileFloor::check_folder_writable()
{
    struct stat st;
    check(stat(windows_.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "stat", windows_);
    check(faccessat(AT_FDCWD, windows_.c_str(), W_OK | X_OK, AT_EACCESS) == 0, "faccessat", windows_);
}

// With the lock held: mark a change under way, which appends length bytes
// at offset, in the lock file's state (the counter made odd, the record set).
void ProfileFloor::begin_change(uint64_t offset, uint64_t length)
{
    ++state(0);
    state(2) = offset;
    state(3) = length;
    state(1) = 1;  // an append, stored last so that a record that says one is whole
}

// The change is made: the record cleared and the counter made even again.
void ProfileFloor::end_change()
{
    state(1) = 0;
    ++state(0);
}

// Keep the line written, and where its text lies in the file.
void ProfileFloor::note_line(const char *line, size_t size)
{
    const char *equals = static_cast<const char *>(memchr(line, '=', size));
    size_t text_at = bytes_.size() + static_cast<size_t>(equals - line) + 1;
    bytes_.append(line, size);
    texts_.emplace_back(text_at, bytes_.size() - 2 - text_at);
}

void ProfileFloor::first_write(const char *line, size_t size)
{
    struct stat st;
    // The stand-in's first use of the file: its spelling on disk, then the
    // folders on its way and the lock files' folder trusted.
    look_at_folder_for_file();
    check(stat(locks_.c_str(), &st) == 0, "stat", locks_);
    check_trusted(st, locks_);
    check(stat(drive_c_.c_str(), &st) == 0, "stat", drive_c_);
    check_trusted(st, drive_c_);
    check(lstat(windows_.c_str(), &st) == 0, "lstat", windows_);
    check_trusted(st, windows_);
    check_missing(lstat(file_.c_str(), &st), "lstat", file_);

    // The write's look at the file, which is missing: its spelling looked
    // for again, its folder found writable; the lock file made, and one of
    // the older layout looked for.
    check_missing(stat(file_.c_str(), &st), "stat", file_);
    look_at_folder_for_file();
    check_folder_writable();
    map_ = make_lock_file(locks_, lock_file_, PROFILE_LOCK_SIZE, lock_fd_);
    check_missing(lstat(old_lock_.c_str(), &st), "lstat", old_lock_);

    // Under the lock: the file looked at and read afresh, which finds none,
    // then made with its first bytes.
    flock_or_die(lock_fd_, LOCK_EX);
    check_missing(stat(file_.c_str(), &st), "stat", file_);
    look_at_folder_for_file();
    check_folder_writable();
    check_missing(open(file_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), "open", file_);
    check_folder_writable();
    begin_change(0, size);
    fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    check(fd_ >= 0, "open O_CREAT", file_);
    struct statx sx;
    check(statx(fd_, "", AT_EMPTY_PATH, IDENTITY_WITHOUT_TIMES, &sx) == 0, "statx", file_);
    if (sx.stx_size != 0)
        die(file_ + " was written by another program while it was made");
    check(pwrite(fd_, line, size, 0) == static_cast<ssize_t>(size), "pwrite", file_);
    end_change();
    written_tick_ = coarse_now();
    check(fstat(fd_, &st) == 0, "fstat", file_);
    identity_.size = st.st_size;
    identity_.mtime = st.st_mtim;
    identity_.ctime = st.st_ctim;
    identity_.times = true;
    proven_ = false;
    note_line(line, size);
    flock_or_die(lock_fd_, LOCK_UN);
}

// Look at the file by its path: in the tick of this process's last write
// without its times (which prove nothing yet, and asking for them would make
// the next change's stamp a fine one), else with them.
ProfileFloor::Look ProfileFloor::look()
{
    Look now;
    now.tick = coarse_now();
    if (same_time(now.tick, written_tick_)) {
        struct statx sx;
        check(statx(AT_FDCWD, file_.c_str(), AT_STATX_SYNC_AS_STAT, IDENTITY_WITHOUT_TIMES, &sx) == 0, "statx", file_);
        now.size = static_cast<off_t>(sx.stx_size);
        return now;
    }
    struct stat st;
    check(stat(file_.c_str(), &st) == 0, "stat", file_);
    now.size = st.st_size;
    now.mtime = st.st_mtim;
    now.ctime = st.st_ctim;
    now.times = true;
    return now;
}

// Make sure the file is as this process wrote it, as the stand-in makes
// sure before it serves a call from its copy: while no look has proven the
// copy current, the file is read back whole and must hold its bytes; once
// one has, a look must find the same size and times.
void ProfileFloor::make_sure_current(const Look &now)
{
    if (proven_) {
        if (now.times && now.size == identity_.size && same_time(now.mtime, identity_.mtime) &&
            same_time(now.ctime, identity_.ctime))
            return;
        die(file_ + " was changed by another program");
    }
    size_t size = bytes_.size();
    if (now.size != static_cast<off_t>(size) || size + 1 > READ_PART)
        die(file_ + " is not of the size written");
    if (!buffer_)
        buffer_.reset(new char[READ_PART]);
    ssize_t got = pread(fd_, buffer_.get(), size + 1, 0);
    check(got >= 0, "pread", file_);
    if (static_cast<size_t>(got) != size || memcmp(buffer_.get(), bytes_.data(), size) != 0)
        die(file_ + " does not hold the bytes written");
    identity_ = now;
    proven_ = now.times && times_prove(now.ctime, now.tick);
}

void ProfileFloor::write(const char *line, size_t size)
{
    make_sure_current(look());
    flock_or_die(lock_fd_, LOCK_EX);
    // The file's end, for the record of the append, found on the open file.
    struct statx sx;
    check(statx(fd_, "", AT_EMPTY_PATH, IDENTITY_WITHOUT_TIMES, &sx) == 0, "statx", file_);
    if (sx.stx_size != bytes_.size())
        die(file_ + " is not of the size written");
    begin_change(sx.stx_size, size);
    struct iovec bytes = {const_cast<char *>(line), size};
    check(pwritev2(fd_, &bytes, 1, -1, RWF_APPEND) == static_cast<ssize_t>(size), "pwritev2", file_);
    end_change();
    written_tick_ = coarse_now();
    identity_.size = static_cast<off_t>(sx.stx_size + size);
    identity_.times = false;
    proven_ = false;
    note_line(line, size);
    flock_or_die(lock_fd_, LOCK_UN);
}

void ProfileFloor::read(long item, char *text, size_t capacity)
{
    make_sure_current(look());
    const std::pair<size_t, size_t> &at = texts_[static_cast<size_t>(item)];
    size_t count = at.second < capacity - 1 ? at.second : capacity - 1;
    memcpy(text, bytes_.data() + at.first, count);
    text[count] = '\0';
}

void ProfileFloor::check_file()
{
    struct stat st;
    check(fstat(fd_, &st) == 0, "fstat", file_);
    std::string held(static_cast<size_t>(st.st_size), '\0');
    check(pread(fd_, &held[0], held.size(), 0) == static_cast<ssize_t>(held.size()), "pread", file_);
    if (held != bytes_)
        die(file_ + " does not hold the bytes written");
}

// SIGIOs of the registry's folder watches received by the process.
std::atomic<unsigned> folder_changes(0);

// Count a change in a watched folder's entries.
void on_sigio(int, siginfo_t *, void *)
{
    folder_changes.fetch_add(1, std::memory_order_relaxed);
}

// The registry pass's store, <prefix>/registry, made and used with LMDB and
// the system calls that the stand-in makes for the program's calls.
class RegistryFloor {
public:
    explicit RegistryFloor(const std::string &prefix) : prefix_(prefix) { set_folder(prefix + "/registry"); }
    ~RegistryFloor()
    {
        if (reader_)
            mdb_txn_abort(reader_);
        if (env_)
            mdb_env_close(env_);
        check(!writers_map_ || munmap(writers_map_, WRITERS_LOCK_SIZE) == 0, "munmap", writers_path_);
        for (int fd : {writers_fd_, watch_fds_[0], watch_fds_[1]})
            check(fd < 0 || close(fd) == 0, "close");
    }
    RegistryFloor(const RegistryFloor &) = delete;
    RegistryFloor &operator=(const RegistryFloor &) = delete;

    // RegCreateKeyA of the pass's key on no store: the store made, then the key.
    void create();
    // Set value name to the size bytes of text.
    void set(const char *name, const char *text, size_t size);
    // Copy value name's data into buffer (capacity bytes); returns its size.
    size_t query(const char *name, char *buffer, size_t capacity);
    // RegCloseKey: the store written to the disk, with its folder's entries.
    void close_key();

private:
    // A file as noted when the store was opened.
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
    };

    void set_folder(const std::string &folder);
    void make_store();
    void keep_from_exec();
    void watch_folders();
    FileId noted(const std::string &path);
    void check_same(const std::string &path, const FileId &id);
    void check_usable(bool changing);
    void put(const char *key, const void *data, size_t size, bool held);
    void grow(bool held);

    std::string prefix_, folder_, data_path_, lock_path_, writers_path_;
    int writers_fd_ = -1;
    unsigned char *writers_map_ = nullptr;
    int watch_fds_[2] = {-1, -1};
    unsigned taken_changes_ = 0;  // folder_changes when the files were last looked at
    FileId folder_id_, data_id_, writers_id_;
    MDB_env *env_ = nullptr;
    MDB_txn *reader_ = nullptr;  // reset between reads, renewed for each
    MDB_dbi table_ = 0;
    int data_fd_ = -1;  // LMDB's
};

// Use folder for the store, and the paths of its files in it.
void RegistryFloor::set_folder(const std::string &folder)
{
    folder_ = folder;
    data_path_ = folder + "/data.mdb";
    lock_path_ = folder + "/lock.mdb";
    writers_path_ = folder + "/writers.lock";
}

// Make the data file's descriptor, which LMDB opens without O_CLOEXEC,
// close-on-exec, then every other descriptor of the process open on the
// data file that lacks it, as the stand-in looks for them in /proc/self/fd
// (an fcntl for each descriptor, an fstat for each without FD_CLOEXEC).
void RegistryFloor::keep_from_exec()
{
    int flags = fcntl(data_fd_, F_GETFD);
    check(flags >= 0 && fcntl(data_fd_, F_SETFD, flags | FD_CLOEXEC) == 0, "fcntl", data_path_);
    struct stat data;
    check(fstat(data_fd_, &data) == 0, "fstat", data_path_);
    int listed = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(listed >= 0, "open", "/proc/self/fd");
    alignas(struct dirent64) char entries[4096];
    for (;;) {
        ssize_t got = getdents64(listed, entries, sizeof entries);
        check(got >= 0, "getdents64", "/proc/self/fd");
        if (got == 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            at += entry->d_reclen;
            char *end = nullptr;
            long number = strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || number == listed)
                continue;
            int fd = static_cast<int>(number);
            int fd_flags = fcntl(fd, F_GETFD);
            if (fd_flags < 0 && errno == EBADF)
                continue;
            check(fd_flags >= 0, "fcntl F_GETFD");
            if (fd_flags & FD_CLOEXEC)
                continue;
            struct stat st;
            if (fstat(fd, &st) != 0) {
                check(errno == EBADF, "fstat");
                continue;
            }
            if (st.st_dev == data.st_dev && st.st_ino == data.st_ino)
                check(fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0, "fcntl F_SETFD");
        }
    }
    check(close(listed) == 0, "close", "/proc/self/fd");
}

// Watch the entries of the store's folder and of the prefix (dnotify: each
// change sends SIGIO), so that a call tells a file removed or replaced with
// no system call, as the stand-in's calls do.
void RegistryFloor::watch_folders()
{
    struct sigaction action = {};
    action.sa_sigaction = on_sigio;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    check(sigemptyset(&action.sa_mask) == 0 && sigaction(SIGIO, &action, nullptr) == 0, "sigaction SIGIO");
    const std::string folders[2] = {folder_, prefix_};
    for (int n = 0; n < 2; ++n) {
        watch_fds_[n] = open(folders[n].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        check(watch_fds_[n] >= 0, "open", folders[n]);
        check(fcntl(watch_fds_[n], F_SETSIG, SIGIO) == 0, "fcntl F_SETSIG", folders[n]);
        check(fcntl(watch_fds_[n], F_NOTIFY, DN_CREATE | DN_DELETE | DN_RENAME | DN_MULTISHOT) == 0,
              "fcntl F_NOTIFY", folders[n]);
    }
}

// The file at path as it is now (a stat).
RegistryFloor::FileId RegistryFloor::noted(const std::string &path)
{
    struct stat st;
    check(stat(path.c_str(), &st) == 0, "stat", path);
    return {st.st_dev, st.st_ino};
}

// End the run unless path is still the file noted as id (a stat).
void RegistryFloor::check_same(const std::string &path, const FileId &id)
{
    FileId now = noted(path);
    if (now.dev != id.dev || now.ino != id.ino)
        die(path + " was replaced while the store was open");
}

// Before a call on the store, as the stand-in looks: the folder and its
// files again when a watch has seen the folders' entries change; else,
// before a change, the folder at its path (which a move of a folder above
// the prefix takes away unseen).
void RegistryFloor::check_usable(bool changing)
{
    unsigned changes = folder_changes.load(std::memory_order_relaxed);
    if (changes != taken_changes_) {
        taken_changes_ = changes;
        check_same(folder_, folder_id_);
        check_same(data_path_, data_id_);
        check_same(writers_path_, writers_id_);
    } else if (changing) {
        check_same(folder_, folder_id_);
    }
}

// Grow the data file by one step into disk space set aside first, and map
// all of it, under the writers' lock (taken here unless held). The file
// size limit is read first, as the stand-in reads it before each growth.
void RegistryFloor::grow(bool held)
{
    struct rlimit limit;
    check(getrlimit(RLIMIT_FSIZE, &limit) == 0, "getrlimit");
    if (!held)
        flock_or_die(writers_fd_, LOCK_EX);
    struct stat st;
    check(fstat(data_fd_, &st) == 0, "fstat", data_path_);
    MDB_stat info;
    check_mdb(mdb_env_stat(env_, &info), "mdb_env_stat");
    size_t size = static_cast<size_t>(st.st_size);
    size_t step = size < INITIAL_DATA_SIZE ? INITIAL_DATA_SIZE - size : size < GROWTH_STEP_MAX ? size : GROWTH_STEP_MAX;
    size_t wanted = size + step < STORE_LIMIT ? size + step : STORE_LIMIT;
    if (limit.rlim_cur != RLIM_INFINITY && wanted > limit.rlim_cur)
        wanted = static_cast<size_t>(limit.rlim_cur);
    wanted = wanted / info.ms_psize * info.ms_psize;
    if (wanted <= size)
        die("the store is as large as it may be");
    int err = fallocate(data_fd_, 0, static_cast<off_t>(size), static_cast<off_t>(wanted - size));
    check(err == 0, "fallocate", data_path_);
    check_mdb(mdb_env_set_mapsize(env_, wanted), "mdb_env_set_mapsize");
    if (!held)
        flock_or_die(writers_fd_, LOCK_UN);
}

// Put key: the size bytes at data in one write transaction, under the
// writers' lock (taken around it unless held); a put that finds the map
// full is made again once the data file has grown.
void RegistryFloor::put(const char *key, const void *data, size_t size, bool held)
{
    MDB_val name = {strlen(key), const_cast<char *>(key)};
    MDB_val value = {size, const_cast<void *>(data)};
    for (;;) {
        if (!held)
            flock_or_die(writers_fd_, LOCK_EX);
        MDB_txn *txn = nullptr;
        check_mdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
        int rc = mdb_put(txn, table_, &name, &value, 0);
        if (rc == MDB_SUCCESS)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
        if (!held)
            flock_or_die(writers_fd_, LOCK_UN);
        if (rc != MDB_MAP_FULL) {
            check_mdb(rc, "mdb_put");
            return;
        }
        grow(held);
    }
}

// Make a new, empty store in a folder beside its place, under its writers'
// lock, and move it into place, as the stand-in makes one.
void RegistryFloor::make_store()
{
    struct stat st;
    check_missing(stat(folder_.c_str(), &st), "stat", folder_);
    // The folders of new stores that dead processes left: a new prefix holds none.
    for (const std::string &name : folder_entries(prefix_)) {
        if (name.compare(0, strlen(NEW_STORE_STEM), NEW_STORE_STEM) == 0)
            die(prefix_ + " holds the new store " + name + " of another process");
    }
    std::string made = prefix_ + "/" + NEW_STORE_STEM + std::to_string(getpid()) + "-XXXXXX";
    check(mkdtemp(&made[0]) != nullptr, "mkdtemp", made);
    const std::string place = folder_;
    set_folder(made);
    writers_map_ = make_lock_file(made, writers_path_, WRITERS_LOCK_SIZE, writers_fd_);
    flock_or_die(writers_fd_, LOCK_EX);
    check_missing(lstat(lock_path_.c_str(), &st), "lstat", lock_path_);
    check_missing(stat(data_path_.c_str(), &st), "stat", data_path_);

    // The first two pages' disk space set aside, then LMDB's environment
    // with a map of two pages: LMDB sets the file to the map's size.
    size_t headers = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    check_missing(stat(data_path_.c_str(), &st), "stat", data_path_);
    int fd = open(data_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    check(fd >= 0, "open", data_path_);
    check(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(headers)) == 0, "fallocate", data_path_);
    check(close(fd) == 0, "close", data_path_);
    check_mdb(mdb_env_create(&env_), "mdb_env_create");
    check_mdb(mdb_env_set_mapsize(env_, headers), "mdb_env_set_mapsize");
    check_mdb(mdb_env_open(env_, made.c_str(), ENVIRONMENT_FLAGS, 0600), "mdb_env_open");
    check_mdb(mdb_env_get_fd(env_, &data_fd_), "mdb_env_get_fd");
    keep_from_exec();

    // The folders watched, then the folder and its files noted.
    watch_folders();
    folder_id_ = noted(folder_);
    check(fstat(data_fd_, &st) == 0, "fstat", data_path_);
    data_id_ = {st.st_dev, st.st_ino};
    writers_id_ = noted(writers_path_);
    check_same(data_path_, data_id_);
    taken_changes_ = folder_changes.load(std::memory_order_relaxed);

    // The new store checked in a read transaction: its meta pages read,
    // the file's size looked at, and it is found empty.
    struct rlimit limit;
    check(getrlimit(RLIMIT_FSIZE, &limit) == 0, "getrlimit");
    check_mdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_), "mdb_txn_begin");
    MDB_stat info;
    check_mdb(mdb_env_stat(env_, &info), "mdb_env_stat");
    char meta[256];
    check(pread(data_fd_, meta, sizeof meta, 0) == static_cast<ssize_t>(sizeof meta), "pread", data_path_);
    check(pread(data_fd_, meta, sizeof meta, info.ms_psize) == static_cast<ssize_t>(sizeof meta), "pread",
          data_path_);
    check(fstat(data_fd_, &st) == 0 && static_cast<size_t>(st.st_size) == headers, "fstat", data_path_);
    check_mdb(mdb_dbi_open(reader_, nullptr, 0, &table_), "mdb_dbi_open");
    MDB_val first = {strlen(FIRST_ENTRY), const_cast<char *>(FIRST_ENTRY)};
    MDB_val found;
    if (mdb_get(reader_, table_, &first, &found) != MDB_NOTFOUND)
        die("a new store holds an entry");
    mdb_txn_reset(reader_);

    // Its first entry, under the lock held since the making.
    check_usable(true);
    put(FIRST_ENTRY, FIRST_ENTRY_TEXT, strlen(FIRST_ENTRY_TEXT), true);
    flock_or_die(writers_fd_, LOCK_UN);
    check(rename(made.c_str(), place.c_str()) == 0, "rename", made);
    set_folder(place);
}

void RegistryFloor::create()
{
    make_store();
    // RegCreateKeyA's own part: the file size limit read, the key looked
    // for in a read transaction (after the store's files are looked at
    // again, their folder having changed), then made in a write transaction.
    struct rlimit limit;
    check(getrlimit(RLIMIT_FSIZE, &limit) == 0, "getrlimit");
    check_usable(false);
    flock_or_die(writers_fd_, LOCK_SH);
    check_mdb(mdb_txn_renew(reader_), "mdb_txn_renew");
    MDB_val key = {strlen(REGISTRY_KEY_PATH), const_cast<char *>(REGISTRY_KEY_PATH)};
    MDB_val found;
    int rc = mdb_get(reader_, table_, &key, &found);
    mdb_txn_reset(reader_);
    flock_or_die(writers_fd_, LOCK_UN);
    if (rc != MDB_NOTFOUND)
        die("a new store holds the key");
    check_usable(true);
    put(REGISTRY_KEY_PATH, "", 0, false);
}

void RegistryFloor::set(const char *name, const char *text, size_t size)
{
    check_usable(true);
    put(name, text, size, false);
}

size_t RegistryFloor::query(const char *name, char *buffer, size_t capacity)
{
    check_usable(false);
    flock_or_die(writers_fd_, LOCK_SH);
    check_mdb(mdb_txn_renew(reader_), "mdb_txn_renew");
    MDB_val key = {strlen(name), const_cast<char *>(name)};
    MDB_val found;
    int rc = mdb_get(reader_, table_, &key, &found);
    size_t size = rc == MDB_SUCCESS ? found.mv_size : 0;
    if (rc == MDB_SUCCESS && size <= capacity)
        memcpy(buffer, found.mv_data, size);
    mdb_txn_reset(reader_);
    flock_or_die(writers_fd_, LOCK_UN);
    check_mdb(rc, "mdb_get");
    if (size > capacity)
        die(std::string("no room for the data of ") + name);
    return size;
}

void RegistryFloor::close_key()
{
    check_mdb(mdb_env_sync(env_, 1), "mdb_env_sync");
    sync_folder(folder_);
    sync_folder(prefix_);
}

// Time the profile pass made with ProfileFloor in the prefix, between the
// points store_timings takes: the whole pass, or with parts (not NULL) each
// part of bench::PROFILE_PARTS, whose sum is returned. Milliseconds.
double time_profile(const std::string &prefix, double *parts)
{
    ProfileFloor floor(prefix);
    char line[2 * TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    double times[bench::PROFILE_PART_COUNT + 1] = {0, 0, 0, 0};
    times[0] = bench::now_seconds();
    for (long index = 0; index < ITEM_COUNT; ++index) {
        int length = item_line(line, sizeof line, index);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof line)
            die("cannot make the line of an item");
        size_t size = static_cast<size_t>(length);
        if (index == 0) {
            floor.first_write(line, size);
            if (parts)
                times[1] = bench::now_seconds();
        } else {
            floor.write(line, size);
        }
    }
    if (parts)
        times[2] = bench::now_seconds();
    for (long index = 0; index < ITEM_COUNT; ++index)
        floor.read(index, text, sizeof text);
    times[3] = bench::now_seconds();

    floor.check_file();
    char expected[TEXT_BUFFER_SIZE];
    snprintf(expected, sizeof expected, VALUE_TEXT_FORMAT, static_cast<long>(ITEM_COUNT - 1));
    if (strcmp(text, expected) != 0)
        die(std::string("the last read gave back \"") + text + "\"");
    if (!parts)
        return (times[3] - times[0]) * 1000;
    double ms = 0;
    for (size_t n = 0; n < bench::PROFILE_PART_COUNT; ++n)
        ms += parts[n] = (times[n + 1] - times[n]) * 1000;
    return ms;
}

// Time the registry pass made with RegistryFloor in the prefix, as
// time_profile times the profile pass (parts: bench::REGISTRY_PARTS).
double time_registry(const std::string &prefix, double *parts)
{
    RegistryFloor floor(prefix);
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    double times[bench::SPLIT_COUNT + 1] = {0, 0, 0, 0, 0};
    times[0] = bench::now_seconds();
    floor.create();
    if (parts)
        times[1] = bench::now_seconds();
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(name, sizeof name, VALUE_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        floor.set(name, text, strlen(text));
    }
    if (parts)
        times[2] = bench::now_seconds();
    size_t size = 0;
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(name, sizeof name, VALUE_NAME_FORMAT, index);
        size = floor.query(name, text, sizeof text);
    }
    if (parts)
        times[3] = bench::now_seconds();
    floor.close_key();
    times[4] = bench::now_seconds();

    char expected[TEXT_BUFFER_SIZE];
    snprintf(expected, sizeof expected, VALUE_TEXT_FORMAT, static_cast<long>(ITEM_COUNT - 1));
    if (size != strlen(expected) || memcmp(text, expected, size) != 0)
        die("the last query gave back another text");
    if (!parts)
        return (times[4] - times[0]) * 1000;
    double ms = 0;
    for (size_t n = 0; n < bench::SPLIT_COUNT; ++n)
        ms += parts[n] = (times[n + 1] - times[n]) * 1000;
    return ms;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: store_floor --one-pass profile|registry [--split] [--out FILE]";
    const char *one_pass = nullptr;
    const char *out_path = nullptr;
    bool split = false;
    for (int n = 1; n < argc; ++n) {
        if (strcmp(argv[n], "--split") == 0)
            split = true;
        else if (strcmp(argv[n], "--one-pass") == 0 && n + 1 < argc)
            one_pass = argv[++n];
        else if (strcmp(argv[n], "--out") == 0 && n + 1 < argc)
            out_path = argv[++n];
        else
            die(usage);
    }
    if (!one_pass || (strcmp(one_pass, "profile") != 0 && strcmp(one_pass, "registry") != 0))
        die(usage);
    bench::Store store = strcmp(one_pass, "profile") == 0 ? bench::Store::profile : bench::Store::registry;

    // A new prefix, set up first as store_timings sets it up: the pass is
    // timed on a new file or a new registry store, not on a new prefix.
    bench::StoreSpace space;
    if (!space.ok() || space.profile_file_path("bench.ini").empty())
        die(space.error());
    const char *prefix = getenv("INIREG_PREFIX");
    if (!prefix || !*prefix)
        die("no INIREG_PREFIX for the new prefix");

    double parts[bench::SPLIT_COUNT] = {0, 0, 0, 0};
    double ms = store == bench::Store::profile ? time_profile(prefix, split ? parts : nullptr)
                                               : time_registry(prefix, split ? parts : nullptr);
    if (!bench::write_text(out_path, bench::one_pass_line(store, ms, split ? parts : nullptr)))
        die(out_path ? std::string("cannot write ") + out_path : std::string("cannot write the results"));
    return 0;
}
