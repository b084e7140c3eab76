// The words for the Win32 results that the registry calls return, for
// messages. Which result a failure gives is registry/result_codes.h's.
#ifndef INIREG_COMPAT_OS_STATUS_H
#define INIREG_COMPAT_OS_STATUS_H

#include <windows.h>

namespace compat {
namespace os {

// A short, lower-case description of a Win32 result, for messages ("it is
// damaged or not a registry", "permission denied", ...); never NULL.
const char *status_message(LONG status);

// The result's symbolic name ("ERROR_DISK_FULL"), or NULL for one that the
// stand-in never returns.
const char *status_name(LONG status);

}  // namespace os
}  // namespace compat

#endif
