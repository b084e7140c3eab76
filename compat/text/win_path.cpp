// Windows paths of drive C, mapped onto paths inside the prefix's drive_c.
#include "text/win_path.h"

#include <algorithm>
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

// Where path's names start from.
enum class Start { root, windows, current, none };

// Where path's names start from, and set rest to the part after its drive,
// if any: none for NULL, "", another drive, or a UNC or device path.
Start start_of(const char *path, const char *&rest)
{
    rest = path;
    if (!path || !*path)
        return Start::none;
    if (is_separator(path[0]))
        return is_separator(path[1]) ? Start::none : Start::root;  // "\\...": UNC or device path
    if (path[1] == ':') {
        if (path[0] != 'c' && path[0] != 'C')
            return Start::none;
        rest = path + 2;
        return is_separator(*rest) ? Start::root : Start::current;
    }
    for (const char *p = path; *p; ++p) {
        if (is_separator(*p))
            return Start::current;
    }
    return Start::windows;
}

}  // namespace

bool needs_current_folder(const char *path)
{
    const char *rest;
    return start_of(path, rest) == Start::current && *rest;
}

bool resolve_drive_c_path(const char *path, const std::string &current, std::string &out)
{
    const char *rest;
    std::vector<std::string> resolved;
    switch (start_of(path, rest)) {
    case Start::none:
        return false;
    case Start::root:
        break;
    case Start::windows:
        resolved.push_back("windows");
        break;
    case Start::current:
        // current's names are as on disk, where only '/' separates them.
        for (size_t start = 0; start < current.size();) {
            size_t end = std::min(current.find('/', start), current.size());
            if (end > start)
                resolved.push_back(current.substr(start, end - start));
            start = end + 1;
        }
        break;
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
            // As on the platform, ".." at the drive's root stays there.
            if (!resolved.empty())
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
