// When this process's copy of a profile file may still serve a call.
#include "profile_cache.h"

namespace compat {

namespace {

// True when a and b are the same instant.
bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity identity_of(const struct stat &st)
{
    FileIdentity id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

bool copy_is_current(const FileIdentity &cached, uint64_t cached_counter, const FileIdentity &now, uint64_t counter)
{
    if (cached_counter != counter || cached.exists != now.exists)
        return false;
    if (!now.exists)
        return true;
    return cached.dev == now.dev && cached.ino == now.ino && cached.size == now.size &&
           same_time(cached.mtime, now.mtime) && same_time(cached.ctime, now.ctime);
}

}  // namespace compat
