// What tells one state of a file from another.
#include "os/file_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <cerrno>

#include "os/fault.h"
#include "os/io.h"

namespace compat {
namespace os {

namespace {

// Takes snapshots of a file's metadata through stat or statx and compares them to tell whether the
// file has changed. A snapshot with times can go to same_state; one without them serves same_file,
// size and type checks. Equal times alone do not settle the matter: a caller reads coarse_time_now
// first, then takes the snapshot, and times_prove weighs the two.
const long NANOSECONDS = 1000000000;  // in a second

// True when a is later than b.
bool later(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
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
    id.regular = S_ISREG(st.st_mode);
    id.links = st.st_nlink;
    return id;
}

bool identity_now(const std::string &path, FileIdentity &id)
{
    struct stat st;
    if (stat_path(path, st)) {
        id = identity_of(st);
        return true;
    }
    // Resetting id makes no library call, so errno still holds the stat's failure below. A missing
    // file counts as an answer; other errors return false, also with exists false.
    id = FileIdentity();
    return errno == ENOENT;
}

namespace {

const unsigned int IDENTITY_WITHOUT_TIMES = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE;

// The identity that sx, of a statx without times, gives.
FileIdentity identity_of(const struct statx &sx)
{
    FileIdentity id;
    id.exists = true;
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = static_cast<ino_t>(sx.stx_ino);
    id.size = static_cast<off_t>(sx.stx_size);
    id.regular = S_ISREG(sx.stx_mode);
    id.links = sx.stx_nlink;
    id.times = false;
    return id;
}

}  // namespace

bool identity_without_times(const std::string &path, FileIdentity &id)
{
    struct statx sx;
    if (statx_path(path, IDENTITY_WITHOUT_TIMES, sx)) {
        id = identity_of(sx);
        return true;
    }
    id = FileIdentity();
    return errno == ENOENT;
}

bool identity_without_times(int fd, FileIdentity &id)
{
    struct statx sx;
    // Unlike the path form, a failure here leaves id untouched, and no errno is taken to mean an
    // absent file.
    if (!statx_fd(fd, IDENTITY_WITHOUT_TIMES, sx))
        return false;
    id = identity_of(sx);
    return true;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const FileIdentity &a, const FileIdentity &b)
{
    return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

bool same_state(const FileIdentity &a, const FileIdentity &b)
{
    if (a.exists != b.exists)
        return false;
    if (!a.exists)
        return true;
    // Without times on both sides the answer is false, even for a snapshot compared with itself.
    return a.times && b.times && a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

struct timespec coarse_time_now()
{
    if (TimePlan *plan = time_plan())
        return plan->coarse_now();
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool times_prove(const FileIdentity &id, const struct timespec &tick)
{
    if (!id.times)
        return false;
    // The largest granule the change time can have been cut to.
    long granule = 1;
    if (id.ctime.tv_nsec == 0) {
        granule = 2 * NANOSECONDS;
    } else {
        // Trailing zeros bound the granule, up to a tenth of a second: 120000000 gives 10000000,
        // since it does not divide by 100000000.
        while (granule < NANOSECONDS / 10 && id.ctime.tv_nsec % (granule * 10) == 0)
            granule *= 10;
    }
    struct timespec safe = id.ctime;
    safe.tv_nsec += granule;
    // A two-second granule carries twice, hence a loop.
    while (safe.tv_nsec >= NANOSECONDS) {
        safe.tv_nsec -= NANOSECONDS;
        ++safe.tv_sec;
    }
    // Equality suffices: for a change time of 10.12 s, a tick of 10.13 s proves it, 10.129 s does
    // not.
    return !later(safe, tick);
}

}  // namespace os
}  // namespace compat
