// A coarse clock and a file system's times, played by a test through the
// OS layer's time plan (os/fault.h), so that a test chooses how they tick
// instead of depending on how this machine's do.
//
// Time moves only when the test says (advance). The coarse clock lags the
// fine one by whole ticks, as a system's may; every change of a file, made
// by the stand-in or by "another program" (other_write), is stamped as a
// file system would: by the coarse clock, or by the fine one where the
// file's times were looked at since its last change (as Linux's multigrain
// times do), cut to the file system's granularity, and never earlier than
// the file's last stamp.
#ifndef INIREG_TESTS_STORES_PLAYED_CLOCK_H
#define INIREG_TESTS_STORES_PLAYED_CLOCK_H

#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>

#include "os/fault.h"

class PlayedClock : public compat::os::TimePlan {
public:
    struct Setup {
        long long tick_ns = 4000000;     // the coarse clock's tick
        int lag_ticks = 0;               // how many whole ticks the coarse clock lags the fine one
        long long granularity_ns = 1;    // of the file system's times: 1000000000 keeps whole seconds
        bool fine_after_look = false;    // a change after a look at the times is stamped finely
        long long start_ns = 1800000000LL * 1000000000LL + 500001234;  // the fine clock at the start
    };

    // Plays the clock and times (set as the time plan) until it goes.
    explicit PlayedClock(const Setup &setup);
    ~PlayedClock() override;
    PlayedClock(const PlayedClock &) = delete;
    PlayedClock &operator=(const PlayedClock &) = delete;

    // Let ns nanoseconds pass.
    void advance(long long ns) { fine_ns_ += ns; }

    // Another program writes text over the bytes at offset of the file at
    // path, in place; the change is stamped now. False when it cannot.
    bool other_write(const std::string &path, off_t offset, const std::string &text);

    struct timespec coarse_now() override;
    void file_times(dev_t dev, ino_t ino, struct timespec &mtime, struct timespec &ctime) override;
    void changed(dev_t dev, ino_t ino) override;

private:
    struct Times {
        long long stamp_ns = 0;  // the time of the file's last change
        bool looked = false;     // its times were looked at since
    };

    long long coarse_ns() const;
    Times &times_of(dev_t dev, ino_t ino);

    Setup setup_;
    long long fine_ns_;
    std::map<std::pair<dev_t, ino_t>, Times> files_;
};

#endif
