// The clock, the parts and the JSON line of a run of one pass; see one_pass.h.
#include "one_pass.h"

#include <cstdio>

#ifndef _WIN32
#include <chrono>
#endif

namespace bench {

#ifdef _WIN32
const char CLOCK_NAME[] = "QueryPerformanceCounter";
#else
const char CLOCK_NAME[] = "std::chrono::steady_clock";
#endif

namespace {

// A figure of the line: milliseconds to four places.
std::string milliseconds(double ms)
{
    char figure[400];  // room for any double so written (at most 309 digits before the point)
    snprintf(figure, sizeof figure, "%.4f", ms);
    return figure;
}

}  // namespace

// The lengths, 3 here and 4 below, are repeated by hand in PROFILE_PART_COUNT and SPLIT_COUNT, so
// adding or removing a name means changing the constant too.
const char *const PROFILE_PARTS[] = {"first_write_ms", "writes_ms", "reads_ms"};
const char *const REGISTRY_PARTS[] = {"create_ms", "sets_ms", "queries_ms", "close_ms"};

double now_seconds()
{
#ifdef _WIN32
    // Kept between calls so that the frequency is asked for once; a failed query returns 0 as the
    // time.
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0 && !QueryPerformanceFrequency(&frequency))
        return 0;
    LARGE_INTEGER count;
    if (!QueryPerformanceCounter(&count))
        return 0;
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
#else
    // The clock's epoch is arbitrary, so only the difference of two readings means anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
#endif
}

const char *const *split_parts(Store store, size_t &count)
{
    count = store == Store::profile ? PROFILE_PART_COUNT : SPLIT_COUNT;
    return store == Store::profile ? PROFILE_PARTS : REGISTRY_PARTS;
}

std::string one_pass_line(Store store, double ms, const double *parts)
{
    size_t count = 0;
    const char *const *names = split_parts(store, count);
    return one_pass_line(store_name(store), ms, names, parts, count);
}

std::string one_pass_line(const char *store, double ms, const char *const *part_names, const double *parts,
                          size_t count)
{
    // Names go in unescaped, so they must hold no quote or backslash.
    std::string line = std::string("{\"store\": \"") + store + "\", \"ms\": " + milliseconds(ms);
    // With parts null, part_names is never read and may be null too; a first profile part of 1.5
    // adds ", "first_write_ms": 1.5000".
    for (size_t part = 0; parts && part < count; ++part)
        line += std::string(", \"") + part_names[part] + "\": " + milliseconds(parts[part]);
    return line + "}\n";
}

bool write_text(const char *path, const std::string &text)
{
    FILE *out = path ? fopen(path, "w") : stdout;
    if (!out)
        return false;
    // Flushing makes a failed write of buffered text show here, which matters for standard output,
    // as it is not closed.
    bool written = fputs(text.c_str(), out) >= 0 && fflush(out) == 0;
    // fclose comes before the test of written, so the file is closed even after a failed write.
    return (!path || fclose(out) == 0) && written;
}

}  // namespace bench
