// Profile-file pass: ITEM_COUNT keys written to one section of an INI file, then read back.
#include <windows.h>

#include <cstdio>

#include "inireg.h"

namespace {

// Reused for every item of both loops; the read loop fetches into text.
char key_name[TEXT_BUFFER_SIZE];
char text[TEXT_BUFFER_SIZE];

}  // namespace

bool run_profile_pass()
{
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key_name, sizeof key_name, KEY_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        if (!WritePrivateProfileStringA(PROFILE_SECTION, key_name, text, PROFILE_FILE))
            printf(PROFILE_WRITE_FAILURE_FORMAT, key_name);
    }

    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key_name, sizeof key_name, KEY_NAME_FORMAT, index);
        if (GetPrivateProfileStringA(PROFILE_SECTION, key_name, "", text, TEXT_BUFFER_SIZE, PROFILE_FILE) == 0)
            printf(PROFILE_READ_FAILURE_FORMAT, key_name);
    }
    return true;
}
