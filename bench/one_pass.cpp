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

const char *const PROFILE_PARTS[] = {"first_write_ms", "writes_ms", "reads_ms"};
const char *const REGISTRY_PARTS[] = {"create_ms", "sets_ms", "queries_ms", "close_ms"};

double now_seconds()
{
#ifdef _WIN32
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0 && !QueryPerformanceFrequency(&frequency))
        return 0;
    LARGE_INTEGER count;
    if (!QueryPerformanceCounter(&count))
        return 0;
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
#else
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
    char line[512];
    int length = snprintf(line, sizeof line, "{\"store\": \"%s\", \"ms\": %.4f", store_name(store), ms);
    size_t count = 0;
    const char *const *names = split_parts(store, count);
    for (size_t part = 0; parts && part < count; ++part)
        length += snprintf(line + length, sizeof line - static_cast<size_t>(length), ", \"%s\": %.4f", names[part],
                           parts[part]);
    snprintf(line + length, sizeof line - static_cast<size_t>(length), "}\n");
    return line;
}

bool write_text(const char *path, const std::string &text)
{
    FILE *out = path ? fopen(path, "w") : stdout;
    if (!out)
        return false;
    bool written = fputs(text.c_str(), out) >= 0 && fflush(out) == 0;
    return (!path || fclose(out) == 0) && written;
}

}  // namespace bench
