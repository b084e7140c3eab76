// The two profile-file calls: their arguments, the platform's way of
// filling the caller's buffer, and the last-error code each call leaves.
#include <windows.h>

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "os/call_lock.h"
#include "os/io.h"
#include "profile/profile_cache.h"
#include "profile/profile_write.h"
#include "text/ini_text.h"

namespace {

// The file that file_name names as on the platform: NULL is
// c:\windows\win.ini; "" the Windows folder itself, which is no file.
const char *profile_name(LPCSTR file_name)
{
    if (!file_name)
        return "c:\\windows\\win.ini";
    return *file_name ? file_name : "c:\\windows";
}

// The platform's code for a file that is not there: a missing folder on its
// way is ERROR_PATH_NOT_FOUND, a missing file (or drive: file NULL)
// ERROR_FILE_NOT_FOUND. Only calls that found no file look at its folder
// (one stat).
DWORD missing_code(const compat::profile::ProfileFile *file)
{
    return !file || compat::os::is_folder(compat::os::parent_folder(file->path)) ? ERROR_FILE_NOT_FOUND
                                                                             : ERROR_PATH_NOT_FOUND;
}

// The platform's code for a failure that left errno err, on file (NULL:
// the name led to no file on drive C, or the prefix could not be had).
DWORD failure_code(int err, const compat::profile::ProfileFile *file)
{
    switch (err) {
    case ENOENT:
        return missing_code(file);
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EISDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EAGAIN:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Copy text, cut to size - 1 characters, and a NUL into buffer (size > 0);
// returns the characters copied.
DWORD copy_text(std::string_view text, LPSTR buffer, DWORD size)
{
    size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
    memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<DWORD>(count);
}

// Copy the default text (NULL: "") without its trailing spaces, as copy_text.
DWORD copy_default(LPCSTR default_text, LPSTR buffer, DWORD size)
{
    std::string_view text = default_text ? default_text : "";
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return copy_text(text, buffer, size);
}

// Copy names into buffer (size > 0) as a list: each name and a NUL, then one
// more NUL; no names is one NUL, as on the platform. A list cut short ends
// in two NULs at the end of buffer and returns size - 2, and so does one
// that fills the buffer exactly, as on the platform; otherwise returns the
// characters copied but the last NUL.
DWORD copy_list(const std::vector<std::string_view> &names, LPSTR buffer, DWORD size)
{
    std::string list;
    for (std::string_view name : names) {
        list.append(name);
        list.push_back('\0');
    }
    if (list.empty()) {
        buffer[0] = '\0';
        return 0;
    }
    list.push_back('\0');
    if (list.size() < size) {
        memcpy(buffer, list.data(), list.size());
        return static_cast<DWORD>(list.size() - 1);
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

}  // namespace

BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file_name)
{
    compat::os::CallLock alone;
    if (!section) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!compat::ini_writable(section, key, text)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    compat::profile::ProfileFile *file = nullptr;
    try {
        file = compat::profile::profile_file(profile_name(file_name));
        if (file && compat::profile::write_entry(*file, section, key, text)) {
            // A deletion in a missing file succeeds, as on the platform,
            // which reports the file missing all the same.
            SetLastError(!file->found && (!key || !text) ? missing_code(file) : ERROR_SUCCESS);
            return TRUE;
        }
        SetLastError(failure_code(errno, file));
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception &) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return FALSE;
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_text, LPSTR buffer, DWORD size,
                                      LPCSTR file_name)
{
    compat::os::CallLock alone;
    using namespace compat;
    if (!buffer || size == 0)
        return 0;
    DWORD code = ERROR_GEN_FAILURE;
    try {
        profile::ProfileFile *file = profile::profile_file(profile_name(file_name));
        bool readable = file && profile::refresh_for_read(*file);
        // Read, or found missing (a read without a file, which copies the default).
        code = readable ? (file->found ? ERROR_SUCCESS : missing_code(file)) : failure_code(errno, file);
        SetLastError(code);
        if (!section)
            return copy_list(readable ? ini_section_names(file->bytes, file->index) : std::vector<std::string_view>(),
                             buffer, size);
        if (readable && !key) {
            if (const IniSection *found = ini_find_section(file->bytes, file->index, section))
                return copy_list(ini_key_names(file->bytes, *found), buffer, size);
        } else if (readable) {
            std::string_view text;
            if (ini_get(file->bytes, file->index, section, key, text))
                return copy_text(text, buffer, size);
        }
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception &) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return copy_default(default_text, buffer, size);
}
