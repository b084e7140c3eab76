// The words for the Win32 results.
#include "os/status.h"


namespace compat {
namespace os {

namespace {

// Both lookups below read the same rows, so a result added here gets its name and its message
// together.
struct StatusText {
    LONG status;
    const char *name;
    const char *message;
};

// Searched from the top with the first match returned, so a status should have one row only; a
// second would never be reached.
const StatusText STATUS_TEXTS[] = {
    {ERROR_SUCCESS, "ERROR_SUCCESS", "success"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "not found"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "permission denied"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "not an open key"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION", "in use by a process of an older build"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "invalid argument"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL", "the disk or the store is full"},
    {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", "not a valid key path"},
    {ERROR_MORE_DATA, "ERROR_MORE_DATA", "the buffer is too small"},
    {ERROR_REGISTRY_CORRUPT, "ERROR_REGISTRY_CORRUPT", "it is damaged or not a registry"},
    {ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED", "input/output error"},
};

}  // namespace

const char *status_message(LONG status)
{
    for (const StatusText &entry : STATUS_TEXTS) {
        if (entry.status == status)
            return entry.message;
    }
    // A result without a row reads like ERROR_REGISTRY_IO_FAILED, so that a caller can always
    // print what it gets.
    return "input/output error";
}

const char *status_name(LONG status)
{
    for (const StatusText &entry : STATUS_TEXTS) {
        if (entry.status == status)
            return entry.name;
    }
    // No fallback name here: callers must test for null before printing.
    return nullptr;
}

}  // namespace os
}  // namespace compat
