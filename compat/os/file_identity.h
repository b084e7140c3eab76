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

// As identity_without_times, of the file at path (no file: exists false).
bool identity_without_times(const std::string &path, FileIdentity &id);

// True when a and b are both a file, and the same one (device and inode),
// whatever its state.
bool same_file(const FileIdentity &a, const FileIdentity &b);

// True when a and b are the same state of the same file: every part equal,
// or neither a file. A state whose times were not read is the same as none.
bool same_state(const FileIdentity &a, const FileIdentity &b);

// The time now on the system's coarse clock (CLOCK_REALTIME_COARSE), the
// one it stamps a file's changes by: it moves once a clock tick, and it may
// lag the fine clock by a tick or more (no system call where the system
// reads it in the process). A time plan (fault.h) may play it.
struct timespec coarse_time_now();

// True when a and b are the same instant.
bool same_time(const struct timespec &a, const struct timespec &b);

// True when every change of the file after a look that found it with id
// (its times read), the coarse clock having read tick before that look,
// shows in its change time. The system stamps a change with its coarse
// clock or a finer one, cut to the file system's granularity, and every
// change sets the change time (the modification time is a program's to
// set); so once tick is a granule past id's change time, no later change
// can carry that time again. Until then, a change may leave size and times
// exactly as they were. The granule is bounded by the time itself: a change
// time in whole seconds may come from a file system of two-second times
// (FAT), one in hundredths of a second from one of hundredths, and so on.
// (This holds where the file's times are stamped by this machine's clock;
// a file system served by another machine stamps by that machine's.)
bool times_prove(const FileIdentity &id, const struct timespec &tick);

}  // namespace os
}  // namespace compat

#endif
