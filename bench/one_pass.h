// What every program that times one pass of the program in a new process
// shares (store_timings --one-pass, and natively store_floor and
// store_peers): the clock, the parts that --split times, and the line of
// JSON each run prints, so that scripts can set the figures of the
// programs side by side.
#ifndef INIREG_BENCH_ONE_PASS_H
#define INIREG_BENCH_ONE_PASS_H

#include <cstddef>
#include <string>

#include "store_cases.h"

namespace bench {

// Seconds on the process's high-resolution clock: QueryPerformanceCounter
// on Windows, std::chrono::steady_clock elsewhere. A pass is timed from a
// reading just before its first call to one just after its last, and each
// part of a split pass from the end of the part before it.
double now_seconds();

// The name of that clock, as the JSON gives it.
extern const char CLOCK_NAME[];

// The parts of each pass that --split times, in order: the profile pass's
// "first_write_ms" (the first write, which makes the file and its lock
// file), "writes_ms" (the other 1,249 writes) and "reads_ms" (1,250 reads);
// the registry pass's "create_ms" (RegCreateKeyA, which makes the store),
// "sets_ms" (1,250 sets), "queries_ms" (1,250 queries) and "close_ms"
// (RegCloseKey, which writes the store to the disk).
extern const char *const PROFILE_PARTS[];
extern const char *const REGISTRY_PARTS[];
const size_t PROFILE_PART_COUNT = 3;
const size_t SPLIT_COUNT = 4;  // the registry's, the most of any pass

// The names of store's parts, and how many there are (at most SPLIT_COUNT).
const char *const *split_parts(Store store, size_t &count);

// The line that one run of a pass of store prints, with its line end:
// {"store": S, "ms": T}, and with parts (not NULL) the milliseconds of each
// of store's parts after "ms", in split_parts' order.
std::string one_pass_line(Store store, double ms, const double *parts);

// The same line for a store of another name (store_peers' peers), with
// parts (not NULL) the milliseconds of count parts named part_names.
std::string one_pass_line(const char *store, double ms, const char *const *part_names = nullptr,
                          const double *parts = nullptr, size_t count = 0);

// Write text to the file at path, standard output when path is NULL.
// Returns false when it cannot be written.
bool write_text(const char *path, const std::string &text);

}  // namespace bench

#endif
