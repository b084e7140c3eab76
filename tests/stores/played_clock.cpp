/*
 * Keeps a played time and one last-change stamp per device and inode, and answers the time plan's
 * calls from them. A look through file_times marks the file; the next changed reads that mark to
 * choose the clock, then clears it. Destruction sets the plan to null, not back to an earlier one.
 */
#include "played_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const long long NS = 1000000000;

struct timespec as_timespec(long long ns)
{
    return {static_cast<time_t>(ns / NS), static_cast<long>(ns % NS)};
}

}  // namespace

PlayedClock::PlayedClock(const Setup &setup) : setup_(setup), fine_ns_(setup.start_ns)
{
    compat::os::set_time_plan(this);
}

PlayedClock::~PlayedClock()
{
    compat::os::set_time_plan(nullptr);
}

long long PlayedClock::coarse_ns() const
{
    // With 4 ms ticks and a lag of 1, a fine time of 10 ms gives (2 - 1) * 4 = 4 ms.
    return (fine_ns_ / setup_.tick_ns - setup_.lag_ticks) * setup_.tick_ns;
}

PlayedClock::Times &PlayedClock::times_of(dev_t dev, ino_t ino)
{
    auto found = files_.find({dev, ino});
    if (found != files_.end())
        return found->second;
    // First seen now: as if it had just changed.
    Times &times = files_[{dev, ino}];
    // changed looks in files_ itself, so this cannot recurse; times stays valid because map
    // references do.
    changed(dev, ino);
    return times;
}

struct timespec PlayedClock::coarse_now()
{
    return as_timespec(coarse_ns());
}

void PlayedClock::file_times(dev_t dev, ino_t ino, struct timespec &mtime, struct timespec &ctime)
{
    Times &times = times_of(dev, ino);
    mtime = ctime = as_timespec(times.stamp_ns);
    times.looked = true;
}

void PlayedClock::changed(dev_t dev, ino_t ino)
{
    Times &times = files_[{dev, ino}];
    long long by = setup_.fine_after_look && times.looked ? fine_ns_ : coarse_ns();
    // A coarse stamp can fall behind an earlier fine one, so the larger is kept.
    times.stamp_ns = std::max(times.stamp_ns, by - by % setup_.granularity_ns);
    times.looked = false;
}

bool PlayedClock::other_write(const std::string &path, off_t offset, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool written = pwrite(fd, text.data(), text.size(), offset) == static_cast<ssize_t>(text.size()) &&
                   fstat(fd, &st) == 0;
    close(fd);
    if (written)
        changed(st.st_dev, st.st_ino);
    return written;
}
