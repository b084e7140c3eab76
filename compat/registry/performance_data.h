// The performance data: what RegQueryValueExA gives for the values of
// HKEY_PERFORMANCE_DATA, HKEY_PERFORMANCE_TEXT and HKEY_PERFORMANCE_NLSTEXT,
// as the platform gives it (Wine) where no performance object is counted.
// The stand-in counts none: its counter tables hold only their first and
// last entries, and its data block no object types.
#ifndef INIREG_COMPAT_REGISTRY_PERFORMANCE_DATA_H
#define INIREG_COMPAT_REGISTRY_PERFORMANCE_DATA_H

#include <windows.h>

#include <time.h>

#include <string>

namespace compat {
namespace registry {

// One value of the performance roots.
struct PerformanceValue {
    DWORD type = REG_NONE;
    std::string data;
    // A read into too small a buffer learns the size it needs. The data
    // block's is not told (0): the platform documents it as undefined, for
    // the data may grow from one read to the next.
    bool tells_size = false;
};

// The value name of the performance roots: a name that starts with
// "Counter" or "Help" (in any case; "Counter 009" names the English one)
// is the table of counter names or of their help texts, a REG_MULTI_SZ of
// index and text pairs; any other ("Global", "Costly", a list of object
// numbers, NULL) is the data block, a REG_BINARY, read now. Never fails
// but for memory running out (std::bad_alloc): a clock that cannot be read
// gives times of 0, a host name that cannot be had an empty name.
PerformanceValue performance_value(const char *name);

// The data block (the platform's PERF_DATA_BLOCK) of a system without
// performance objects whose clocks read wall (UTC) and steady, and whose
// computer name is machine: "PERF" in UTF-16, version 1.1, no object
// types, the time of wall, steady in 100 ns steps at 10 MHz, wall as a
// FILETIME, then machine in UTF-16 with its NUL, the whole padded to 8
// bytes, as the platform lays it out.
std::string performance_data_block(const struct timespec &wall, const struct timespec &steady,
                                   const std::string &machine);

// The computer name of host: the part before the first '.', in capitals,
// at most 15 characters, as the platform names a machine.
std::string computer_name(const std::string &host);

}  // namespace registry
}  // namespace compat

#endif
