// call_loop: one kind of call made again and again on a filled store, and
// nothing else, for counting what the calls cost with strace -c or perf.
//
//   call_loop CASE ITEMS CALLS
//
// CASE is a case of store_cases.h ("profile/read", "profile/add_key", ...).
// The store is filled with ITEMS items in a new scratch prefix (as the
// benchmarks fill it), one call of CASE is made to warm up what the calls
// keep, then CALLS calls of CASE follow. What a run of CALLS 0 counts is
// the fill and the set-up: the difference from a run of CALLS N is what N
// calls cost, e.g.
//
//   strace -c -f call_loop profile/read 1250 0
//   strace -c -f call_loop profile/read 1250 20000
//
// Exit status 0, or 1 (with a message on standard error) when a call fails
// or an argument is wrong.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store_cases.h"
#include "store_space.h"

int main(int argc, char **argv)
{
    char *end = nullptr;
    long items = argc == 4 ? strtol(argv[2], &end, 10) : 0;
    bool items_ok = end && *end == '\0' && items > 0;
    long calls = argc == 4 ? strtol(argv[3], &end, 10) : -1;
    const bench::CallInfo *info = nullptr;
    for (const bench::CallInfo &known : bench::all_calls()) {
        if (argc == 4 && strcmp(known.name, argv[1]) == 0)
            info = &known;
    }
    if (!info || !items_ok || !end || *end != '\0' || calls < 0) {
        fprintf(stderr, "usage: call_loop CASE ITEMS CALLS (CASE one of");
        for (const bench::CallInfo &known : bench::all_calls())
            fprintf(stderr, " %s", known.name);
        fprintf(stderr, ")\n");
        return 1;
    }
    bench::StoreSpace space;
    std::string path = space.ok() ? space.profile_file_path("bench.ini") : "";
    bench::FilledStore filled;
    if (path.empty() || !filled.fill(info->store, items, path)) {
        fprintf(stderr, "call_loop: %s\n", path.empty() ? space.error().c_str() : filled.error().c_str());
        return 1;
    }
    // The calls are made in batches, as the benchmarks make them; only
    // registry/close_key prepares anything (the handles it closes).
    const long batch = 1000;
    for (long made = -1; made < calls;) {
        long count = made < 0 ? 1 : std::min(batch, calls - made);
        bool ok = filled.prepare(info->call, count);
        for (long n = 0; ok && n < count; ++n)
            ok = filled.call(info->call);
        if (!ok || !filled.tidy(info->call)) {
            fprintf(stderr, "call_loop: %s\n", filled.error().c_str());
            return 1;
        }
        made += count;
    }
    return 0;
}
