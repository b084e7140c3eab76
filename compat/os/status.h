// The Win32 results that the stand-in's calls return, and how system
// errors become them: one table, in the manner of lmdb.h's return codes
// and mdb_strerror.
//
//   errno value                  Win32 result
//   ---------------------------  ------------------------
//   0                            ERROR_SUCCESS
//   EACCES, EPERM, EROFS         ERROR_ACCESS_DENIED
//   ENOSPC, EDQUOT, EFBIG        ERROR_DISK_FULL
//   ENOMEM                       ERROR_NOT_ENOUGH_MEMORY
//   any other                    ERROR_REGISTRY_IO_FAILED
#ifndef INIREG_COMPAT_OS_STATUS_H
#define INIREG_COMPAT_OS_STATUS_H

#include <windows.h>

namespace compat {
namespace os {

// The Win32 result for an errno value, as the table above maps it.
LONG status_from_errno(int err);

// A short, lower-case description of a Win32 result, for messages ("it is
// damaged or not a registry", "permission denied", ...); never NULL.
const char *status_message(LONG status);

// The result's symbolic name ("ERROR_DISK_FULL"), or NULL for one that the
// stand-in never returns.
const char *status_name(LONG status);

}  // namespace os
}  // namespace compat

#endif
