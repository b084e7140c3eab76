// The LMDB environment that holds a registry store.
#include "registry/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "os/fault.h"
#include "os/file_size_signal.h"
#include "os/io.h"
#include "os/status.h"
#include "text/registry_record.h"

namespace compat {
namespace registry {

const char DATA_FILE[] = "/data.mdb";
const char LOCK_FILE[] = "/lock.mdb";

namespace {

const char FORMAT_KEY[] = "mformat";
const char FORMAT[] = "inireg registry 1";
// Tries at opening an environment that another process is opening or closing.
const int OPEN_TRIES = 100;
// Bytes of LMDB's lock file given disk space ahead: the whole file as LMDB
// makes it for its default 126 readers (8 KiB), and room to spare.
const off_t LOCK_FILE_ROOM = 16384;

struct LmdbStatus {
    int rc;
    LONG status;
};

const LmdbStatus LMDB_STATUSES[] = {
    {MDB_SUCCESS, ERROR_SUCCESS},
    {MDB_NOTFOUND, ERROR_FILE_NOT_FOUND},
    {MDB_MAP_FULL, ERROR_DISK_FULL},
    {MDB_INVALID, ERROR_REGISTRY_CORRUPT},
    {MDB_VERSION_MISMATCH, ERROR_REGISTRY_CORRUPT},
    {MDB_CORRUPTED, ERROR_REGISTRY_CORRUPT},
    {MDB_PAGE_NOTFOUND, ERROR_REGISTRY_CORRUPT},
    {MDB_INCOMPATIBLE, ERROR_REGISTRY_CORRUPT},
};

// LMDB calls that write or open files count for the fault injection of
// os/fault.h like the system calls they make: a commit as a pwrite, a sync
// as an fsync, an open as an open. Returns true, with error set, when this
// one is to fail.
bool lmdb_fault(os::Call call, int &error)
{
    return os::injected_fault(call, error);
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

// Give the lock file of the environment in folder its disk space before
// LMDB maps it: on a full disk, the first write to a mapped page that has no
// space behind it would end the process (SIGBUS) instead of failing. The
// file's size is left as it is, since every process sizes its reader table
// by it. Returns 0, or ENOSPC, EDQUOT or EFBIG when there is no room. Where
// no space can be set aside (the file cannot be opened here, or the file
// system does not support it), LMDB is left to open the file as it will.
int reserve_lock_file(const std::string &folder)
{
    os::Fd fd(os::open_file(folder + LOCK_FILE, O_RDWR | O_CREAT, 0600));
    if (!fd.valid())
        return 0;
    os::FileSizeSignalGuard guard;
    int err = os::reserve_space(fd.get(), 0, LOCK_FILE_ROOM, true);
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? err : 0;
}

// Make a new store in the new folder path. Nothing is synced to the disk
// here: the store's first flush does that. Returns a Win32 result.
LONG make_new_store(const std::string &path, size_t map_size)
{
    MDB_env *env = nullptr;
    int rc = open_environment(path, MDB_NOSYNC | MDB_NOTLS, map_size, env);
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    MDB_txn *txn = nullptr;
    rc = begin_transaction(env, 0, txn);
    LONG status = status_from_lmdb(rc);
    if (rc == MDB_SUCCESS) {
        MDB_dbi table;
        rc = mdb_dbi_open(txn, nullptr, 0, &table);
        status = rc == MDB_SUCCESS ? mark_format(txn, table) : status_from_lmdb(rc);
        if (status == ERROR_SUCCESS)
            status = status_from_lmdb(commit_transaction(txn, os::file_size_limit()));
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
    os::remove_file(path + DATA_FILE);
    os::remove_file(path + LOCK_FILE);
    os::remove_folder(path);
}

}  // namespace

LONG status_from_lmdb(int rc)
{
    for (const LmdbStatus &entry : LMDB_STATUSES) {
        if (entry.rc == rc)
            return entry.status;
    }
    // Any other LMDB code gives ERROR_REGISTRY_IO_FAILED there too.
    return os::status_from_errno(rc);
}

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
        if (rc == MDB_SUCCESS && lmdb_fault(os::Call::open, rc)) {
        } else if (rc == MDB_SUCCESS) {
            os::FileSizeSignalGuard guard;
            rc = mdb_env_open(made, folder.c_str(), flags, 0600);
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

int commit_transaction(MDB_txn *txn, rlim_t limit)
{
    int error = 0;
    if (lmdb_fault(os::Call::pwrite, error)) {
        mdb_txn_abort(txn);
        return error;
    }
    os::FileSizeSignalGuard guard(may_pass_size_limit(mdb_txn_env(txn), limit));
    return mdb_txn_commit(txn);
}

LONG check_format(MDB_txn *txn, MDB_dbi table)
{
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    MDB_val found;
    int rc = mdb_get(txn, table, &key, &found);
    if (rc == MDB_NOTFOUND) {
        MDB_stat stat;
        rc = mdb_stat(txn, table, &stat);
        if (rc != MDB_SUCCESS)
            return status_from_lmdb(rc);
        return stat.ms_entries == 0 ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_CORRUPT;
    }
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    if (found.mv_size != sizeof FORMAT - 1 || memcmp(found.mv_data, FORMAT, found.mv_size) != 0)
        return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
}

LONG mark_format(MDB_txn *txn, MDB_dbi table)
{
    LONG status = check_format(txn, table);
    if (status != ERROR_FILE_NOT_FOUND)
        return status;
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    MDB_val format = {sizeof FORMAT - 1, const_cast<char *>(FORMAT)};
    return status_from_lmdb(mdb_put(txn, table, &key, &format, 0));
}

LONG create_store_folder(const std::string &folder, size_t map_size, bool &made_here)
{
    std::string made = os::parent_folder(folder) + "/.registry-new-XXXXXX";
    if (!mkdtemp(&made[0]))
        return status_from_lmdb(errno);
    LONG status = make_new_store(made, map_size);
    if (status != ERROR_SUCCESS) {
        remove_new_store(made);
        return status;
    }
    if (!os::rename_path(made, folder)) {
        int err = errno;
        remove_new_store(made);
        // ENOTEMPTY or EEXIST: another process was first, which is fine.
        if ((err != ENOTEMPTY && err != EEXIST) || !os::is_folder(folder))
            return status_from_lmdb(err);
        made_here = false;
        return ERROR_SUCCESS;
    }
    made_here = true;
    return ERROR_SUCCESS;
}

LONG probe_store(const std::string &folder, bool writable, size_t map_size)
{
    MDB_env *env = nullptr;
    int rc = open_environment(folder, MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, map_size, env);
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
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
    if (rc == MDB_SUCCESS && !os::stat_fd(fd, file))
        rc = errno;
    bool cut_short = rc == MDB_SUCCESS && static_cast<unsigned long long>(info.me_last_pgno + 1) * stat.ms_psize >
                                              static_cast<unsigned long long>(file.st_size);
    mdb_env_close(env);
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
