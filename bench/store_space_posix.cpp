// The store space on POSIX systems: a temporary prefix for the stand-in.
#include "store_space.h"

#include <windows.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// nftw callback: remove one entry, depth first; a failure is ignored, as a
// leftover temporary file harms nothing.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

}  // namespace

StoreSpace::StoreSpace()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/inireg-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        error_ = std::string("cannot make a temporary folder: ") + strerror(errno);
        return;
    }
    folder_ = pattern;
    if (const char *old = getenv("INIREG_PREFIX")) {
        saved_prefix_ = old;
        had_saved_prefix_ = true;
    }
    // The empty folder is the prefix: the stand-in sets it up on first use.
    if (setenv("INIREG_PREFIX", folder_.c_str(), 1) != 0)
        error_ = std::string("cannot set INIREG_PREFIX: ") + strerror(errno);
}

StoreSpace::~StoreSpace()
{
    if (had_saved_prefix_)
        setenv("INIREG_PREFIX", saved_prefix_.c_str(), 1);
    else
        unsetenv("INIREG_PREFIX");
    if (!folder_.empty())
        nftw(folder_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string StoreSpace::profile_file_path(const char *name)
{
    // One entry in a file of its own makes the stand-in set the prefix up.
    if (!WritePrivateProfileStringA("space", "ready", "1", "c:\\windows\\space.ini")) {
        error_ = "cannot set up the prefix (WritePrivateProfileStringA failed)";
        return "";
    }
    return folder_ + "/drive_c/windows/" + name;
}

}  // namespace bench
