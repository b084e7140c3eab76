// Registry pass: ITEM_COUNT string values written to one key, then read back.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "inireg.h"

namespace {

// Reused for every value of both loops; the read loop fetches into text.
char value_name[TEXT_BUFFER_SIZE];
char text[TEXT_BUFFER_SIZE];

}  // namespace

bool run_registry_pass()
{
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &key) != ERROR_SUCCESS) {
        printf(REGISTRY_KEY_FAILURE_TEXT);
        return false;
    }

    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(value_name, sizeof value_name, VALUE_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        // The size written is the text's length without its NUL.
        DWORD size = static_cast<DWORD>(strlen(text));
        if (RegSetValueExA(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size) != ERROR_SUCCESS) {
            printf(REGISTRY_WRITE_FAILURE_FORMAT, value_name);
            return false;
        }
    }

    for (long index = 0; index < ITEM_COUNT; ++index) {
        // Reset before every read: a read may give back a smaller size.
        DWORD size = TEXT_BUFFER_SIZE;
        snprintf(value_name, sizeof value_name, VALUE_NAME_FORMAT, index);
        if (RegQueryValueExA(key, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
            printf(REGISTRY_READ_FAILURE_FORMAT, value_name);
    }

    RegCloseKey(key);
    return true;
}
