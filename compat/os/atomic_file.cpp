// Writing a file whole or not at all.
#include "os/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "os/io.h"
#include "text/hash.h"

namespace compat {
namespace os {

namespace {

// The path of target's temporary files but their last six characters: in
// target's folder, "." and its name (a hash of a long one) and ".inireg-".
std::string temporary_stem(const std::string &target)
{
    // With no slash in target, rfind gives npos and slash + 1 wraps to 0, so the whole of target
    // is the name and the folder part is empty. "/etc/app.ini" gives "/etc/.app.ini.inireg-".
    size_t slash = target.rfind('/');
    std::string name = target.substr(slash + 1);
    // File names are commonly limited to 255 bytes. A name of 200 makes 1 + 200 + 8 + 6 = 215 with
    // the dot, the mark and the six random characters.
    if (name.size() > 200)
        name = fnv1a_64_hex(name);
    return target.substr(0, slash + 1) + "." + name + ".inireg-";
}

// Close fd and remove the file at path, keeping errno as the failure that
// led here; returns -1.
int discard(int fd, const std::string &path)
{
    int err = errno;
    remove_file(path);
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

int create_file(const std::string &path, const std::string &content)
{
    // O_EXCL makes an existing file an error, so the discard below can only remove a file that
    // this call made.
    int fd = open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    if (!write_all_at(fd, content.data(), content.size(), 0))
        return discard(fd, path);
    return fd;
}

bool replacement_target(const std::string &path, std::string &target)
{
    target = path;
    struct stat link;
    // A path that lstat cannot look at counts as no link and is its own target; only a link that
    // cannot be resolved is an error.
    if (!lstat_path(path, link) || !S_ISLNK(link.st_mode))
        return true;
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return false;
    target = real;
    free(real);
    return true;
}

int replace_file(const std::string &path, int old_fd, const std::string &content)
{
    struct stat old;
    std::string target;
    if (!stat_fd(old_fd, old) || !replacement_target(path, target))
        return -1;
    // Built from the resolved target, not from path, so that the rename stays within one folder
    // and replaces the linked file, not the link.
    std::string tmp = temporary_stem(target) + "XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat made;
    // mkostemp makes the file with mode 0600; fchmod sets the old mode in full, as the umask does
    // not apply to it.
    bool ok = fchmod(fd, old.st_mode & 07777) == 0 && stat_fd(fd, made);
    if (ok && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
        ok = fchown(fd, old.st_uid, old.st_gid) == 0;
    // The rename comes last and only after a complete write, so target's name never leads to a
    // partly written file.
    ok = ok && write_all_at(fd, content.data(), content.size(), 0) && rename_path(tmp, target);
    if (!ok)
        return discard(fd, tmp);
    return fd;
}

size_t common_start(const std::string &old, const std::string &content)
{
    size_t length = std::min(old.size(), content.size());
    auto end = old.begin() + static_cast<long>(length);
    // The search ends with the shorter string: "a=1" and "a=25" give 2, "ab" and "abcd" give 2 as
    // well.
    return static_cast<size_t>(std::mismatch(old.begin(), end, content.begin()).first - old.begin());
}

bool rewrite_in_place(int fd, const std::string &old, const std::string &content)
{
    size_t from = common_start(old, content);
    if (content.size() > old.size()) {
        off_t more = static_cast<off_t>(content.size() - old.size());
        // Only disk space is claimed here, the size stays as it was, so a full disk is met before
        // any old byte is overwritten. A file system that cannot reserve goes on to the write
        // without it.
        int err = reserve_space(fd, static_cast<off_t>(old.size()), more, true);
        if (err != 0 && err != EOPNOTSUPP) {
            errno = err;
            return false;
        }
    }
    if (write_all_at(fd, content.data() + from, content.size() - from, static_cast<off_t>(from)) &&
        (content.size() >= old.size() || truncate_fd(fd, static_cast<off_t>(content.size()))))
        return true;
    // Put the old bytes back; nothing more can be done should that fail.
    int err = errno;
    // The cut drops what a longer content added: with old 10 bytes, content 14 and from 4, bytes 4
    // to 9 are written back and the size returns to 10.
    if (!write_all_at(fd, old.data() + from, old.size() - from, static_cast<off_t>(from)) ||
        !truncate_fd(fd, static_cast<off_t>(old.size())))
        err = errno;
    errno = err;
    return false;
}

void remove_dead_temporaries(const std::string &target)
{
    std::string stem = temporary_stem(target);
    size_t slash = stem.rfind('/');
    std::string start = stem.substr(slash + 1);
    DIR *folder = opendir(stem.substr(0, slash).c_str());
    if (!folder)
        return;
    while (struct dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        // Both the length and the start must match, so a name with more or fewer than six
        // characters after the stem is left alone.
        if (name.size() == start.size() + 6 && name.compare(0, start.size(), start) == 0)
            (void)unlinkat(dirfd(folder), entry->d_name, 0);
    }
    closedir(folder);
}

}  // namespace os
}  // namespace compat
