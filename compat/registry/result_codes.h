// The Win32 result of every failure of the registry: one table for the
// result codes of LMDB, of the guarded LMDB calls (lmdb_guarded.h) and the
// errno values of the system calls, in the manner of lmdb.h's one block of
// return codes and mdb_strerror.
//
//   code                                      Win32 result               closes the store
//   ----------------------------------------  -------------------------  ----------------
//   0 (MDB_SUCCESS)                           ERROR_SUCCESS
//   MDB_NOTFOUND                              ERROR_FILE_NOT_FOUND
//   MDB_MAP_FULL                              ERROR_DISK_FULL
//   ENOSPC, EDQUOT, EFBIG                     ERROR_DISK_FULL
//   EACCES, EPERM, EROFS                      ERROR_ACCESS_DENIED
//   ENOMEM                                    ERROR_NOT_ENOUGH_MEMORY
//   MDB_INVALID, MDB_VERSION_MISMATCH,
//   MDB_INCOMPATIBLE                          ERROR_REGISTRY_CORRUPT
//   EBADMSG (a damaged writers' lock file)    ERROR_REGISTRY_CORRUPT
//   MDB_CORRUPTED, MDB_PAGE_NOTFOUND          ERROR_REGISTRY_CORRUPT     yes
//   INIREG_LMDB_FAULT (a fault in a map)      ERROR_REGISTRY_CORRUPT     yes
//   MDB_PANIC                                 ERROR_REGISTRY_IO_FAILED   yes
//   MAP_LOST (LMDB could not map the file)    ERROR_REGISTRY_IO_FAILED   yes
//   SYNC_FAILED (a flush failed)              ERROR_REGISTRY_IO_FAILED   yes
//   any other LMDB code or errno value        ERROR_REGISTRY_IO_FAILED
//
// "Closes the store": met while the store is open, the code tells of damage
// or of a fatal error, after which the store is closed for the process
// (store.h, broken()).
#ifndef INIREG_COMPAT_REGISTRY_RESULT_CODES_H
#define INIREG_COMPAT_REGISTRY_RESULT_CODES_H

#include <windows.h>

namespace compat {
namespace registry {

// mdb_env_set_mapsize failed on an open environment (the data file could
// not be resized or mapped again, say): LMDB has let go of its map and may
// no longer tell what it maps, so the environment may be neither used nor
// closed (closing would unmap memory that is not its own), only abandoned.
const int MAP_LOST = -30601;

// Writing the data file to the disk failed. The system may have dropped
// the pages that failed (a later sync would not write them again and
// succeed): the store is closed for the process, so that no later flush
// can report success for them.
const int SYNC_FAILED = -30602;

// The Win32 result for code, as the table above gives it.
LONG status_from_lmdb(int code);

// True when code closes an open store, as the table above says.
bool closes_store(int code);

}  // namespace registry
}  // namespace compat

#endif
