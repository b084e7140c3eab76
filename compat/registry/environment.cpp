// The LMDB environment that holds a registry store.
#include "registry/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "os/fault.h"
#include "os/file_size_signal.h"
#include "os/io.h"
#include "registry/lmdb_guarded.h"
#include "registry/page_check.h"
#include "text/registry_record.h"

namespace compat {
namespace registry {

const char DATA_FILE[] = "/data.mdb";
const char LOCK_FILE[] = "/lock.mdb";
const char WRITERS_FILE[] = "/writers.lock";

const size_t INITIAL_DATA_SIZE = 64 * 1024;
const size_t GROWTH_STEP_MAX = 1024 * 1024;
size_t growth_step_override = 0;

namespace {

const char FORMAT_KEY[] = "mformat";
// The format entries, by Format (Format::none has none).
const char *const FORMAT_TEXTS[] = {"",
                                    "inireg registry 1",
                                    "inireg registry 2",
                                    "inireg registry 3",
                                    "inireg registry 4"};
const size_t FORMAT_TEXT_SIZE = 17;
// Tries at opening an environment that another process is opening or closing.
const int OPEN_TRIES = 100;
// LMDB's lock file holds a slot for each process that has the store open
// (with MDB_NOTLS a slot is tied to the store's one read transaction, kept
// while the store is open), 64 bytes each after a header of 128: LMDB's
// default of 126 slots is 8 KiB. Slots for READER_SLOTS processes, 262,272
// bytes, are asked for by every opener, since the first process to open a
// store sizes the file (larger, never smaller) and the others take its size.
// Where the disk or the file size limit leaves no room for them, LMDB's
// default, which fits any lock file of that many slots already there.
const unsigned int READER_SLOTS = 4096;
const unsigned int FEW_READER_SLOTS = 126;

// Bytes of LMDB's lock file given disk space ahead, for each slot count:
// the whole file as LMDB makes it, and room to spare.
struct LockRoom {
    unsigned int readers;
    off_t bytes;
};
const LockRoom LOCK_ROOMS[] = {
    {READER_SLOTS, 128 + 64 * off_t(READER_SLOTS) + 8192},
    {FEW_READER_SLOTS, 16384},
};

// Environments that faulted again while they were being closed after a
// fault: never to be used, kept where a leak checker sees them. Made once
// and never destroyed, so that they are still seen at the process's end,
// after the static objects are gone.
std::vector<MDB_env *> &abandoned_environments = *new std::vector<MDB_env *>;

// Transactions that faulted while they were being aborted after a fault
// (a reader's slot in a lock file cut short, say): kept as their
// environments are.
std::vector<MDB_txn *> &abandoned_transactions = *new std::vector<MDB_txn *>;

// Cursors of read transactions that faulted while they were being closed:
// kept as their transactions are.
std::vector<MDB_cursor *> &abandoned_cursors = *new std::vector<MDB_cursor *>;

// LMDB calls that write or open files count for the fault injection of
// os/fault.h like the system calls they make: a commit as a pwrite, a sync
// as an fsync, an open as an open. Returns true, with error set, when this
// one is to fail.
bool lmdb_fault(os::Call call, int &error)
{
    return os::injected_fault(call, error);
}

// Give the lock file of the environment in folder its disk space before
// LMDB maps it: on a full disk, the first write to a mapped page that has no
// space behind it would end the process (SIGBUS) instead of failing. The
// file's size is left as it is, since every process sizes its reader table
// by it; one larger than the room (made by another program) gets space for
// all of it. Sets readers to the slots to ask LMDB for: the most of
// LOCK_ROOMS that there is room for. Returns 0, or ENOSPC, EDQUOT or EFBIG
// when there is room for none. Where no space can be set aside (the file
// cannot be opened here, or the file system does not support it), LMDB is
// left to open the file as it will.
int reserve_lock_file(const std::string &folder, unsigned int &readers)
{
    readers = READER_SLOTS;
    os::Fd fd(os::open_file(folder + LOCK_FILE, O_RDWR | O_CREAT, 0600));
    if (!fd.valid())
        return 0;
    struct stat st;
    if (!os::stat_fd(fd.get(), st))
        return 0;
    os::FileSizeSignalGuard guard;
    int err = 0;
    for (const LockRoom &room : LOCK_ROOMS) {
        err = os::reserve_space(fd.get(), 0, room.bytes > st.st_size ? room.bytes : st.st_size, true);
        if (err == 0)
            readers = room.readers;
        if (err != ENOSPC && err != EDQUOT && err != EFBIG)
            return 0;
    }
    return err;
}

// Give the data file of the environment in folder disk space for its first
// map_size bytes before LMDB opens it with a writable map. LMDB sets the
// file to the map's size, and writes the header pages of a new environment
// itself, with write calls: pages so written get no blocks of their own
// until they are written out, only the file system's promise to find them
// then (delayed allocation; while it finds them, st_blocks is a page short
// of the file's size for a moment). Set aside first, every page of the file
// has its blocks from the moment the file reaches it, as the pages that
// grow_data_file adds do. The file's size is left as it is: LMDB takes an
// empty file for a new environment. A file as large as map_size is left
// alone: it has grown only into space set aside. Returns 0, or ENOSPC,
// EDQUOT or EFBIG when there is no room. Where no space can be set aside
// (the file cannot be opened here, or the file system does not support
// it), LMDB is left to open and write the file as it will: its writes get
// their space or fail.
int reserve_data_file(const std::string &folder, size_t map_size)
{
    std::string path = folder + DATA_FILE;
    struct stat st;
    if (os::stat_path(path, st) && static_cast<unsigned long long>(st.st_size) >= map_size)
        return 0;
    os::Fd fd(os::open_file(path, O_RDWR | O_CREAT, 0600));
    if (!fd.valid())
        return 0;
    os::FileSizeSignalGuard guard;
    int err = os::reserve_space(fd.get(), 0, static_cast<off_t>(map_size), true);
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? err : 0;
}


// Keep the descriptors of env, just opened by LMDB with flags, from every
// program that this process runs. LMDB opens the data file
// without O_CLOEXEC (as listing /proc/self/fd before and after an open
// shows; its lock file, and the data file's second descriptor for the
// meta pages of a writer without a writable map, are opened with it on
// the builds tried): a program that runs another after giving up its
// privileges would hand it the store, open for writing. FD_CLOEXEC is set
// on the data file's descriptor, then on every other descriptor of the
// process open on the data file or on the lock file (lock_path, unless
// MDB_NOLOCK) that lacks it, whichever build of LMDB opened them. Marked
// by the files they are open on rather than as the descriptors the open
// added: another thread of the program may open descriptors of its own
// meanwhile, which are not the stand-in's to change. Made right after the
// open, in the same call (one that the registry calls make under the call
// lock, os/call_lock.h, so that no other call of the stand-in's opens or
// closes a descriptor meanwhile): a thread of the program that runs a
// program in between still hands it these descriptors, LMDB offering no
// way to open with O_CLOEXEC. Where /proc is not mounted,
// only the data file's is marked. Costs a stat of the lock file, one
// listing of /proc/self/fd, an fcntl for each descriptor and an fstat for
// each without FD_CLOEXEC, once per open of an environment. Returns 0, or
// an errno value or LMDB result.
int keep_from_exec(MDB_env *env, const std::string &lock_path, unsigned int flags)
{
    int fd = -1;
    int rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    struct stat st;
    if (!os::set_close_on_exec(fd) || !os::stat_fd(fd, st))
        return errno;
    os::FileKey files[2];
    files[0] = {st.st_dev, st.st_ino};
    size_t count = 1;
    if (!(flags & MDB_NOLOCK)) {
        if (!os::stat_path(lock_path, st))
            return errno;
        files[count++] = {st.st_dev, st.st_ino};
    }
    int err = os::close_on_exec_on_files(files, count);
    return err == ENOENT ? 0 : err;
}

// Whether an environment whose mdb_env_open failed with rc may be closed:
// a failure found before LMDB maps anything (no such file, no permission,
// another process opening it at the same moment, a file of another kind, a
// lock file that the file size limit keeps from its size). After any other
// (a data file that could not be resized, an I/O error), LMDB may hold a
// map it can no longer tell the size of: the environment is abandoned.
bool may_close_after(int rc)
{
    static const int early[] = {ENOENT, EACCES, EPERM, EROFS, EAGAIN, EBUSY, EFBIG, ENOMEM, EINVAL,
                                MDB_INVALID, MDB_VERSION_MISMATCH};
    for (int code : early) {
        if (rc == code)
            return true;
    }
    return false;
}

// The size the data file grows to from size, within limit and size_limit
// (both at least size), rounded down to whole pages of page_size.
size_t next_size(size_t size, size_t limit, rlim_t size_limit, size_t page_size)
{
    size_t step = growth_step_override;
    if (step == 0)
        step = size < INITIAL_DATA_SIZE ? INITIAL_DATA_SIZE - size : size < GROWTH_STEP_MAX ? size : GROWTH_STEP_MAX;
    size_t wanted = size + step;
    if (wanted > limit)
        wanted = limit;
    if (size_limit != RLIM_INFINITY && wanted > size_limit)
        wanted = static_cast<size_t>(size_limit);
    return wanted / page_size * page_size;
}

// The text of a format entry, copied out of the map.
bool format_is(const inireg_copy &found, const char *format, size_t size)
{
    return found.size == size && memcmp(found.bytes, format, size) == 0;
}

// Close env, made by mdb_env_create and then used by guarded calls;
// abandoned when the close faults. Returns false then.
bool close_made(MDB_env *env)
{
    if (inireg_env_close(env) == MDB_SUCCESS)
        return true;
    abandon_environment(env);
    return false;
}

}  // namespace

int set_map_size(MDB_env *env, size_t size, size_t &map_size)
{
    int rc = inireg_env_set_mapsize(env, size);
    if (rc == MDB_SUCCESS)
        map_size = size;
    return rc == MDB_SUCCESS || rc == INIREG_LMDB_FAULT ? rc : MAP_LOST;
}

int open_environment(const std::string &folder, unsigned int flags, size_t map_size, MDB_env *&env)
{
    // Made before LMDB opens anything: nothing may throw between the open
    // and the marking of its descriptors.
    const std::string lock_path = folder + LOCK_FILE;
    unsigned int readers = READER_SLOTS;
    if (!(flags & MDB_NOLOCK)) {
        if (int err = reserve_lock_file(folder, readers))
            return err;
    }
    if (flags & MDB_WRITEMAP) {
        if (int err = reserve_data_file(folder, map_size))
            return err;
    }
    for (int attempt = 1;; ++attempt) {
        MDB_env *made = nullptr;
        int rc = mdb_env_create(&made);
        if (rc != MDB_SUCCESS)
            return rc;
        rc = mdb_env_set_mapsize(made, map_size);
        if (rc == MDB_SUCCESS)
            rc = mdb_env_set_maxreaders(made, readers);
        if (rc == MDB_SUCCESS)
            rc = mdb_env_set_assert(made, inireg_lmdb_assertion);
        // A failure injected in the open's place leaves nothing open.
        bool opened = false;
        if (rc == MDB_SUCCESS && lmdb_fault(os::Call::open, rc)) {
        } else if (rc == MDB_SUCCESS) {
            opened = true;
            os::FileSizeSignalGuard guard;
            rc = inireg_env_open(made, folder.c_str(), flags, 0600);
        }
        if (rc == MDB_SUCCESS) {
            // An environment whose descriptors cannot be kept from the
            // programs this process runs is not used.
            rc = keep_from_exec(made, lock_path, flags);
            if (rc == MDB_SUCCESS) {
                env = made;
                return rc;
            }
            return close_made(made) ? rc : INIREG_LMDB_FAULT;
        }
        if (opened && (rc == INIREG_LMDB_FAULT || !may_close_after(rc))) {
            // Its descriptors stay open until the process ends: kept from
            // the programs it runs as far as they can be, the open having
            // failed either way.
            (void)keep_from_exec(made, lock_path, flags);
            abandon_environment(made);
            return rc;
        }
        if (!close_made(made))
            return INIREG_LMDB_FAULT;
        // A file size limit below the lock file that LMDB would make for
        // every slot: the few of a lock file that may be there already.
        if (rc == EFBIG && readers > FEW_READER_SLOTS) {
            readers = FEW_READER_SLOTS;
            continue;
        }
        if ((rc != EAGAIN && rc != EBUSY) || attempt == OPEN_TRIES)
            return rc;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

size_t read_map_size(size_t file_size)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pages = file_size / page + (file_size % page != 0);
    return (pages > 2 ? pages : 2) * page;
}

int begin_transaction(MDB_env *env, unsigned int flags, MDB_txn *&txn)
{
    int rc = inireg_txn_begin(env, flags, &txn);
    unsigned int env_flags = 0;
    if (rc == MDB_MAP_RESIZED && mdb_env_get_flags(env, &env_flags) == MDB_SUCCESS && (env_flags & MDB_RDONLY)) {
        // Read-only, the map may be of any size: LMDB never sizes the file.
        MDB_envinfo info;
        rc = inireg_env_info(env, &info);
        size_t map_size = rc == MDB_SUCCESS ? info.me_mapsize : 0;
        if (rc == MDB_SUCCESS)
            rc = adopt_file_size(env, map_size);
        if (rc == MDB_SUCCESS)
            rc = inireg_txn_begin(env, flags, &txn);
    }
    if (rc == MDB_READERS_FULL) {
        int dead = 0;
        rc = inireg_reader_check(env, &dead);
        if (rc == MDB_SUCCESS)
            rc = dead > 0 ? inireg_txn_begin(env, flags, &txn) : MDB_READERS_FULL;
    }
    return rc;
}

int commit_transaction(MDB_txn *txn)
{
    int error = 0;
    if (lmdb_fault(os::Call::pwrite, error)) {
        int aborted = inireg_txn_abort(txn);
        return aborted == MDB_SUCCESS ? error : aborted;
    }
    // Through the writable map a commit writes no page with a system call,
    // and never makes the file larger: no SIGXFSZ to hold off.
    return inireg_txn_commit(txn);
}

int data_file_size(MDB_env *env, size_t &size)
{
    int fd = -1;
    int rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    struct stat st;
    if (!os::stat_fd(fd, st))
        return errno;
    size = static_cast<size_t>(st.st_size);
    return 0;
}

int adopt_file_size(MDB_env *env, size_t &map_size)
{
    size_t size = 0;
    int rc = data_file_size(env, size);
    if (rc != 0)
        return rc;
    unsigned int env_flags = 0;
    rc = mdb_env_get_flags(env, &env_flags);
    if (rc != MDB_SUCCESS)
        return rc;
    if (env_flags & MDB_RDONLY)
        size = read_map_size(size);
    // Never below the map: LMDB would cut the file to the size given.
    return size > map_size ? set_map_size(env, size, map_size) : MDB_SUCCESS;
}

int grow_data_file(MDB_env *env, size_t limit, rlim_t size_limit, size_t &map_size)
{
    size_t size = 0;
    int rc = data_file_size(env, size);
    if (rc != 0)
        return rc;
    if (size > map_size)
        return set_map_size(env, size, map_size);
    MDB_stat stat;
    rc = inireg_env_stat(env, &stat);
    if (rc != MDB_SUCCESS)
        return rc;
    size_t page = stat.ms_psize;
    size_t wanted = next_size(size, limit > size ? limit : size, size_limit > size ? size_limit : size, page);
    if (wanted <= size)
        return size_limit != RLIM_INFINITY && size_limit <= limit ? EFBIG : MDB_MAP_FULL;
    int fd = -1;
    rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    // On a disk too full for a whole step, smaller steps, down to one page.
    int err = 0;
    for (size_t step = wanted - size;; step = step / 2 / page * page) {
        {
            os::FileSizeSignalGuard guard;
            err = os::reserve_space(fd, static_cast<off_t>(size), static_cast<off_t>(step), false);
        }
        if (err == 0) {
            wanted = size + step;
            break;
        }
        if ((err != ENOSPC && err != EDQUOT) || step <= page)
            return err;
    }
    return set_map_size(env, wanted, map_size);
}

int fill_data_file(MDB_env *env)
{
    size_t size = 0;
    int rc = data_file_size(env, size);
    if (rc != 0 || size == 0)
        return rc;
    int fd = -1;
    rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    os::FileSizeSignalGuard guard;
    return os::reserve_space(fd, 0, static_cast<off_t>(size), false);
}

LONG check_format(MDB_txn *txn, MDB_dbi table, Format &format)
{
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    char text[FORMAT_TEXT_SIZE + 1];
    inireg_copy found = {text, sizeof text, 0};
    int rc = inireg_get(txn, table, &key, &found);
    if (rc == MDB_NOTFOUND) {
        MDB_stat stat;
        rc = inireg_stat(txn, table, &stat);
        if (rc != MDB_SUCCESS)
            return status_from_lmdb(rc);
        format = Format::none;
        return stat.ms_entries == 0 ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
    }
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    for (Format known : {Format::plain_map, Format::lock_file, Format::ascii_names, Format::current}) {
        if (format_is(found, FORMAT_TEXTS[static_cast<int>(known)], FORMAT_TEXT_SIZE)) {
            format = known;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_REGISTRY_CORRUPT;
}

int mark_format(MDB_cursor *cursor, Format format)
{
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    if (format == Format::none) {
        int rc = inireg_cursor_del_key(cursor, &key);
        return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
    }
    MDB_val value = {FORMAT_TEXT_SIZE, const_cast<char *>(FORMAT_TEXTS[static_cast<int>(format)])};
    return inireg_cursor_put(cursor, &key, &value, 0);
}

LONG read_metas(MDB_env *env, MetaPages &metas)
{
    int fd = -1;
    int rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    return read_meta_pages(fd, metas);
}

LONG check_structure(MDB_txn *txn, const MetaPages &metas, MetaRule rule)
{
    MDB_env *env = mdb_txn_env(txn);
    MDB_stat stat;
    int fd = -1;
    int rc = inireg_env_stat(env, &stat);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    // LMDB takes its page size from the meta page it picked when it opened.
    if (stat.ms_psize != metas.page_size)
        return ERROR_REGISTRY_CORRUPT;
    return check_pages(fd, metas, rule, mdb_txn_id(txn));
}

void abandon_environment(MDB_env *env)
{
    if (!env)
        return;
    try {
        abandoned_environments.push_back(env);
    } catch (const std::bad_alloc &) {
    }
}

void abandon_transaction(MDB_txn *txn)
{
    if (!txn)
        return;
    try {
        abandoned_transactions.push_back(txn);
    } catch (const std::bad_alloc &) {
    }
}

void abandon_cursor(MDB_cursor *cursor)
{
    if (!cursor)
        return;
    try {
        abandoned_cursors.push_back(cursor);
    } catch (const std::bad_alloc &) {
    }
}

void close_environment_after_fault(MDB_env *env, MDB_txn *txn)
{
    bool whole = true;
    if (txn)
        whole = inireg_txn_abort(txn) == MDB_SUCCESS;
    if (!whole)
        abandon_transaction(txn);
    if (whole && env)
        whole = inireg_env_close(env) == MDB_SUCCESS;
    if (!whole)
        abandon_environment(env);
}

LONG probe_store(const std::string &folder, bool writable, bool read_format, Format &format, LONG &format_status)
{
    // LMDB takes the page size and the second meta page's place from the
    // first one: both are checked before LMDB reads them.
    MetaPages metas;
    size_t map_size = 0;
    {
        os::Fd data(os::open_file(folder + DATA_FILE, O_RDONLY));
        if (!data.valid())
            return status_from_lmdb(errno);
        LONG status = read_meta_pages(data.get(), metas);
        if (status != ERROR_SUCCESS)
            return status;
        // The map is what the file needs, not the most a store may grow
        // to: under a limit of the address space (RLIMIT_AS) a map of
        // DEFAULT_MAP_SIZE would fail for a store of any size.
        struct stat st;
        if (!os::stat_fd(data.get(), st))
            return status_from_lmdb(errno);
        map_size = read_map_size(static_cast<size_t>(st.st_size));
    }
    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    format_status = ERROR_SUCCESS;
    int rc = open_environment(folder, MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, map_size, env);
    if (rc == INIREG_LMDB_FAULT)
        return ERROR_REGISTRY_CORRUPT;
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    MDB_envinfo info;
    MDB_stat stat;
    int fd = -1;
    rc = inireg_env_info(env, &info);
    if (rc == MDB_SUCCESS)
        rc = inireg_env_stat(env, &stat);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_get_fd(env, &fd);
    // The size is taken after the header was read: writers write pages
    // before the header that counts them.
    struct stat file;
    if (rc == MDB_SUCCESS && !os::stat_fd(fd, file))
        rc = errno;
    bool cut_short = rc == MDB_SUCCESS && static_cast<unsigned long long>(info.me_last_pgno + 1) * stat.ms_psize >
                                              static_cast<unsigned long long>(file.st_size);
    if (rc == MDB_SUCCESS && !cut_short && read_format) {
        int read = inireg_txn_begin(env, MDB_RDONLY, &txn);
        if (read == INIREG_LMDB_FAULT)
            rc = read;
        if (read != MDB_SUCCESS) {
            txn = nullptr;
            format_status = status_from_lmdb(read);
        }
    }
    // Without a lock file, LMDB reads the newest meta page; no writer is
    // at work (see probe_store in environment.h), so the pages read now
    // are the snapshot's.
    if (rc == MDB_SUCCESS && txn) {
        format_status = read_metas(env, metas);
        if (format_status == ERROR_SUCCESS)
            format_status = check_structure(txn, metas, MetaRule::newest);
    }
    if (rc == MDB_SUCCESS && txn && format_status == ERROR_SUCCESS) {
        MDB_dbi table;
        int read = inireg_dbi_open(txn, 0, &table);
        format_status = read == MDB_SUCCESS ? check_format(txn, table, format) : status_from_lmdb(read);
        if (read == INIREG_LMDB_FAULT)
            rc = read;
    }
    // The transaction and the environment are closed, each guarded, after
    // a fault too (check_format's is told as ERROR_REGISTRY_CORRUPT);
    // one whose close faults is abandoned.
    bool closed = !txn || inireg_txn_abort(txn) == MDB_SUCCESS;
    if (!closed)
        abandon_environment(env);
    if (!closed || !close_made(env) || rc == INIREG_LMDB_FAULT)
        return ERROR_REGISTRY_CORRUPT;
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    if (cut_short)
        return ERROR_REGISTRY_CORRUPT;
    if (writable && !os::can_access(folder + DATA_FILE, W_OK))
        return status_from_lmdb(errno);
    return ERROR_SUCCESS;
}

}  // namespace registry
}  // namespace compat
