// The per-user prefix folder: where it is, and its set-up on first use.
#include "os/prefix.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "os/io.h"

namespace compat {
namespace os {

namespace {

// The prefix most recently found set up, so that later calls skip the
// check; and the value of INIREG_PREFIX it came from ("" when it came from
// another setting), so that a call that finds that value again skips
// building the path too.
std::string ready_path;
std::string ready_from;

// Value of environment variable name, or "" when unset.
std::string env(const char *name)
{
    const char *value = getenv(name);
    return value ? value : "";
}

// The folders whose presence makes a folder a prefix.
const char *const PREFIX_FOLDERS[] = {"drive_c", "registry", "ini-locks"};

// The start of the names of set-up folders beside a prefix; the process's
// id follows, so that a later set-up can tell the ones of dead processes.
const char SETUP_STEM[] = ".inireg-setup-";

// What path holds: 2 when it is a folder holding one of PREFIX_FOLDERS, 1
// when it holds anything else only, 0 when it is an empty folder; -1 with
// errno set otherwise (ENOENT when missing, ENOTDIR when not a folder).
int folder_contents(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int found = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        found = 1;
        bool marks = false;
        for (const char *name : PREFIX_FOLDERS)
            marks = marks || strcmp(entry->d_name, name) == 0;
        if (marks) {
            found = 2;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Remove the half-made set-up folder at tmp; failures are ignored, as the
// folder is ours and holds nothing of the user's.
void remove_setup(const std::string &tmp)
{
    remove_folder(tmp + "/drive_c/windows");
    remove_folder(tmp + "/drive_c");
    remove_folder(tmp);
}

}  // namespace

std::string pid_tagged_folder(const std::string &parent, const char *stem)
{
    return parent + "/" + stem + std::to_string(getpid()) + "-XXXXXX";
}

void remove_dead_folders(const std::string &parent, const char *stem, void (*remove)(const std::string &path))
{
    DIR *dir = opendir(parent.c_str());
    if (!dir)
        return;
    size_t stem_size = strlen(stem);
    while (struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, stem, stem_size) != 0)
            continue;
        // A process that exists, another user's included (EPERM), may
        // still be building its folder.
        char *end = nullptr;
        long pid = strtol(entry->d_name + stem_size, &end, 10);
        if (pid > 0 && *end == '-' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            remove(parent + "/" + entry->d_name);
    }
    closedir(dir);
}

namespace {

// Whether the folder that st describes may be trusted, as trusted_folder.
int trusted(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 0 : EACCES;
}

}  // namespace

int trusted_folder(const std::string &path)
{
    struct stat st;
    if (!stat_path(path, st))
        return errno;
    return trusted(st);
}

int trusted_way(const std::string &root, const std::string &rel, bool &through_link)
{
    through_link = false;
    std::string path = root;
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        bool last = end == std::string::npos;
        if (last)
            end = rel.size();
        path += "/" + rel.substr(start, end - start);
        start = end + 1;
        struct stat st;
        if (!lstat_path(path, st))
            return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
        bool link = S_ISLNK(st.st_mode);
        through_link = through_link || link;
        if (last)
            return 0;
        if (link && !stat_path(path, st))
            return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
        if (!S_ISDIR(st.st_mode))
            return 0;  // no folder: nothing lies below it
        if (int err = trusted(st))
            return err;
    }
    return 0;
}

std::string prefix_path()
{
    std::string prefix = env("INIREG_PREFIX");
    if (!prefix.empty())
        return prefix;
    std::string data = env("XDG_DATA_HOME");
    if (!data.empty() && data[0] == '/')
        return data + "/inireg";
    std::string home = env("HOME");
    if (home.empty()) {
        if (struct passwd *user = getpwuid(getuid()))
            home = user->pw_dir ? user->pw_dir : "";
    }
    if (home.empty())
        return "";
    return home + "/.local/share/inireg";
}

int ready_prefix(const std::string *&out)
{
    const char *setting = getenv("INIREG_PREFIX");
    if (setting && *setting && !ready_from.empty() && std::string_view(ready_from) == setting) {
        out = &ready_path;
        return 0;
    }
    std::string copy;
    int err = ready_prefix(copy);
    out = &ready_path;
    return err;
}

int ready_prefix(std::string &out)
{
    const char *setting = getenv("INIREG_PREFIX");
    if (setting && *setting && !ready_from.empty() && std::string_view(ready_from) == setting) {
        out = ready_path;
        return 0;
    }
    ready_from.clear();
    std::string prefix = prefix_path();
    if (prefix.empty())
        return ENOENT;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix == ready_path) {
        out = prefix;
        if (setting && *setting)
            ready_from = setting;
        return 0;
    }

    int has = folder_contents(prefix);
    if (has < 0 && errno != ENOENT)
        return errno;
    if (has >= 0) {
        if (int err = trusted_folder(prefix))
            return err;
        if (has == 1)
            return EACCES;  // somebody's folder, not a prefix: leave it alone
    }
    if (has == 2) {
        ready_path = out = prefix;
        if (setting && *setting)
            ready_from = setting;
        return 0;
    }

    // Build the set-up beside the prefix and move it into place in one step.
    std::string parent = parent_folder(prefix);
    if (int err = make_folders(parent, 0700))
        return err;
    remove_dead_folders(parent, SETUP_STEM, remove_setup);
    std::string tmp = pid_tagged_folder(parent, SETUP_STEM);
    if (!mkdtemp(&tmp[0]))
        return errno;
    int err = make_folder(tmp + "/drive_c", 0755);
    if (err == 0)
        err = make_folder(tmp + "/drive_c/windows", 0755);
    if (err != 0) {
        remove_setup(tmp);
        return err;
    }
    // rename() replaces an empty folder; it fails when another process has
    // set the prefix up meanwhile, or when the prefix holds anything.
    if (!rename_path(tmp, prefix)) {
        err = errno;
        remove_setup(tmp);
        if (err != ENOTEMPTY && err != EEXIST)
            return err;
        if (folder_contents(prefix) != 2)
            return err;
    }
    ready_path = out = prefix;
    if (setting && *setting)
        ready_from = setting;
    return 0;
}

}  // namespace os
}  // namespace compat
