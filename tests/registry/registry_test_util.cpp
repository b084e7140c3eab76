/*
 * Turns a folder tree or a registry value into plain text, so that a test can compare states as
 * strings. A snapshot walks the tree depth first, one line per entry, in the order folder_names
 * gives. set_text and query_text pair up: one stores text without its NUL, the other strips one
 * NUL from what comes back.
 */
#include "registry_test_util.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "temp_dir.h"

namespace {

// A 64-bit FNV-1a hash of bytes, in hexadecimal.
std::string fingerprint(const std::string &bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void describe(const std::string &path, const std::string &relative, bool skip_lock_files, std::string &out)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link is listed as other and cannot lead the walk
    // into a loop.
    if (lstat(path.c_str(), &st) != 0) {
        out += relative + " missing\n";
        return;
    }
    // The bits print in decimal: 0755 appears as 493.
    out += relative + " mode " + std::to_string(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
        out += " folder\n";
        for (const std::string &name : folder_names(path))
            describe(path + "/" + name, relative + "/" + name, skip_lock_files, out);
    } else if (S_ISREG(st.st_mode)) {
        out += " file " + std::to_string(st.st_size);
        // The length is tested first because size() - 9 would wrap for a shorter path. A skipped
        // lock file still shows its mode and size.
        if (!skip_lock_files || relative.size() < 9 || relative.compare(relative.size() - 9, 9, "/lock.mdb") != 0)
            out += " bytes " + fingerprint(read_file(path));
        out += "\n";
    } else {
        out += " other\n";
    }
}

}  // namespace

std::string snapshot(const std::string &path, bool skip_lock_files)
{
    std::string out;
    describe(path, ".", skip_lock_files, out);
    return out;
}

std::string folder_entries(const std::string &path)
{
    std::string out;
    for (const std::string &name : folder_names(path))
        out += (out.empty() ? "" : " ") + name;
    return out;
}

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
    // At most one NUL goes: 15 bytes ending in NUL give 14 characters.
    if (size > 0 && data[size - 1] == '\0')
        --size;
    return std::string(data, size);
}
