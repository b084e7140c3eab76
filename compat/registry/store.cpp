// The registry store over LMDB.
//
// The environment's one (unnamed) table holds three kinds of entries, told
// apart by their first byte:
//   'k' parent id + child name lowercased
//       -> child id + child name as first spelled
//   'v' key id + value name lowercased
//       -> type (4 bytes, little-endian) + name size (2 bytes,
//          little-endian) + name as first spelled + the data bytes
//   'm' "format" -> FORMAT
//   'm' "next-id" -> the next free key id
// Ids are 8 bytes, big-endian, so that the entries of a key sort together
// and in the order of their names. The predefined roots have ids 1 to 4 and
// no entry of their own.
//
// One table rather than one per kind: the root of a named table is itself
// an entry of the unnamed one, so each change to a named table rewrites one
// more page; that page is an eighth of what a set costs.
#include "registry_store.h"

#include <lmdb.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace compat {
namespace registry {

namespace {

const char DATA_FILE[] = "/data.mdb";
const char LOCK_FILE[] = "/lock.mdb";
const char FORMAT_KEY[] = "mformat";
const char FORMAT[] = "inireg registry 1";
const char NEXT_ID_KEY[] = "mnext-id";
const unsigned char KEY_TAG = 'k';
const unsigned char VALUE_TAG = 'v';
const KeyId FIRST_FREE_ID = 16;
// Bytes before the name in a value record: type and name size.
const size_t RECORD_HEAD = 6;
// Bytes of a table key before the name: the tag and the id.
const size_t KEY_HEAD = 9;
// Bytes of a table key at most.
const size_t MAX_KEY_SIZE = KEY_HEAD + MAX_NAME_SIZE;
// Tries at opening an environment that another process is opening or closing.
const int OPEN_TRIES = 100;
// Bytes of LMDB's lock file given disk space ahead: the whole file as LMDB
// makes it for its default 126 readers (8 KiB), and room to spare.
const off_t LOCK_FILE_ROOM = 16384;

// The Win32 result for an LMDB result code or an errno value.
LONG status_of(int rc)
{
    switch (rc) {
    case MDB_SUCCESS:
        return ERROR_SUCCESS;
    case MDB_NOTFOUND:
        return ERROR_FILE_NOT_FOUND;
    case MDB_MAP_FULL:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INCOMPATIBLE:
        return ERROR_REGISTRY_CORRUPT;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// Keeps SIGXFSZ blocked, when active, while the store's files may grow, so
// that a write past the file size limit fails with EFBIG instead of ending
// the process. After a failure, a SIGXFSZ that the failed write left pending
// is consumed, unless one was pending before.
class FileSizeSignalGuard {
public:
    explicit FileSizeSignalGuard(bool active)
    {
        if (!active)
            return;
        sigemptyset(&signal_);
        sigaddset(&signal_, SIGXFSZ);
        blocked_ = pthread_sigmask(SIG_BLOCK, &signal_, &old_mask_) == 0;
        // A signal that was not blocked cannot be pending: it was delivered.
        if (blocked_ && sigismember(&old_mask_, SIGXFSZ) == 1)
            pending_before_ = pending();
    }
    ~FileSizeSignalGuard()
    {
        if (!blocked_)
            return;
        if (failed_ && !pending_before_ && pending()) {
            struct timespec zero = {0, 0};
            // The signal is known to be pending: this cannot wait or fail.
            (void)sigtimedwait(&signal_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    FileSizeSignalGuard(const FileSizeSignalGuard &) = delete;
    FileSizeSignalGuard &operator=(const FileSizeSignalGuard &) = delete;

    // Note that the guarded call failed.
    void failed() { failed_ = true; }

private:
    // True when SIGXFSZ is pending for this thread or process.
    bool pending() const
    {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGXFSZ) == 1;
    }

    sigset_t signal_;
    sigset_t old_mask_;
    bool blocked_ = false;
    bool pending_before_ = false;
    bool failed_ = false;
};

// Store id as 8 big-endian bytes at out.
void put_id(unsigned char *out, KeyId id)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(id & 0xFF);
        id >>= 8;
    }
}

// The id stored as 8 big-endian bytes at in.
KeyId get_id(const unsigned char *in)
{
    KeyId id = 0;
    for (int i = 0; i < 8; ++i)
        id = id << 8 | in[i];
    return id;
}

// Build the table key of kind tag for name (size bytes) under id in out,
// which holds MAX_KEY_SIZE bytes; size is at most MAX_NAME_SIZE. Returns its
// size.
size_t make_key(unsigned char *out, unsigned char tag, KeyId id, const char *name, size_t size)
{
    out[0] = tag;
    put_id(out + 1, id);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        out[KEY_HEAD + i] = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }
    return KEY_HEAD + size;
}

// Set size to the length of value name (NULL counts as ""). Returns false
// when it is longer than MAX_NAME_SIZE.
bool value_name_size(const char *name, size_t &size)
{
    size = name ? strnlen(name, MAX_NAME_SIZE + 1) : 0;
    return size <= MAX_NAME_SIZE;
}

// Check a key path as create_key takes it. Returns ERROR_SUCCESS,
// ERROR_BAD_PATHNAME or ERROR_INVALID_PARAMETER.
LONG check_path(const char *path)
{
    if (!path || !*path)
        return ERROR_SUCCESS;
    if (*path == '\\')
        return ERROR_BAD_PATHNAME;
    for (const char *at = path; *at;) {
        const char *end = strchr(at, '\\');
        size_t size = end ? static_cast<size_t>(end - at) : strlen(at);
        if (size > MAX_NAME_SIZE)
            return ERROR_INVALID_PARAMETER;
        at = end ? end + 1 : at + size;
    }
    return ERROR_SUCCESS;
}

// The parts of a value record. Returns false when rec is not one.
bool parse_record(const MDB_val &rec, DWORD &type, const char *&name, size_t &name_size,
                  const unsigned char *&data, size_t &data_size)
{
    if (rec.mv_size < RECORD_HEAD)
        return false;
    const unsigned char *bytes = static_cast<const unsigned char *>(rec.mv_data);
    type = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
           static_cast<DWORD>(bytes[3]) << 24;
    name_size = static_cast<size_t>(bytes[4]) | static_cast<size_t>(bytes[5]) << 8;
    if (name_size > MAX_NAME_SIZE || RECORD_HEAD + name_size > rec.mv_size)
        return false;
    name = reinterpret_cast<const char *>(bytes + RECORD_HEAD);
    data = bytes + RECORD_HEAD + name_size;
    data_size = rec.mv_size - RECORD_HEAD - name_size;
    return true;
}

// Write a value record of type, name and data into out (its size is
// RECORD_HEAD + name_size + data_size).
void write_record(unsigned char *out, DWORD type, const char *name, size_t name_size, const BYTE *data,
                  size_t data_size)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(type >> (8 * i));
    out[4] = static_cast<unsigned char>(name_size & 0xFF);
    out[5] = static_cast<unsigned char>(name_size >> 8);
    if (name_size > 0)
        memcpy(out + RECORD_HEAD, name, name_size);
    if (data_size > 0)
        memcpy(out + RECORD_HEAD + name_size, data, data_size);
}

// Begin a transaction in env, adopting a map that another process has grown
// and clearing reader slots of dead processes when the table is full.
// Returns an LMDB result.
int begin_transaction(MDB_env *env, unsigned int flags, MDB_txn *&txn)
{
    int rc = mdb_txn_begin(env, nullptr, flags, &txn);
    if (rc == MDB_MAP_RESIZED) {
        rc = mdb_env_set_mapsize(env, 0);
        if (rc == MDB_SUCCESS)
            rc = mdb_txn_begin(env, nullptr, flags, &txn);
    }
    if (rc == MDB_READERS_FULL) {
        int dead = 0;
        if (mdb_reader_check(env, &dead) == MDB_SUCCESS && dead > 0)
            rc = mdb_txn_begin(env, nullptr, flags, &txn);
    }
    return rc;
}

// The file size limit (RLIMIT_FSIZE) of this process, or 0 when it cannot
// be read, which makes every write guarded.
rlim_t file_size_limit()
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : 0;
}

// True when a write to the data file of env might pass limit, the file size
// limit: the limit is below the map size, which bounds the file.
bool may_pass_size_limit(MDB_env *env, rlim_t limit)
{
    if (limit == RLIM_INFINITY)
        return false;
    MDB_envinfo info;
    return mdb_env_info(env, &info) != MDB_SUCCESS || limit < info.me_mapsize;
}

// Commit txn with SIGXFSZ held off when a write might pass limit, the file
// size limit. Returns an LMDB result; txn is gone.
int commit_transaction(MDB_txn *txn, rlim_t limit)
{
    FileSizeSignalGuard guard(may_pass_size_limit(mdb_txn_env(txn), limit));
    int rc = mdb_txn_commit(txn);
    if (rc != MDB_SUCCESS)
        guard.failed();
    return rc;
}

// Give the lock file of the environment in folder its disk space before
// LMDB maps it: on a full disk, the first write to a mapped page that has no
// space behind it would end the process (SIGBUS) instead of failing. The
// file's size is left as it is, since every process sizes its reader table
// by it. Returns 0, or ENOSPC, EDQUOT or EFBIG when there is no room. Where
// no space can be set aside (the file cannot be opened here, or the file
// system does not support it), LMDB is left to open the file as it will.
int reserve_lock_file(const std::string &folder)
{
#ifdef __linux__
    int fd = ::open((folder + LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    int err = 0;
    {
        FileSizeSignalGuard guard(true);
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, LOCK_FILE_ROOM) != 0) {
            err = errno;
            guard.failed();
        }
    }
    close(fd);
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? err : 0;
#else
    (void)folder;
    return 0;
#endif
}

// Open an LMDB environment in folder with flags, trying again for a while
// when another process is opening or closing it at the same moment.
// Returns an LMDB result; sets env on success.
int open_environment(const std::string &folder, unsigned int flags, size_t map_size, MDB_env *&env)
{
    if (!(flags & MDB_NOLOCK)) {
        if (int err = reserve_lock_file(folder))
            return err;
    }
    for (int attempt = 1;; ++attempt) {
        MDB_env *made = nullptr;
        int rc = mdb_env_create(&made);
        if (rc != MDB_SUCCESS)
            return rc;
        rc = mdb_env_set_mapsize(made, map_size);
        if (rc == MDB_SUCCESS) {
            FileSizeSignalGuard guard(true);
            rc = mdb_env_open(made, folder.c_str(), flags, 0600);
            if (rc != MDB_SUCCESS)
                guard.failed();
        }
        if (rc == MDB_SUCCESS) {
            env = made;
            return rc;
        }
        mdb_env_close(made);
        if ((rc != EAGAIN && rc != EBUSY) || attempt == OPEN_TRIES)
            return rc;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Check the format entry of table in txn. Returns ERROR_SUCCESS for a store
// of this kind, ERROR_FILE_NOT_FOUND for an empty table (a new store),
// ERROR_REGISTRY_CORRUPT for anything else, or another read failure.
LONG check_format(MDB_txn *txn, MDB_dbi table)
{
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    MDB_val found;
    int rc = mdb_get(txn, table, &key, &found);
    if (rc == MDB_NOTFOUND) {
        MDB_stat stat;
        rc = mdb_stat(txn, table, &stat);
        if (rc != MDB_SUCCESS)
            return status_of(rc);
        return stat.ms_entries == 0 ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_CORRUPT;
    }
    if (rc != MDB_SUCCESS)
        return status_of(rc);
    if (found.mv_size != sizeof FORMAT - 1 || memcmp(found.mv_data, FORMAT, found.mv_size) != 0)
        return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
}

// Give table, when empty, its format entry in the write transaction txn.
// Returns a Win32 result as check_format, but ERROR_SUCCESS for a new store.
LONG mark_format(MDB_txn *txn, MDB_dbi table)
{
    LONG status = check_format(txn, table);
    if (status != ERROR_FILE_NOT_FOUND)
        return status;
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    MDB_val format = {sizeof FORMAT - 1, const_cast<char *>(FORMAT)};
    return status_of(mdb_put(txn, table, &key, &format, 0));
}

// Make a new store in the new folder path. Nothing is synced to the disk
// here: the store's first flush does that. Returns a Win32 result.
LONG make_new_store(const std::string &path, size_t map_size)
{
    MDB_env *env = nullptr;
    int rc = open_environment(path, MDB_NOSYNC | MDB_NOTLS, map_size, env);
    if (rc != MDB_SUCCESS)
        return status_of(rc);
    MDB_txn *txn = nullptr;
    rc = begin_transaction(env, 0, txn);
    LONG status = status_of(rc);
    if (rc == MDB_SUCCESS) {
        MDB_dbi table;
        rc = mdb_dbi_open(txn, nullptr, 0, &table);
        status = rc == MDB_SUCCESS ? mark_format(txn, table) : status_of(rc);
        if (status == ERROR_SUCCESS)
            status = status_of(commit_transaction(txn, file_size_limit()));
        else
            mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    return status;
}

// Remove the half-made store folder path; failures are ignored, as the
// folder is ours and holds nothing of the user's.
void remove_new_store(const std::string &path)
{
    unlink((path + DATA_FILE).c_str());
    unlink((path + LOCK_FILE).c_str());
    rmdir(path.c_str());
}

// The folder that holds path.
std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Put a new, empty store at folder, which is missing: it is made beside
// folder and moved into place in one rename, so that other processes find
// either no store or a whole one. A store that another process has put
// there meanwhile is kept; made tells which happened. Returns a Win32 result.
LONG create_store_folder(const std::string &folder, size_t map_size, bool &made_here)
{
    std::string made = parent_of(folder) + "/.registry-new-XXXXXX";
    if (!mkdtemp(&made[0]))
        return status_of(errno);
    LONG status = make_new_store(made, map_size);
    if (status != ERROR_SUCCESS) {
        remove_new_store(made);
        return status;
    }
    if (rename(made.c_str(), folder.c_str()) != 0) {
        int err = errno;
        remove_new_store(made);
        struct stat st;
        // ENOTEMPTY or EEXIST: another process was first, which is fine.
        if ((err != ENOTEMPTY && err != EEXIST) || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return status_of(err);
        made_here = false;
        return ERROR_SUCCESS;
    }
    made_here = true;
    return ERROR_SUCCESS;
}

// Write the entries of folder path to the disk. Returns 0 or an errno value.
int sync_folder(const std::string &path)
{
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    int err = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    return err;
}

// Check that the data file of the store in folder, which is not empty, is an
// LMDB data file that may be read, and written when writable is set,
// without creating or changing any file. A data file shorter than the pages
// its header counts (cut short) is damaged: reading the missing pages
// through the map would end the process. Returns a Win32 result.
LONG probe_store(const std::string &folder, bool writable, size_t map_size)
{
    MDB_env *env = nullptr;
    int rc = open_environment(folder, MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, map_size, env);
    if (rc != MDB_SUCCESS)
        return status_of(rc);
    MDB_envinfo info;
    MDB_stat stat;
    int fd = -1;
    rc = mdb_env_info(env, &info);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_stat(env, &stat);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_get_fd(env, &fd);
    // The size is taken after the header was read: writers write pages
    // before the header that counts them.
    struct stat file;
    if (rc == MDB_SUCCESS && fstat(fd, &file) != 0)
        rc = errno;
    bool cut_short = rc == MDB_SUCCESS && static_cast<unsigned long long>(info.me_last_pgno + 1) * stat.ms_psize >
                                              static_cast<unsigned long long>(file.st_size);
    mdb_env_close(env);
    if (rc != MDB_SUCCESS)
        return status_of(rc);
    if (cut_short)
        return ERROR_REGISTRY_CORRUPT;
    if (writable && access((folder + DATA_FILE).c_str(), W_OK) != 0)
        return status_of(errno);
    return ERROR_SUCCESS;
}

}  // namespace

LONG Store::open(const std::string &folder, Access access, size_t map_size, std::unique_ptr<Store> &out)
{
    try {
        bool read_only = access == Access::read_only;
        bool made_here = false;
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return status_of(errno);
            if (read_only)
                return ERROR_FILE_NOT_FOUND;
            LONG made = create_store_folder(folder, map_size, made_here);
            if (made != ERROR_SUCCESS)
                return made;
        } else if (!S_ISDIR(st.st_mode)) {
            return ERROR_REGISTRY_CORRUPT;
        }

        std::string data = folder + DATA_FILE;
        if (stat(data.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                return ERROR_REGISTRY_CORRUPT;
            if (st.st_size > 0 && !made_here) {
                LONG probed = probe_store(folder, !read_only, map_size);
                if (probed != ERROR_SUCCESS)
                    return probed;
            } else if (read_only) {
                return ERROR_FILE_NOT_FOUND;
            }
        } else if (errno != ENOENT) {
            return status_of(errno);
        } else if (read_only) {
            return ERROR_FILE_NOT_FOUND;
        }

        std::unique_ptr<Store> store(new Store);
        store->folder_ = folder;
        store->read_only_ = read_only;
        unsigned int flags = MDB_NOTLS | (read_only ? MDB_RDONLY : MDB_NOSYNC);
        int rc = open_environment(folder, flags, map_size, store->env_);
        if (rc != MDB_SUCCESS)
            return status_of(rc);
        LONG ready = store->initialize();
        if (ready != ERROR_SUCCESS)
            return ready;
        out = std::move(store);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Clear the reader slots of dead processes, open the table, check the
// format (marking a writable new store) and set up the reused read
// transaction. Returns a Win32 result.
LONG Store::initialize()
{
    size_limit_ = file_size_limit();
    int dead = 0;
    int rc = mdb_reader_check(env_, &dead);
    if (rc != MDB_SUCCESS)
        return result(rc);

    MDB_txn *txn = nullptr;
    rc = begin_transaction(env_, MDB_RDONLY, txn);
    if (rc != MDB_SUCCESS)
        return result(rc);
    rc = mdb_dbi_open(txn, nullptr, 0, &table_);
    LONG format = rc == MDB_SUCCESS ? check_format(txn, table_) : result(rc);
    mdb_txn_abort(txn);
    if (format == ERROR_FILE_NOT_FOUND && read_only_) {
        empty_ = true;
    } else if (format == ERROR_FILE_NOT_FOUND) {
        LONG begun = begin_write(txn);
        if (begun != ERROR_SUCCESS)
            return begun;
        // Another process may have marked it meanwhile: this checks again.
        format = mark_format(txn, table_);
        if (format != ERROR_SUCCESS) {
            abort_write(txn);
            return format;
        }
        LONG committed = commit(txn);
        if (committed != ERROR_SUCCESS)
            return committed;
    } else if (format != ERROR_SUCCESS) {
        return format;
    }

    rc = begin_transaction(env_, MDB_RDONLY, reader_);
    if (rc != MDB_SUCCESS)
        return result(rc);
    mdb_txn_reset(reader_);
    return ERROR_SUCCESS;
}

Store::~Store()
{
    if (reader_)
        mdb_txn_abort(reader_);
    if (env_) {
        // Nothing can report a failure here; flush() is the checked way.
        if (!broken_)
            (void)flush();
        mdb_env_close(env_);
    }
}

// The Win32 result for LMDB result rc, noting a fatal error.
LONG Store::result(int rc)
{
    if (rc == MDB_PANIC)
        broken_ = true;
    return status_of(rc);
}

// Renew the reused read transaction and hand it out until end_read().
// Returns a Win32 result.
LONG Store::begin_read(MDB_txn *&txn)
{
    int rc = mdb_txn_renew(reader_);
    if (rc == MDB_MAP_RESIZED) {
        rc = mdb_env_set_mapsize(env_, 0);
        if (rc == MDB_SUCCESS)
            rc = mdb_txn_renew(reader_);
    }
    if (rc != MDB_SUCCESS)
        return result(rc);
    txn = reader_;
    return ERROR_SUCCESS;
}

// Release the read transaction's snapshot, so that writers may reuse its pages.
void Store::end_read()
{
    mdb_txn_reset(reader_);
}

// Take the writers' lock: an exclusive flock on the data file, which the
// kernel releases when its holder dies. Writers queue here rather than on
// LMDB's shared mutex, where a waiter has been seen to sleep for good after
// other writers were killed. Returns a Win32 result.
LONG Store::lock_writers()
{
    int fd = -1;
    int rc = mdb_env_get_fd(env_, &fd);
    if (rc != MDB_SUCCESS)
        return result(rc);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return status_of(errno);
    }
    return ERROR_SUCCESS;
}

// Release the writers' lock taken by lock_writers().
void Store::unlock_writers()
{
    int fd = -1;
    if (mdb_env_get_fd(env_, &fd) == MDB_SUCCESS)
        (void)flock(fd, LOCK_UN);  // fails only for a bad descriptor: nothing is held then
}

// Begin a write transaction under the writers' lock. Returns a Win32 result.
LONG Store::begin_write(MDB_txn *&txn)
{
    if (read_only_)
        return ERROR_ACCESS_DENIED;
    LONG locked = lock_writers();
    if (locked != ERROR_SUCCESS)
        return locked;
    int rc = begin_transaction(env_, 0, txn);
    if (rc != MDB_SUCCESS) {
        unlock_writers();
        return result(rc);
    }
    return ERROR_SUCCESS;
}

// Commit the write transaction txn and release the writers' lock. Returns a
// Win32 result; txn is gone.
LONG Store::commit(MDB_txn *txn)
{
    int rc = commit_transaction(txn, size_limit_);
    unlock_writers();
    return rc == MDB_SUCCESS ? ERROR_SUCCESS : result(rc);
}

// Abandon the write transaction txn and release the writers' lock.
void Store::abort_write(MDB_txn *txn)
{
    mdb_txn_abort(txn);
    unlock_writers();
}

LONG Store::flush()
{
    if (read_only_)
        return ERROR_SUCCESS;
    if (mdb_env_sync(env_, 1) != MDB_SUCCESS)
        return ERROR_REGISTRY_IO_FAILED;
    // The first flush also makes the names of a newly made store durable:
    // its files in the folder, and the folder in the prefix.
    if (!names_synced_) {
        if (sync_folder(folder_) != 0 || sync_folder(parent_of(folder_)) != 0)
            return ERROR_REGISTRY_IO_FAILED;
        names_synced_ = true;
    }
    return ERROR_SUCCESS;
}

// Follow path (checked by check_path) from parent in txn, creating missing
// keys when create is set (txn is then a write transaction). Sets id to the
// last key; appends "\Name" per name to spelling when it is not NULL.
// Returns a Win32 result; ERROR_FILE_NOT_FOUND for a missing key.
LONG Store::walk(MDB_txn *txn, KeyId parent, const char *path, bool create, KeyId &id, std::string *spelling)
{
    unsigned char key_bytes[MAX_KEY_SIZE];
    KeyId at = parent;
    KeyId next_id = 0;
    bool took_ids = false;
    MDB_val next_key = {sizeof NEXT_ID_KEY - 1, const_cast<char *>(NEXT_ID_KEY)};
    for (const char *name = path ? path : ""; *name;) {
        const char *end = strchr(name, '\\');
        size_t size = end ? static_cast<size_t>(end - name) : strlen(name);
        if (size == 0) {
            // Separators in a row, as the platform takes them, count as one.
            name = end + 1;
            continue;
        }
        MDB_val key = {make_key(key_bytes, KEY_TAG, at, name, size), key_bytes};
        MDB_val found;
        int rc = mdb_get(txn, table_, &key, &found);
        if (rc == MDB_SUCCESS) {
            if (found.mv_size <= 8)
                return ERROR_REGISTRY_CORRUPT;
            at = get_id(static_cast<const unsigned char *>(found.mv_data));
            if (spelling)
                spelling->append("\\").append(static_cast<const char *>(found.mv_data) + 8, found.mv_size - 8);
        } else if (rc == MDB_NOTFOUND && create) {
            if (!took_ids) {
                MDB_val stored;
                rc = mdb_get(txn, table_, &next_key, &stored);
                if (rc == MDB_NOTFOUND)
                    next_id = FIRST_FREE_ID;
                else if (rc != MDB_SUCCESS)
                    return result(rc);
                else if (stored.mv_size != 8)
                    return ERROR_REGISTRY_CORRUPT;
                else
                    next_id = get_id(static_cast<const unsigned char *>(stored.mv_data));
                took_ids = true;
            }
            unsigned char entry_bytes[MAX_KEY_SIZE];
            put_id(entry_bytes, next_id);
            memcpy(entry_bytes + 8, name, size);
            MDB_val entry = {8 + size, entry_bytes};
            rc = mdb_put(txn, table_, &key, &entry, 0);
            if (rc != MDB_SUCCESS)
                return result(rc);
            at = next_id++;
            if (spelling)
                spelling->append("\\").append(name, size);
        } else if (rc == MDB_NOTFOUND) {
            return ERROR_FILE_NOT_FOUND;
        } else {
            return result(rc);
        }
        name = end ? end + 1 : name + size;
    }
    if (took_ids) {
        unsigned char id_bytes[8];
        put_id(id_bytes, next_id);
        MDB_val stored = {8, id_bytes};
        int rc = mdb_put(txn, table_, &next_key, &stored, 0);
        if (rc != MDB_SUCCESS)
            return result(rc);
    }
    id = at;
    return ERROR_SUCCESS;
}

LONG Store::find_key(KeyId parent, const char *path, KeyId &id, std::string *spelling)
{
    LONG checked = check_path(path);
    if (checked != ERROR_SUCCESS)
        return checked;
    if (broken_)
        return ERROR_REGISTRY_IO_FAILED;
    if (empty_) {
        if (path && *path)
            return ERROR_FILE_NOT_FOUND;
        id = parent;
        return ERROR_SUCCESS;
    }
    try {
        MDB_txn *txn = nullptr;
        LONG rc = begin_read(txn);
        if (rc != ERROR_SUCCESS)
            return rc;
        std::string names;
        KeyId found = 0;
        rc = walk(txn, parent, path, false, found, spelling ? &names : nullptr);
        end_read();
        if (rc == ERROR_SUCCESS) {
            id = found;
            if (spelling)
                spelling->append(names);
        }
        return rc;
    } catch (const std::bad_alloc &) {
        end_read();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG Store::create_key(KeyId parent, const char *path, KeyId &id)
{
    // The limit is read here rather than at every commit, which saves a
    // system call per write: a limit lowered after a key is opened is seen
    // by the next open.
    size_limit_ = file_size_limit();
    // Most opens find every key on the path: look without the write lock first.
    LONG rc = find_key(parent, path, id);
    if (rc != ERROR_FILE_NOT_FOUND)
        return rc;
    MDB_txn *txn = nullptr;
    rc = begin_write(txn);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Another process may have made some of the keys meanwhile: walk again.
    KeyId made = 0;
    rc = walk(txn, parent, path, true, made, nullptr);
    if (rc != ERROR_SUCCESS) {
        abort_write(txn);
        return rc;
    }
    rc = commit(txn);
    if (rc == ERROR_SUCCESS)
        id = made;
    return rc;
}

LONG Store::set_value(KeyId key, const char *name, DWORD type, const BYTE *data, size_t size)
{
    size_t name_size = 0;
    if (!value_name_size(name, name_size) || size > MAX_DATA_SIZE || (!data && size > 0))
        return ERROR_INVALID_PARAMETER;
    if (broken_)
        return ERROR_REGISTRY_IO_FAILED;
    unsigned char key_bytes[MAX_KEY_SIZE];
    MDB_val table_key = {make_key(key_bytes, VALUE_TAG, key, name, name_size), key_bytes};

    MDB_txn *txn = nullptr;
    LONG status = begin_write(txn);
    if (status != ERROR_SUCCESS)
        return status;
    // A replaced value keeps its name as first spelled.
    char spelled[MAX_NAME_SIZE];
    const char *keep_name = name;
    MDB_val found;
    int rc = mdb_get(txn, table_, &table_key, &found);
    if (rc == MDB_SUCCESS) {
        DWORD old_type;
        const char *old_name;
        size_t old_name_size, old_size;
        const unsigned char *old_data;
        if (!parse_record(found, old_type, old_name, old_name_size, old_data, old_size) ||
            old_name_size != name_size) {
            abort_write(txn);
            return ERROR_REGISTRY_CORRUPT;
        }
        if (old_type == type && old_size == size && (size == 0 || memcmp(old_data, data, size) == 0)) {
            abort_write(txn);
            return ERROR_SUCCESS;
        }
        if (name_size > 0)
            memcpy(spelled, old_name, name_size);
        keep_name = spelled;
    } else if (rc != MDB_NOTFOUND) {
        abort_write(txn);
        return result(rc);
    }

    MDB_val record = {RECORD_HEAD + name_size + size, nullptr};
    rc = mdb_put(txn, table_, &table_key, &record, MDB_RESERVE);
    if (rc != MDB_SUCCESS) {
        abort_write(txn);
        return result(rc);
    }
    write_record(static_cast<unsigned char *>(record.mv_data), type, keep_name, name_size, data, size);
    return commit(txn);
}

LONG Store::read_value(KeyId key, const char *name, ValueRead &io)
{
    size_t name_size = 0;
    if (!value_name_size(name, name_size))
        return ERROR_INVALID_PARAMETER;
    if (broken_)
        return ERROR_REGISTRY_IO_FAILED;
    if (empty_)
        return ERROR_FILE_NOT_FOUND;
    unsigned char key_bytes[MAX_KEY_SIZE];
    MDB_val table_key = {make_key(key_bytes, VALUE_TAG, key, name, name_size), key_bytes};

    MDB_txn *txn = nullptr;
    LONG status = begin_read(txn);
    if (status != ERROR_SUCCESS)
        return status;
    MDB_val found;
    int rc = mdb_get(txn, table_, &table_key, &found);
    if (rc != MDB_SUCCESS) {
        end_read();
        return result(rc);
    }
    DWORD type;
    const char *stored_name;
    size_t stored_name_size, size;
    const unsigned char *data;
    if (!parse_record(found, type, stored_name, stored_name_size, data, size)) {
        end_read();
        return ERROR_REGISTRY_CORRUPT;
    }
    bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    bool add_nul = io.terminate_text && text && size > 0 && data[size - 1] != 0;
    io.type = type;
    io.size = size + (add_nul ? 1 : 0);
    io.copied = io.buffer && io.size <= io.capacity;
    if (io.copied && size > 0)
        memcpy(io.buffer, data, size);
    if (io.copied && add_nul)
        io.buffer[size] = 0;
    end_read();
    return ERROR_SUCCESS;
}

// Collect the entries of key: its values into value_out when that is not
// NULL, else its subkeys into subkey_out. Returns a Win32 result.
LONG Store::list(KeyId key, std::vector<Value> *value_out, std::vector<Subkey> *subkey_out)
{
    if (broken_)
        return ERROR_REGISTRY_IO_FAILED;
    if (empty_)
        return ERROR_SUCCESS;
    MDB_txn *txn = nullptr;
    LONG status = begin_read(txn);
    if (status != ERROR_SUCCESS)
        return status;
    MDB_cursor *cursor = nullptr;
    int rc = mdb_cursor_open(txn, table_, &cursor);
    if (rc != MDB_SUCCESS) {
        end_read();
        return result(rc);
    }
    unsigned char prefix[KEY_HEAD];
    prefix[0] = value_out ? VALUE_TAG : KEY_TAG;
    put_id(prefix + 1, key);
    MDB_val at = {KEY_HEAD, prefix};
    MDB_val found;
    status = ERROR_SUCCESS;
    try {
        for (rc = mdb_cursor_get(cursor, &at, &found, MDB_SET_RANGE); rc == MDB_SUCCESS;
             rc = mdb_cursor_get(cursor, &at, &found, MDB_NEXT)) {
            if (at.mv_size < KEY_HEAD || memcmp(at.mv_data, prefix, KEY_HEAD) != 0)
                break;
            if (value_out) {
                Value value;
                const char *name;
                size_t name_size, size;
                const unsigned char *data;
                if (!parse_record(found, value.type, name, name_size, data, size)) {
                    status = ERROR_REGISTRY_CORRUPT;
                    break;
                }
                value.name.assign(name, name_size);
                value.data.assign(reinterpret_cast<const char *>(data), size);
                value_out->push_back(std::move(value));
            } else {
                if (found.mv_size <= 8) {
                    status = ERROR_REGISTRY_CORRUPT;
                    break;
                }
                Subkey subkey;
                subkey.id = get_id(static_cast<const unsigned char *>(found.mv_data));
                subkey.name.assign(static_cast<const char *>(found.mv_data) + 8, found.mv_size - 8);
                subkey_out->push_back(std::move(subkey));
            }
        }
    } catch (const std::bad_alloc &) {
        status = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (status == ERROR_SUCCESS && rc != MDB_SUCCESS && rc != MDB_NOTFOUND)
        status = result(rc);
    mdb_cursor_close(cursor);
    end_read();
    return status;
}

LONG Store::list_values(KeyId key, std::vector<Value> &out)
{
    out.clear();
    LONG status = list(key, &out, nullptr);
    if (status != ERROR_SUCCESS)
        out.clear();
    return status;
}

LONG Store::list_subkeys(KeyId key, std::vector<Subkey> &out)
{
    out.clear();
    LONG status = list(key, nullptr, &out);
    if (status != ERROR_SUCCESS)
        out.clear();
    return status;
}

}  // namespace registry
}  // namespace compat
