/*
 * Passes texts to the registry calls by byte count rather than by terminator, so a NUL inside a
 * text survives in both directions.
 */
#include "registry_text.h"

LONG set_text(HKEY key, const char *name, const std::string &text)
{
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.data()),
                          static_cast<DWORD>(text.size()));
}

std::string query_text(HKEY key, const char *name)
{
    char data[4096];
    DWORD size = sizeof data;
    LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(data), &size);
    if (rc != ERROR_SUCCESS)
        return "<error " + std::to_string(rc) + ">";
    // Only one NUL is dropped: data of "a\0\0" come back as "a\0".
    if (size > 0 && data[size - 1] == '\0')
        --size;
    return std::string(data, size);
}
