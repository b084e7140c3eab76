// When this process's copy of a profile file may still serve a call.
#ifndef INIREG_COMPAT_PROFILE_CACHE_H
#define INIREG_COMPAT_PROFILE_CACHE_H

#include <sys/stat.h>

#include <cstdint>

namespace compat {

// What tells one state of a file from another: the file (device and inode),
// its size and its modification and change times. exists false: no file.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
};

// The identity of the file that st describes.
FileIdentity identity_of(const struct stat &st);

// True when a copy read at identity cached with change counter cached_counter
// is still the file whose identity is now now and whose counter is counter:
// the counters are equal and so is every part of the identities (or there
// was no file then and there is none now).
bool copy_is_current(const FileIdentity &cached, uint64_t cached_counter, const FileIdentity &now, uint64_t counter);

}  // namespace compat

#endif
