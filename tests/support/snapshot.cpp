/*
 * Turns a folder tree into a sorted map of short texts, keyed by path relative to the root.
 * snapshot records the root under "." and add_entries recurses through the folders below it, both
 * filling the same map. Failures become entries too, so an unreadable folder or a missing root
 * shows up in a comparison.
 */
#include "snapshot.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "text/hash.h"

namespace {

bool listed(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Add the entries below root/relative to out.
void add_entries(const std::string &root, const std::string &relative, const SnapshotRules &rules, Snapshot &out)
{
    std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        // The slash keeps this apart from the folder's own entry: an unreadable "sub" has both
        // "sub" and "sub/".
        out[relative + "/"] = std::string("unreadable: ") + strerror(errno);
        return;
    }
    // All names are gathered and the folder closed before any recursion, so the depth of the tree
    // does not add open directory streams.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && !listed(rules.leave_out, name))
            names.push_back(name);
    }
    closedir(dir);
    for (const auto &name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string path = root + "/" + rel;
        struct stat st;
        // lstat does not follow a symbolic link, so a link is recorded as "other" and a cycle of
        // links cannot trap the walk.
        if (lstat(path.c_str(), &st) != 0) {
            out[rel] = "vanished";
            continue;
        }
        char owner[64];
        snprintf(owner, sizeof owner, " mode %04o owner %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
        if (S_ISDIR(st.st_mode)) {
            out[rel] = std::string("dir") + owner;
            add_entries(root, rel, rules, out);
        } else if (S_ISREG(st.st_mode)) {
            std::string file = "file " + std::to_string(st.st_size);
            // The size stays in the text even when the bytes are ignored, so a change of length
            // still shows.
            if (!listed(rules.ignore_bytes, name))
                file += " bytes " + compat::fnv1a_64_hex(read_file(path));
            out[rel] = file + owner;
        } else {
            out[rel] = std::string("other") + owner;
        }
    }
}

}  // namespace

Snapshot snapshot(const std::string &root, const SnapshotRules &rules)
{
    Snapshot out;
    struct stat st;
    if (lstat(root.c_str(), &st) != 0) {
        out["."] = "missing";
        return out;
    }
    char mode[64];
    snprintf(mode, sizeof mode, "dir mode %04o owner %u:%u", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    out["."] = mode;
    add_entries(root, "", rules, out);
    return out;
}
