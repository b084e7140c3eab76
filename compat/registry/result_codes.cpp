// The Win32 result of every failure of the registry.
#include "registry/result_codes.h"

#include <lmdb.h>

#include <cerrno>

#include "registry/lmdb_guarded.h"

namespace compat {
namespace registry {

namespace {

// Turns an LMDB code or errno value into a Win32 result and a flag for closing the store, both
// taken from one row found by entry_of, so the two answers cannot disagree.
struct ResultCode {
    int code;
    LONG status;
    // When true, Store::result marks damage, and closing_on_damage then closes the store once the
    // call's body returns.
    bool closes_store;
};

// LMDB's own codes are negative and errno values positive, so both kinds share one column without
// clashing.
const ResultCode RESULT_CODES[] = {
    {MDB_SUCCESS, ERROR_SUCCESS, false},
    {MDB_NOTFOUND, ERROR_FILE_NOT_FOUND, false},
    {MDB_MAP_FULL, ERROR_DISK_FULL, false},
    {ENOSPC, ERROR_DISK_FULL, false},
    {EDQUOT, ERROR_DISK_FULL, false},
    {EFBIG, ERROR_DISK_FULL, false},
    {EACCES, ERROR_ACCESS_DENIED, false},
    {EPERM, ERROR_ACCESS_DENIED, false},
    {EROFS, ERROR_ACCESS_DENIED, false},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, false},
    {MDB_INVALID, ERROR_REGISTRY_CORRUPT, false},
    {MDB_VERSION_MISMATCH, ERROR_REGISTRY_CORRUPT, false},
    {MDB_INCOMPATIBLE, ERROR_REGISTRY_CORRUPT, false},
    {EBADMSG, ERROR_REGISTRY_CORRUPT, false},
    {MDB_CORRUPTED, ERROR_REGISTRY_CORRUPT, true},
    {MDB_PAGE_NOTFOUND, ERROR_REGISTRY_CORRUPT, true},
    {INIREG_LMDB_FAULT, ERROR_REGISTRY_CORRUPT, true},
    {MDB_PANIC, ERROR_REGISTRY_IO_FAILED, true},
    {MAP_LOST, ERROR_REGISTRY_IO_FAILED, true},
    {SYNC_FAILED, ERROR_REGISTRY_IO_FAILED, true},
};

// Its code 0 is never compared: EIO, which has no row, gives ERROR_REGISTRY_IO_FAILED and leaves
// the store open.
const ResultCode OTHER = {0, ERROR_REGISTRY_IO_FAILED, false};

const ResultCode &entry_of(int code)
{
    for (const ResultCode &entry : RESULT_CODES) {
        if (entry.code == code)
            return entry;
    }
    return OTHER;
}

}  // namespace

LONG status_from_lmdb(int code)
{
    return entry_of(code).status;
}

bool closes_store(int code)
{
    return entry_of(code).closes_store;
}

}  // namespace registry
}  // namespace compat
