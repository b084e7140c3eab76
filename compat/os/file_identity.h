// What tells one state of a file from another, as stat(2) shows it.
#ifndef INIREG_COMPAT_OS_FILE_IDENTITY_H
#define INIREG_COMPAT_OS_FILE_IDENTITY_H

#include <sys/stat.h>

#include <string>

namespace compat {
namespace os {

// A file's state: the file itself (device and inode), its size and its
// modification and change times. exists false: no file. Beside the state,
// what kind of file it is and how many names it has, which same_state
// leaves out.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    bool regular = false;  // a regular file (not a folder, a device, a pipe ...)
    nlink_t links = 0;     // its hard links
    bool times = true;     // mtime and ctime were read (see identity_without_times)
};

// The identity of the file that st describes.
FileIdentity identity_of(const struct stat &st);

// Set id to the identity of the file at path now (no file: exists false).
// Returns false, with errno set, when it cannot be found out.
bool identity_now(const std::string &path, FileIdentity &id);

// Set id to the identity of the file open at fd but for its times (id.times
// false, mtime and ctime left 0). Where the system stamps a file's changes
// finely only after its times were asked for, a look that does not ask
// leaves the next write of the file the cheaper coarse stamp. Returns false,
// with errno set, when it cannot be found out.
bool identity_without_times(int fd, FileIdentity &id);

// True when a and b are the same state of the same file: every part equal,
// or neither a file. A state whose times were not read is the same as none.
bool same_state(const FileIdentity &a, const FileIdentity &b);

// The time now, on the clock that file times are given by (CLOCK_REALTIME;
// no system call where the system reads it in the process).
struct timespec file_time_now();

// The time now on the system's coarse clock, the one it stamps a file's
// changes by when their times were not asked for: it moves once a clock
// tick (no system call where the system reads it in the process).
struct timespec coarse_time_now();

// True when a and b are the same instant.
bool same_time(const struct timespec &a, const struct timespec &b);

// True when id's modification and change times are both no later than at.
bool times_no_later_than(const FileIdentity &id, const struct timespec &at);

}  // namespace os
}  // namespace compat

#endif
