// The LMDB environment that holds a registry store: making one, checking
// one found on disk before it is trusted, opening it, and the transactions
// the store runs in it. Private to the registry layer.
#ifndef INIREG_COMPAT_REGISTRY_ENVIRONMENT_H
#define INIREG_COMPAT_REGISTRY_ENVIRONMENT_H

#include <windows.h>

#include <lmdb.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace compat {
namespace registry {

// The files of a store, in its folder.
extern const char DATA_FILE[];  // "/data.mdb"
extern const char LOCK_FILE[];  // "/lock.mdb"

// The Win32 result for an LMDB result code or an errno value:
//   MDB_SUCCESS                              ERROR_SUCCESS
//   MDB_NOTFOUND                             ERROR_FILE_NOT_FOUND
//   MDB_MAP_FULL                             ERROR_DISK_FULL
//   MDB_INVALID, MDB_VERSION_MISMATCH,
//   MDB_CORRUPTED, MDB_PAGE_NOTFOUND,
//   MDB_INCOMPATIBLE                         ERROR_REGISTRY_CORRUPT
//   any other LMDB code                      ERROR_REGISTRY_IO_FAILED
//   an errno value                           as os/status.h maps it
LONG status_from_lmdb(int rc);

// Open an LMDB environment in folder with flags and map_size, trying again
// for a while when another process is opening or closing it at the same
// moment. Gives LMDB's lock file its disk space first (unless MDB_NOLOCK).
// Returns an LMDB result; sets env on success.
int open_environment(const std::string &folder, unsigned int flags, size_t map_size, MDB_env *&env);

// Begin a transaction in env, adopting a map that another process has grown
// and clearing reader slots of dead processes when the table is full.
// Returns an LMDB result.
int begin_transaction(MDB_env *env, unsigned int flags, MDB_txn *&txn);

// Commit txn with SIGXFSZ held off when a write might pass limit, the file
// size limit. Returns an LMDB result; txn is gone.
int commit_transaction(MDB_txn *txn, rlim_t limit);

// Check the format entry of table in txn. Returns ERROR_SUCCESS for a store
// of this kind, ERROR_FILE_NOT_FOUND for an empty table (a new store),
// ERROR_REGISTRY_CORRUPT for anything else, or another read failure.
LONG check_format(MDB_txn *txn, MDB_dbi table);

// Give table, when empty, its format entry in the write transaction txn.
// Returns a Win32 result as check_format, but ERROR_SUCCESS for a new store.
LONG mark_format(MDB_txn *txn, MDB_dbi table);

// Put a new, empty store at folder, which is missing: it is made beside
// folder and moved into place in one rename, so that other processes find
// either no store or a whole one. A store that another process has put
// there meanwhile is kept; made_here tells which happened. Returns a Win32
// result.
LONG create_store_folder(const std::string &folder, size_t map_size, bool &made_here);

// Check that the data file of the store in folder, which is not empty, is an
// LMDB data file that may be read, and written when writable is set,
// without creating or changing any file. A data file shorter than the pages
// its header counts (cut short) is damaged: reading the missing pages
// through the map would end the process. Returns a Win32 result.
LONG probe_store(const std::string &folder, bool writable, size_t map_size);

}  // namespace registry
}  // namespace compat

#endif
