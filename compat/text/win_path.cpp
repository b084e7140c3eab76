// Windows paths of drive C, mapped onto paths inside the prefix's drive_c.
#include "win_path.h"

#include <dirent.h>
#include <sys/stat.h>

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

namespace {

// True when a and b are the same name ignoring ASCII case.
bool same_name_ignoring_case(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return i == a.size() && !b[i];
}

// The entry of folder whose name matches name ignoring ASCII case, the first
// in byte order; "" when none does or folder cannot be read.
std::string entry_matching(const std::string &folder, const std::string &name)
{
    std::string found;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return found;
    while (struct dirent *entry = readdir(dir)) {
        if (same_name_ignoring_case(name, entry->d_name) && (found.empty() || found > entry->d_name))
            found = entry->d_name;
    }
    closedir(dir);
    return found;
}

}  // namespace

std::string match_existing_case(const std::string &root, const std::string &rel)
{
    std::string spelled;
    std::string folder = root;
    size_t start = 0;
    bool matching = true;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        std::string name = rel.substr(start, end - start);
        if (matching) {
            struct stat st;
            if (lstat((folder + "/" + name).c_str(), &st) != 0) {
                std::string found = entry_matching(folder, name);
                if (found.empty())
                    matching = false;
                else
                    name = found;
            }
            folder += "/" + name;
        }
        spelled += (spelled.empty() ? "" : "/") + name;
        start = end + 1;
    }
    return spelled;
}

}  // namespace compat
