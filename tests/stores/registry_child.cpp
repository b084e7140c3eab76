// registry-child: the registry calls made from a separate process, for the
// tests of what other processes see and what survives a process.
//
//   registry-child [OPTIONS] write KEY PREFIX FIRST COUNT
//       Create HKLM\KEY and set REG_SZ values PREFIX<i> = "text <i>" for i
//       from FIRST to FIRST + COUNT - 1, then close the key. Prints the
//       number of sets that returned ERROR_SUCCESS, then, when one failed,
//       " failed <code>" (and stops there).
//   registry-child [OPTIONS] check KEY PREFIX FIRST COUNT
//       Read those values back (each with the NUL a read adds). Prints "ok",
//       or the first value that is missing or wrong and what was found.
//   registry-child [OPTIONS] create KEY
//       Prints the result code of RegCreateKeyA(HKLM, KEY).
//
// --no-close ends the process at once after the sets (_exit: no
// RegCloseKey, no handlers run at exit). Exit status 0 when the command
// ran; 2 for bad arguments. The tests run it under a file size limit or as
// another user through their process runner.
#include <windows.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The text stored under value number i.
std::string text_of(long i)
{
    return "text " + std::to_string(i);
}

int write_values(const char *key_path, const char *prefix, long first, long count, bool no_close)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, key_path, &key);
    if (rc != ERROR_SUCCESS) {
        printf("0 failed %ld\n", static_cast<long>(rc));
        return 0;
    }
    long done = 0;
    for (long i = first; i < first + count; ++i) {
        std::string name = prefix + std::to_string(i);
        std::string text = text_of(i);
        rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.data()),
                            static_cast<DWORD>(text.size()));
        if (rc != ERROR_SUCCESS)
            break;
        ++done;
    }
    if (rc != ERROR_SUCCESS)
        printf("%ld failed %ld\n", done, static_cast<long>(rc));
    else
        printf("%ld\n", done);
    fflush(stdout);
    if (no_close)
        _exit(0);
    RegCloseKey(key);
    return 0;
}

int check_values(const char *key_path, const char *prefix, long first, long count)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, key_path, &key);
    if (rc != ERROR_SUCCESS) {
        printf("cannot open the key: %ld\n", static_cast<long>(rc));
        return 0;
    }
    for (long i = first; i < first + count; ++i) {
        std::string name = prefix + std::to_string(i);
        char data[256];
        DWORD size = sizeof data;
        DWORD type = 0;
        rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(data), &size);
        // Stored without a NUL, read back with one.
        std::string expected = text_of(i) + std::string(1, '\0');
        if (rc != ERROR_SUCCESS || type != REG_SZ || std::string(data, size) != expected) {
            printf("%s: result %ld, type %lu, data \"%.*s\"\n", name.c_str(), static_cast<long>(rc),
                   static_cast<unsigned long>(type), rc == ERROR_SUCCESS ? static_cast<int>(size) : 0, data);
            RegCloseKey(key);
            return 0;
        }
    }
    printf("ok\n");
    RegCloseKey(key);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    bool no_close = false;
    int at = 1;
    for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
        if (strcmp(argv[at], "--no-close") == 0)
            no_close = true;
        else
            return 2;
    }
    int left = argc - at;
    if (left == 5 && strcmp(argv[at], "write") == 0)
        return write_values(argv[at + 1], argv[at + 2], atol(argv[at + 3]), atol(argv[at + 4]), no_close);
    if (left == 5 && strcmp(argv[at], "check") == 0)
        return check_values(argv[at + 1], argv[at + 2], atol(argv[at + 3]), atol(argv[at + 4]));
    if (left == 2 && strcmp(argv[at], "create") == 0) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, argv[at + 1], &key);
        printf("%ld\n", static_cast<long>(rc));
        if (rc == ERROR_SUCCESS)
            RegCloseKey(key);
        return 0;
    }
    fprintf(stderr, "usage: registry-child [--no-close] write|check KEY PREFIX FIRST COUNT | create KEY\n");
    return 2;
}
