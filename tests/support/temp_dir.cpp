/*
 * Gives a test a folder that goes away with the object, a prefix setting tied to it, and helpers
 * to read, write and list files. Problems in making a folder or writing a file are reported with
 * ADD_FAILURE, which fails the test but lets it run on. After a failed mkdtemp path_ therefore
 * stays empty, and the destructor removes nothing.
 */
#include "temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Returns 0 whatever chmod and remove did, because nftw ends the walk at the first nonzero result.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // A test may have made a folder read-only; open it up so that it can go.
    chmod(path, 0700);
    remove(path);
    return 0;
}

}  // namespace

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/inireg-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(&pattern[0])) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        // Make every folder writable first, depth first, then remove all.
        nftw(path_.c_str(), [](const char *p, const struct stat *sb, int, struct FTW *) {
            if (S_ISDIR(sb->st_mode))
                chmod(p, 0700);
            return 0;
        }, 16, FTW_PHYS);
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

TempPrefix::TempPrefix()
{
    if (const char *old = getenv("INIREG_PREFIX")) {
        saved_ = old;
        had_saved_ = true;
    }
    setenv("INIREG_PREFIX", path().c_str(), 1);
}

TempPrefix::~TempPrefix()
{
    if (had_saved_)
        setenv("INIREG_PREFIX", saved_.c_str(), 1);
    else
        unsetenv("INIREG_PREFIX");
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as "", just like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches a write that fails only then.
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

bool path_exists(const std::string &path)
{
    struct stat st;
    // With lstat a symbolic link counts as existing even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> folder_names(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}
