// What the performance data tells of this machine: its clocks and its
// name (registry/performance_data.h).
#ifndef INIREG_COMPAT_OS_MACHINE_H
#define INIREG_COMPAT_OS_MACHINE_H

#include <time.h>

#include <string>

namespace compat {
namespace os {

// Set wall to the time now by the system's clock (CLOCK_REALTIME) and
// steady to the time on the clock that only goes forward (CLOCK_MONOTONIC,
// from an arbitrary start). Returns false with errno set when either cannot
// be read.
bool read_clocks(struct timespec &wall, struct timespec &steady);

// Set name to the machine's host name (gethostname(2)). Returns false with
// errno set when there is none to be had.
bool host_name(std::string &name);

}  // namespace os
}  // namespace compat

#endif
