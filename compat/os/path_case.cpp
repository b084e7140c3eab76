// Finding the spelling on disk of a name that matches without case.
#include "os/path_case.h"

#include <dirent.h>
#include <sys/stat.h>

#include "os/io.h"
#include "text/ascii.h"

namespace compat {
namespace os {

namespace {

// The entry of folder whose name matches name ignoring ASCII case, the first
// in byte order; "" when none does or folder cannot be read.
std::string entry_matching(const std::string &folder, const std::string &name)
{
    std::string found;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return found;
    while (struct dirent *entry = readdir(dir)) {
        if (ascii_equal_ignoring_case(name, entry->d_name) && (found.empty() || found > entry->d_name))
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
            if (!lstat_path(folder + "/" + name, st)) {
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

}  // namespace os
}  // namespace compat
