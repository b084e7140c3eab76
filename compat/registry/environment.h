// The LMDB environment that holds a registry store: making one, checking
// one found on disk before it is trusted, opening it, growing its data file,
// and the transactions the store runs in it. Private to the registry layer.
//
// Writers map the data file writable (MDB_WRITEMAP), so that a commit writes
// no page through a system call; read-only openers map it read-only. The map
// of a writer is the data file's size, never more, and the file grows only
// into disk space set aside first (grow_data_file): no page of the map is
// ever without disk space behind it, so that a full disk or a file size limit
// is an error code when the file grows, never a SIGBUS later. Every call here
// that may change the data file's size (opening a writable environment,
// growing or adopting its size) is made under the store's writers' lock.
#ifndef INIREG_COMPAT_REGISTRY_ENVIRONMENT_H
#define INIREG_COMPAT_REGISTRY_ENVIRONMENT_H

#include <windows.h>

#include <lmdb.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>

#include "registry/page_check.h"
#include "registry/result_codes.h"

namespace compat {
namespace registry {

// The files of a store, in its folder.
extern const char DATA_FILE[];     // "/data.mdb"
extern const char LOCK_FILE[];     // "/lock.mdb", LMDB's own
extern const char WRITERS_FILE[];  // "/writers.lock", the writers' lock (os/shared_lock.h)

// The format of a store, as its format entry says. The first two are kept
// with LMDB's lock file (its reader table and write mutex), which the
// processes of the builds that wrote them rely on; the later ones have none.
// All but the current one fold names by ASCII case (NameFold in
// text/registry_record.h).
enum class Format {
    none,         // the table is empty: a new store
    plain_map,    // "inireg registry 1": written by plain writers (no MDB_WRITEMAP)
    lock_file,    // "inireg registry 2": written through a writable map, kept with LMDB's lock file
    ascii_names,  // "inireg registry 3": written through a writable map, without LMDB's lock file
    current,      // "inireg registry 4": as 3, with names folded by every letter of Windows-1252
};

// Open an LMDB environment in folder with flags and map_size, trying again
// for a while when another process is opening or closing it at the same
// moment. Gives LMDB's lock file its disk space first (unless MDB_NOLOCK).
// With MDB_WRITEMAP, map_size must be the data file's size (or two pages for
// a missing or empty one), taken under the writers' lock: LMDB sets the file
// to the map's size, and a data file shorter than that (a new one) is given
// the disk space for it first. Asks for a reader slot for each of 4,096
// processes, or for LMDB's default 126 where the disk or the file size limit
// leaves no room for the lock file that takes. Every descriptor that LMDB
// opens is close-on-exec once this returns, the environment's open or not
// (keep_from_exec in environment.cpp): no program that the process runs
// gets the store. Returns an LMDB result (ENOSPC, EDQUOT or EFBIG when
// there is no room for the data file's space; ENOMEM when the map does not
// fit in the address space); sets env on success.
int open_environment(const std::string &folder, unsigned int flags, size_t map_size, MDB_env *&env);

// Map size bytes of env's data file (0: the size its header records, for a
// read-only environment), setting map_size. Returns an LMDB result;
// MAP_LOST when LMDB failed to, which leaves env to be abandoned
// (result_codes.h).
int set_map_size(MDB_env *env, size_t size, size_t &map_size);

// The map of a read-only environment whose data file holds file_size
// bytes: all of them, rounded up to whole pages of the system's, and at
// least the two header pages. A reader maps what the file needs, never the
// most a store may grow to, so that it opens under a limit of the address
// space (RLIMIT_AS); its map grows as the file does (adopt_file_size).
// LMDB maps more where the header counts more pages than the file has (a
// file cut short, which the checks refuse).
size_t read_map_size(size_t file_size);

// Begin a transaction in env, clearing reader slots of dead processes when
// the table is full. In a read-only environment a map that another process
// has grown is adopted (adopt_file_size); a writable one returns
// MDB_MAP_RESIZED for the caller to adopt the file's size under the
// writers' lock. Returns an LMDB result.
int begin_transaction(MDB_env *env, unsigned int flags, MDB_txn *&txn);

// Commit txn. Returns an LMDB result; txn is gone.
int commit_transaction(MDB_txn *txn);

// Set size to the size in bytes of env's data file. Returns 0 or an errno value.
int data_file_size(MDB_env *env, size_t &size);

// Map the whole of env's data file when another process has made it larger
// than map_size, which is env's map size and is updated (read-only, the
// file rounded up as read_map_size does). With no transaction of env's
// active; a writable env under the writers' lock. Returns an LMDB result.
int adopt_file_size(MDB_env *env, size_t &map_size);

// Make env's data file larger by one step, into disk space set aside first,
// and map all of it (adopting first a size that another process gave it).
// The file grows to at most limit bytes (the store's bound), and never past
// size_limit (RLIMIT_FSIZE). map_size is env's map size and is updated. Under
// the writers' lock, with no transaction of env's active. Returns 0 when
// the map has grown; MDB_MAP_FULL when the file is as large as it may be;
// ENOSPC, EDQUOT or EFBIG when the disk has no room for even a page more;
// another errno value or LMDB result.
int grow_data_file(MDB_env *env, size_t limit, rlim_t size_limit, size_t &map_size);

// Give the bytes the data file of env holds their disk space, for a file
// that writers without a writable map may have left with holes. Under the
// writers' lock. Returns 0 or an errno value.
int fill_data_file(MDB_env *env);

// The bytes a new store's data file grows to first, and how the steps after
// that are chosen: the file doubles up to GROWTH_STEP_MAX, then grows by
// that much. set_growth_step (store.h) makes every step one size, for tests.
extern const size_t INITIAL_DATA_SIZE;  // 64 KiB
extern const size_t GROWTH_STEP_MAX;    // 1 MiB
extern size_t growth_step_override;     // 0: the steps above

// Read the format entry of table in txn into format. Returns ERROR_SUCCESS,
// ERROR_REGISTRY_CORRUPT for a table with entries and no format entry of this
// kind, or another read failure.
LONG check_format(MDB_txn *txn, MDB_dbi table, Format &format);

// Give the store the format entry of format (Format::none: none), through
// cursor, a cursor of a write transaction on its table. Returns an LMDB result.
int mark_format(MDB_cursor *cursor, Format format);

// Read the meta pages of env's data file (page_check.h), at a moment when
// no writer can commit: under the writers' lock, or with none at work.
// Returns ERROR_SUCCESS, ERROR_REGISTRY_CORRUPT or a read failure.
LONG read_metas(MDB_env *env, MetaPages &metas);

// Check every page that the snapshot of the read transaction txn reaches
// (check_pages in page_check.h), with the meta pages read while it began,
// before LMDB reads any of them. LMDB trusts its pages: a damaged page
// number, offset or count makes it read or write past its map (SIGSEGV,
// SIGBUS), end the process with an assertion, or free a page in use at a
// later write. Reads each page once. Returns ERROR_SUCCESS,
// ERROR_REGISTRY_CORRUPT, ERROR_NOT_ENOUGH_MEMORY or a read failure.
LONG check_structure(MDB_txn *txn, const MetaPages &metas, MetaRule rule);

// After a fault in a guarded LMDB call (lmdb_guarded.h) that used env: abort txn
// (when not NULL) and close env (when not NULL), each in a guard of its own.
// An environment that faults again is abandoned (abandon_environment), and
// so is a transaction whose abort faults.
void close_environment_after_fault(MDB_env *env, MDB_txn *txn);

// Give up env (NULL: nothing) for the rest of the process, unclosed: its
// maps, descriptors and reader slot stay until the process ends.
void abandon_environment(MDB_env *env);

// Give up txn (NULL: nothing) likewise, unaborted, with its environment.
void abandon_transaction(MDB_txn *txn);

// Give up cursor (NULL: nothing), a read transaction's whose close
// faulted, likewise, unclosed.
void abandon_cursor(MDB_cursor *cursor);

// Check that the data file of the store in folder, which is not empty, is an
// LMDB data file that may be read, and written when writable is set,
// without creating or changing any file. It is mapped read-only, as much
// of it as read_map_size says. A data file shorter than the pages
// its header counts (cut short) is damaged: reading the missing pages
// through the map would end the process. When read_format is set, also
// reads the format entry into format, setting format_status to what
// check_format returns (without a reader's slot in LMDB's lock file: only
// sound while no writer of the stand-in's can be at work), after the pages
// of the store's newest snapshot are checked (check_structure). Both meta
// pages are checked before LMDB reads them, and a fault inside LMDB is
// ERROR_REGISTRY_CORRUPT (lmdb_guarded.h). Returns a Win32 result:
// ERROR_REGISTRY_CORRUPT for a damaged store.
LONG probe_store(const std::string &folder, bool writable, bool read_format, Format &format, LONG &format_status);

}  // namespace registry
}  // namespace compat

#endif
