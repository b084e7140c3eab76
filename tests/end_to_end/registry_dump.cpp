// registry-dump: prints the values that inireg leaves in the registry, read
// back through RegQueryValueExA, one line per value:
//
//   Named Value 0: result 0, type 1, size 15, bytes 56 61 6c ... 00
//
// The size is the one a query without a buffer gives; the bytes are those a
// query into a buffer of the program's size (TEXT_BUFFER_SIZE) gives, as many
// as that query's size says. Built natively against the stand-in and for
// Windows, so that the two registries can be compared through the calls.
// Exits 0 when every value could be read, 1 otherwise.
#include <windows.h>

#include <cstdio>

#include "inireg.h"

namespace {

// Print one value's line; returns true when both queries succeeded.
bool dump_value(HKEY key, long index)
{
    char name[TEXT_BUFFER_SIZE];
    snprintf(name, sizeof name, VALUE_NAME_FORMAT, index);

    DWORD needed = 0;
    LONG sized = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &needed);

    BYTE data[TEXT_BUFFER_SIZE];
    DWORD type = 0;
    DWORD size = sizeof data;
    LONG read = RegQueryValueExA(key, name, nullptr, &type, data, &size);

    printf("%s: result %ld, type %lu, size %lu, bytes", name, static_cast<long>(read),
           static_cast<unsigned long>(type), static_cast<unsigned long>(needed));
    if (read == ERROR_SUCCESS) {
        for (DWORD i = 0; i < size && i < sizeof data; ++i)
            printf(" %02x", static_cast<unsigned>(data[i]));
    }
    printf("\n");
    return sized == ERROR_SUCCESS && read == ERROR_SUCCESS;
}

}  // namespace

int main()
{
    HKEY key = nullptr;
    LONG opened = RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &key);
    if (opened != ERROR_SUCCESS) {
        printf("cannot open HKEY_LOCAL_MACHINE\\%s: %ld\n", REGISTRY_KEY_PATH, static_cast<long>(opened));
        return 1;
    }
    bool all_read = true;
    for (long index = 0; index < ITEM_COUNT; ++index)
        all_read = dump_value(key, index) && all_read;
    LONG closed = RegCloseKey(key);
    if (closed != ERROR_SUCCESS) {
        printf("cannot close the key: %ld\n", static_cast<long>(closed));
        return 1;
    }
    return all_read ? 0 : 1;
}
