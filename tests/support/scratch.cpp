/*
 * Makes and removes scratch folders with mkdtemp and nftw, and swaps the INIREG_PREFIX variable
 * for as long as an object lives. The variable belongs to the whole process, so nested settings
 * have to end in reverse order for each to restore what it found.
 */
#include "scratch.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

std::string make_scratch_folder(const char *stem)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        return "";
    return pattern;
}

void remove_tree(const std::string &path)
{
    if (path.empty())
        return;
    // Every folder writable and searchable first, so that its entries can go.
    nftw(path.c_str(), [](const char *entry, const struct stat *st, int, struct FTW *) {
        if (S_ISDIR(st->st_mode))
            chmod(entry, 0700);
        return 0;
    }, 16, FTW_PHYS);
    // Depth first, because remove takes a folder only once it is empty.
    nftw(path.c_str(), [](const char *entry, const struct stat *, int, struct FTW *) {
        remove(entry);
        return 0;
    }, 16, FTW_DEPTH | FTW_PHYS);
}

PrefixSetting::PrefixSetting(const std::string &path)
{
    if (const char *old = getenv("INIREG_PREFIX")) {
        saved_ = old;
        // Kept apart from the text, so that a variable set to "" is not unset later.
        had_saved_ = true;
    }
    ok_ = setenv("INIREG_PREFIX", path.c_str(), 1) == 0;
}

PrefixSetting::~PrefixSetting()
{
    if (had_saved_)
        setenv("INIREG_PREFIX", saved_.c_str(), 1);
    else
        unsetenv("INIREG_PREFIX");
}
