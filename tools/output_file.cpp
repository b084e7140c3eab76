// The file that export writes, out of reach of other users' links and
// folders.
#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "os/file_size_signal.h"
#include "text/hash.h"

using compat::os::Fd;

namespace inireg_reg {

namespace {

// Links followed on the way at most, as the system's own limit.
const int MAX_LINKS = 40;

// Whether what uid owns is as good as the caller's own: it is the caller's,
// or root's, who may change anything anyway.
bool trusted_owner(uid_t uid)
{
    return uid == geteuid() || uid == 0;
}

bool group_or_others_may_write(const struct stat &folder)
{
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether a link owned by link_owner in folder may have been put there, or
// swapped, by another user.
bool maybe_planted(const struct stat &folder, uid_t link_owner)
{
    if (!trusted_owner(folder.st_uid))
        return true;
    if (!group_or_others_may_write(folder))
        return false;
    // In a sticky folder only a link's owner (and the folder's) may remove
    // or replace it.
    return (folder.st_mode & S_ISVTX) == 0 || !trusted_owner(link_owner);
}

// Insert the names of path into names before at, leaving out empty ones
// and ".".
void add_names(const std::string &path, std::deque<std::string> &names, std::deque<std::string>::iterator at)
{
    std::deque<std::string> found;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            found.push_back(name);
        start = end + 1;
    }
    names.insert(at, found.begin(), found.end());
}

// folder/name, for messages.
std::string joined(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Set target to what the link open at fd (O_PATH | O_NOFOLLOW) holds.
// Returns false with errno set.
bool read_link(int fd, std::string &target)
{
    for (size_t size = 256;; size *= 2) {
        target.resize(size);
        ssize_t got = readlinkat(fd, "", &target[0], size);
        if (got < 0)
            return false;
        if (static_cast<size_t>(got) < size) {
            target.resize(static_cast<size_t>(got));
            return true;
        }
    }
}

// Open the folder where path starts: the root, or the current folder.
int open_start(bool absolute)
{
    return compat::os::open_file(absolute ? "/" : ".", O_PATH | O_DIRECTORY);
}

// Open the folder at path, name by name, as the header says. Returns "" with
// folder set, or the reason.
std::string open_folder(const std::string &path, Fd &folder)
{
    bool absolute = !path.empty() && path[0] == '/';
    folder.reset(open_start(absolute));
    if (!folder.valid())
        return strerror(errno);
    std::string shown = absolute ? "/" : "";
    std::deque<std::string> names;
    add_names(path, names, names.end());
    int links = 0;
    while (!names.empty()) {
        std::string name = names.front();
        names.pop_front();
        std::string at = joined(shown, name);
        Fd next(compat::os::open_file_at(folder.get(), name, O_PATH | O_NOFOLLOW));
        struct stat st;
        if (!next.valid() || !compat::os::stat_fd(next.get(), st))
            return strerror(errno);
        if (S_ISDIR(st.st_mode)) {
            folder = std::move(next);
            shown = at;
            continue;
        }
        if (!S_ISLNK(st.st_mode))
            return strerror(ENOTDIR);
        struct stat holder;
        if (!compat::os::stat_fd(folder.get(), holder))
            return strerror(errno);
        if (maybe_planted(holder, st.st_uid))
            return "the symbolic link " + at + " on the way may have been put there by another user";
        if (++links > MAX_LINKS)
            return strerror(ELOOP);
        std::string target;
        if (!read_link(next.get(), target))
            return strerror(errno);
        // The names of the target come next: from the root for an absolute
        // one, else from the folder that holds the link.
        if (!target.empty() && target[0] == '/') {
            folder.reset(open_start(true));
            if (!folder.valid())
                return strerror(errno);
            shown = "/";
        }
        add_names(target, names, names.begin());
    }
    return "";
}

// Six characters for a temporary file's name that another user cannot
// foresee. Returns false with errno set.
bool random_suffix(std::string &suffix)
{
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    ssize_t got;
    while ((got = getrandom(bytes, sizeof bytes, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return false;
    if (static_cast<size_t>(got) != sizeof bytes) {
        errno = EIO;
        return false;
    }
    suffix.clear();
    for (unsigned char byte : bytes)
        suffix += LETTERS[byte % (sizeof LETTERS - 1)];
    return true;
}

// Give the temporary file tmp of out's folder the name out.name: over the
// old file; or, for a new one, only while the name is still free. Returns 0
// or an errno value.
int put_in_place(const OutputFile &out, const std::string &tmp)
{
    int dir = out.folder.get();
    if (out.exists)
        return renameat(dir, tmp.c_str(), dir, out.name.c_str()) == 0 ? 0 : errno;
    if (renameat2(dir, tmp.c_str(), dir, out.name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // A file system that cannot rename so: a second name, which is never
    // made over an existing one, then the temporary one goes.
    if (linkat(dir, tmp.c_str(), dir, out.name.c_str(), 0) == 0) {
        if (unlinkat(dir, tmp.c_str(), 0) != 0) {
            // The export is in place; the second name of the same file
            // harms nothing.
        }
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP)
        return errno;
    // Nor links: such a file system (FAT, say) has no owners or links of
    // other users either.
    return renameat(dir, tmp.c_str(), dir, out.name.c_str()) == 0 ? 0 : errno;
}

// Write bytes to the new file open at fd, with out's old file's group and
// mode when it has one, and sync it. Returns 0 or an errno value.
int fill(int fd, const OutputFile &out, const std::string &bytes)
{
    {
        // A write past the file size limit fails with EFBIG instead of
        // ending the process, so that the temporary file is removed.
        compat::os::FileSizeSignalGuard guard;
        if (!compat::os::write_all_at(fd, bytes.data(), bytes.size(), 0))
            return errno;
    }
    if (out.exists) {
        // The group first: a change of group may clear the set-ID bits.
        struct stat made;
        if (!compat::os::stat_fd(fd, made))
            return errno;
        if (made.st_gid != out.old.st_gid && fchown(fd, static_cast<uid_t>(-1), out.old.st_gid) != 0)
            return errno;
        if (fchmod(fd, out.old.st_mode & 07777) != 0)
            return errno;
    }
    return compat::os::sync_fd(fd) ? 0 : errno;
}

}  // namespace

std::string find_output(const std::string &path, OutputFile &out)
{
    size_t slash = path.rfind('/');
    out.name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (out.name.empty() || out.name == "." || out.name == "..") {
        // Such a path names a folder, or nothing.
        struct stat st;
        return compat::os::stat_path(path, st) ? "it is a folder" : strerror(errno);
    }
    std::string why = open_folder(folder_path, out.folder);
    if (!why.empty())
        return why;
    struct stat folder;
    if (!compat::os::stat_fd(out.folder.get(), folder))
        return strerror(errno);
    out.exists = fstatat(out.folder.get(), out.name.c_str(), &out.old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!out.exists && errno != ENOENT)
        return strerror(errno);
    if (out.exists) {
        if (S_ISLNK(out.old.st_mode))
            return "it is a symbolic link: export writes through none";
        if (S_ISDIR(out.old.st_mode))
            return "it is a folder";
        if (!S_ISREG(out.old.st_mode))
            return "it is not a regular file";
        if (out.old.st_uid != geteuid())
            return "it is another user's file";
    }
    if (!trusted_owner(folder.st_uid))
        return "its folder " + folder_path + " is another user's";
    // A sticky folder is fine now: FILE is missing or the caller's, and
    // nobody else may remove or rename a file of the caller's there.
    if (group_or_others_may_write(folder) && (folder.st_mode & S_ISVTX) == 0)
        return "its folder " + folder_path + " may be written by other users";
    return "";
}

int write_output(const OutputFile &out, const std::string &bytes, bool &written_unsynced)
{
    written_unsynced = false;
    // In the folder, "." and the name (a hash of a long one), ".inireg-"
    // and six random characters; readable by nobody else until it holds
    // the old file's mode, when it replaces one.
    std::string stem = "." + (out.name.size() > 200 ? compat::fnv1a_64_hex(out.name) : out.name) + ".inireg-";
    const mode_t mode = out.exists ? 0600 : 0666;
    std::string tmp;
    Fd file;
    for (int tries = 0; !file.valid(); ++tries) {
        std::string suffix;
        if (!random_suffix(suffix))
            return errno;
        tmp = stem + suffix;
        file.reset(compat::os::open_file_at(out.folder.get(), tmp,
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
        if (!file.valid() && (errno != EEXIST || tries == 100))
            return errno;
    }
    int err = fill(file.get(), out, bytes);
    if (err == 0)
        err = put_in_place(out, tmp);
    if (err != 0) {
        if (unlinkat(out.folder.get(), tmp.c_str(), 0) != 0) {
            // Nothing more can be done: the failure that led here is the
            // one to report, and a leftover temporary file harms nothing.
        }
        return err;
    }
    // The rename reaches the disk with the folder. A folder that may not be
    // read cannot be opened to sync it; its entries are the system's to
    // write then.
    Fd folder(compat::os::open_file_at(out.folder.get(), ".", O_RDONLY | O_DIRECTORY));
    if (!folder.valid() && errno == EACCES)
        return 0;
    if (!folder.valid() || !compat::os::sync_fd(folder.get())) {
        written_unsynced = true;
        return errno;
    }
    return 0;
}

}  // namespace inireg_reg
