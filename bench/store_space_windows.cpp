// The store space on Windows: the benchmark's own files and keys, removed.
#include "store_space.h"

#include <windows.h>

#include "inireg.h"
#include "store_cases.h"

namespace bench {

namespace {

// The files and keys (under HKEY_LOCAL_MACHINE, deepest first) that the
// benchmarks write; the program's own file and key among them.
const char *const FILES[] = {PROFILE_FILE, BENCH_PROFILE_FILE};
const char *const KEYS[] = {REGISTRY_KEY_PATH, BENCH_KEY_PATH, "Software\\Quendaris"};

// Delete every file and key above; "" on success, else what could not go.
std::string clear_stores()
{
    for (const char *file : FILES) {
        if (!DeleteFileA(file) && GetLastError() != ERROR_FILE_NOT_FOUND)
            return std::string("cannot delete ") + file;
    }
    for (const char *key : KEYS) {
        LONG status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return std::string("cannot delete HKEY_LOCAL_MACHINE\\") + key;
    }
    return "";
}

}  // namespace

StoreSpace::StoreSpace() : error_(clear_stores()) {}

StoreSpace::~StoreSpace()
{
    clear_stores();
}

std::string StoreSpace::profile_file_path(const char *name)
{
    return std::string("c:\\windows\\") + name;
}

}  // namespace bench
