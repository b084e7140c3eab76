// Windows paths of drive C, mapped onto paths inside the prefix's drive_c.
#include "text/win_path.h"

#include <cstring>
#include <vector>

namespace compat {

namespace {

// True for both of Windows' name separators.
bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// True for a character that Windows refuses in file and folder names.
bool is_forbidden(char c)
{
    return static_cast<unsigned char>(c) < 32 || strchr("<>:\"|?*", c) != nullptr;
}

// Split path at separators into names, empty names dropped.
std::vector<std::string> split_names(const char *path)
{
    std::vector<std::string> names;
    std::string name;
    for (const char *p = path;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (!name.empty())
                names.push_back(name);
            name.clear();
            if (*p == '\0')
                return names;
        } else {
            name += *p;
        }
    }
}

}  // namespace

bool resolve_drive_c_path(const char *path, std::string &out)
{
    if (!path || !*path)
        return false;

    // Where the names start from: the drive's root or c:\windows.
    std::vector<std::string> resolved;
    const char *rest = path;
    if (is_separator(path[0])) {
        if (is_separator(path[1]))
            return false;  // UNC or device path
    } else if (path[1] == ':') {
        if (path[0] != 'c' && path[0] != 'C')
            return false;
        rest = path + 2;
        if (!is_separator(*rest))
            resolved.push_back("windows");
    } else {
        resolved.push_back("windows");
    }

    size_t last = strlen(rest);
    if (last > 0 && is_separator(rest[last - 1]))
        return false;  // names a folder

    const std::vector<std::string> names = split_names(rest);
    if (names.empty() || names.back() == "." || names.back() == "..")
        return false;  // names no file
    for (const std::string &name : names) {
        for (char c : name) {
            if (is_forbidden(c))
                return false;
        }
        if (name == ".")
            continue;
        if (name == "..") {
            if (resolved.empty())
                return false;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(name);
    }

    std::string joined;
    for (const std::string &name : resolved) {
        if (!joined.empty())
            joined += '/';
        joined += name;
    }
    out = joined;
    return true;
}

}  // namespace compat
