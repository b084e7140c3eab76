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

// The Win32 result for code, as the table above gives it.
LONG status_from_lmdb(int code);

// True when code closes an open store, as the table above says.
bool closes_store(int code);

}  // namespace registry
}  // namespace compat

#endif
