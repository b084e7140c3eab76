// The two profile-file calls: their arguments, and the platform's way of
// filling the caller's buffer.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "os/call_lock.h"
#include "profile/profile_cache.h"
#include "profile/profile_write.h"
#include "text/ini_text.h"

namespace {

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
// more NUL. A list cut short ends in two NULs at the end of buffer and
// returns size - 2; otherwise returns the characters copied but the last NUL.
DWORD copy_list(const std::vector<std::string_view> &names, LPSTR buffer, DWORD size)
{
    std::string list;
    for (std::string_view name : names) {
        list.append(name);
        list.push_back('\0');
    }
    if (list.empty()) {
        buffer[0] = '\0';
        if (size >= 2)
            buffer[1] = '\0';
        return 0;
    }
    list.push_back('\0');
    if (list.size() <= size) {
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
    if (!section || !file_name || !compat::ini_writable(section, key, text))
        return FALSE;
    try {
        compat::profile::ProfileFile *file = compat::profile::profile_file(file_name);
        if (!file)
            return FALSE;
        return compat::profile::write_entry(*file, section, key, text) ? TRUE : FALSE;
    } catch (const std::exception &) {
        return FALSE;
    }
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_text, LPSTR buffer, DWORD size,
                                      LPCSTR file_name)
{
    compat::os::CallLock alone;
    using namespace compat;
    if (!buffer || size == 0)
        return 0;
    try {
        profile::ProfileFile *file = file_name ? profile::profile_file(file_name) : nullptr;
        bool readable = file && profile::refresh_for_read(*file);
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
    } catch (const std::exception &) {
    }
    return copy_default(default_text, buffer, size);
}
