// store_timings: the program's two passes and the per-call costs of both
// stores, timed inside the process, printed as JSON. The same source is built
// natively against the stand-in and for Windows against the platform's calls,
// so that both can be compared case by case.
//
//   store_timings [--items N[,N...] | --no-calls] [--passes N] [--out FILE]
//   store_timings --one-pass profile|registry [--split] [--out FILE]
//
// --items     store sizes for the per-call costs (default 1250,10000,100000)
// --no-calls  time the passes alone: no per-call costs ("calls" is empty)
// --passes    runs of each pass (default 10), each one as the program runs
//             it: alone in a new process of this program (--one-pass), on a
//             new store
// --out       write the JSON to FILE instead of standard output (the passes
//             print their own error messages on standard output)
// --one-pass  time exactly one run of the pass in this process, which
//             must be new, on a new store (natively a new prefix, set up
//             first), and write one line of JSON: {"store": S, "ms": T}
// --split     with --one-pass: make the pass's calls one by one instead,
//             as src/profile_pass.cpp or src/registry_pass.cpp makes them,
//             and add the milliseconds of each part. Profile:
//             "first_write_ms" (the first write, which makes the file and
//             its lock file), "writes_ms" (the other 1,249 writes),
//             "reads_ms" (1,250 reads). Registry: "create_ms" (RegCreateKeyA,
//             which makes the store), "sets_ms" (1,250 sets), "queries_ms"
//             (1,250 queries) and "close_ms" (RegCloseKey, which writes the
//             store to the disk). "ms" is their sum
//
// Exit status 0, or 1 (with a message on standard error) when a call fails,
// a store cannot be set up, or an argument is wrong.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "inireg.h"
#include "one_pass.h"
#include "store_cases.h"
#include "store_space.h"

namespace {

#ifdef _WIN32
const char IMPLEMENTATION[] = "platform";
#else
const char IMPLEMENTATION[] = "stand-in";
#endif

// Calls timed together; their mean is one sample. A batch holds as many
// calls as a few untimed calls show to fill BATCH_SECONDS, within
// MIN_BATCH_CALLS and MAX_BATCH_CALLS (GROWING_BATCH_CALLS for the kinds
// that add items), so that quick calls are timed over long enough a stretch.
const long MIN_BATCH_CALLS = 5;
const long MAX_BATCH_CALLS = 1000;
const long GROWING_BATCH_CALLS = 50;
const double BATCH_SECONDS = 0.002;
// Samples per case: at least MIN_BATCHES, then more until MAX_BATCHES or
// until the case's timed calls add up to BATCH_BUDGET seconds.
const int MIN_BATCHES = 3;
const int MAX_BATCHES = 20;
const double BATCH_BUDGET = 0.25;
// A call kind that adds items for good gets this many samples at most, so
// the store grows by at most 1 + MIN_BATCH_CALLS + GROWING_BATCHES *
// GROWING_BATCH_CALLS items (206).
const int GROWING_BATCHES = 4;

// The clock and the parts, shared with store_floor (one_pass.h).
using bench::now_seconds;
using bench::PROFILE_PART_COUNT;
using bench::REGISTRY_PARTS;
using bench::SPLIT_COUNT;

// Print a failure on standard error and end the run with status 1.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "store_timings: %s\n", what.c_str());
    exit(1);
}

// The median of samples (not empty); sorts them.
double median(std::vector<double> &samples)
{
    std::sort(samples.begin(), samples.end());
    size_t middle = samples.size() / 2;
    return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

struct PassResult {
    const char *store;
    std::vector<double> ms;
    std::vector<double> parts[SPLIT_COUNT];  // registry only: one per --split run of REGISTRY_PARTS
};

struct CallResult {
    std::string name;
    long items;
    long calls;
    long items_at_end;
    std::vector<double> us;
};

// True when key in section of file holds text.
bool profile_holds(const char *section, const char *key, const char *text, const char *file)
{
    char buffer[TEXT_BUFFER_SIZE];
    GetPrivateProfileStringA(section, key, "", buffer, sizeof buffer, file);
    return strcmp(buffer, text) == 0;
}

// True when value name of the key at path under HKEY_LOCAL_MACHINE holds text.
bool registry_holds(const char *path, const char *name, const char *text)
{
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key) != ERROR_SUCCESS)
        return false;
    char buffer[TEXT_BUFFER_SIZE];
    DWORD size = sizeof buffer;
    LONG status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &size);
    bool closed = RegCloseKey(key) == ERROR_SUCCESS;
    return closed && status == ERROR_SUCCESS && bench::holds_text(buffer, size, text);
}

// The last item of the pass is in store: its name and text.
bool last_item_stored(bench::Store store)
{
    char key[TEXT_BUFFER_SIZE], name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    snprintf(key, sizeof key, KEY_NAME_FORMAT, static_cast<long>(ITEM_COUNT - 1));
    snprintf(name, sizeof name, VALUE_NAME_FORMAT, static_cast<long>(ITEM_COUNT - 1));
    snprintf(text, sizeof text, VALUE_TEXT_FORMAT, static_cast<long>(ITEM_COUNT - 1));
    return store == bench::Store::profile ? profile_holds(PROFILE_SECTION, key, text, PROFILE_FILE)
                                          : registry_holds(REGISTRY_KEY_PATH, name, text);
}

// The profile pass's calls, as src/profile_pass.cpp makes them, each part
// timed: parts[n] gets the milliseconds of bench::PROFILE_PARTS[n]. False
// when a call failed.
bool split_profile_pass(double parts[SPLIT_COUNT])
{
    char key[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    double times[PROFILE_PART_COUNT + 1];
    times[0] = now_seconds();
    bool done = true;
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        done = WritePrivateProfileStringA(PROFILE_SECTION, key, text, PROFILE_FILE) && done;
        if (index == 0)
            times[1] = now_seconds();
    }
    times[2] = now_seconds();
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, index);
        done = GetPrivateProfileStringA(PROFILE_SECTION, key, "", text, TEXT_BUFFER_SIZE, PROFILE_FILE) != 0 && done;
    }
    times[3] = now_seconds();
    for (size_t n = 0; n < PROFILE_PART_COUNT; ++n)
        parts[n] = (times[n + 1] - times[n]) * 1000;
    return done;
}

// The registry pass's calls, as src/registry_pass.cpp makes them, each part
// timed: parts[n] gets the milliseconds of REGISTRY_PARTS[n]. False when a call
// failed.
bool split_registry_pass(double parts[SPLIT_COUNT])
{
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    double start = now_seconds();
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &key) != ERROR_SUCCESS)
        return false;
    double created = now_seconds();
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(name, sizeof name, VALUE_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        DWORD size = static_cast<DWORD>(strlen(text));
        if (RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), size) != ERROR_SUCCESS)
            return false;
    }
    double set = now_seconds();
    bool read = true;
    for (long index = 0; index < ITEM_COUNT; ++index) {
        DWORD size = TEXT_BUFFER_SIZE;
        snprintf(name, sizeof name, VALUE_NAME_FORMAT, index);
        read = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size) ==
                   ERROR_SUCCESS &&
               read;
    }
    double queried = now_seconds();
    RegCloseKey(key);
    double closed = now_seconds();
    double times[] = {start, created, set, queried, closed};
    for (size_t n = 0; n < SPLIT_COUNT; ++n)
        parts[n] = (times[n + 1] - times[n]) * 1000;
    return read;
}

// Time one run of a pass on a new store, in milliseconds, as the only work
// of this new process; checks its last item. With split, sets parts as
// split_profile_pass or split_registry_pass does.
double time_one_pass(bench::Store store, bool split, double parts[SPLIT_COUNT])
{
    bench::StoreSpace space;
    // The prefix is set up first: the pass is timed on a new file or a new
    // registry store, not on a new prefix folder.
    if (!space.ok() || space.profile_file_path("bench.ini").empty())
        die(space.error());
    double ms = 0;
    bool done;
    if (split) {
        size_t count = 0;
        bench::split_parts(store, count);
        done = store == bench::Store::profile ? split_profile_pass(parts) : split_registry_pass(parts);
        for (size_t n = 0; n < count; ++n)
            ms += parts[n];
    } else {
        double start = now_seconds();
        done = store == bench::Store::profile ? run_profile_pass() : run_registry_pass();
        ms = (now_seconds() - start) * 1000;
    }
    if (!done || !last_item_stored(store))
        die(std::string("the ") + bench::store_name(store) + " pass did not store its items");
    return ms;
}

// Run this program again with args, as a new process, and wait for it.
// Returns false when it could not be run or did not exit with status 0.
bool run_self(const std::vector<std::string> &args)
{
#ifdef _WIN32
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return false;
    std::string line = std::string("\"") + path + "\"";
    for (const std::string &arg : args)
        line += " \"" + arg + "\"";
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(path, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    bool exited = GetExitCodeProcess(process.hProcess, &status) && status == 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exited;
#else
    std::vector<char *> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(&self[0]);
    std::vector<std::string> copies = args;
    for (std::string &arg : copies)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// The number after "\"name\": " in the JSON line, or a negative one.
double json_number(const std::string &line, const char *name)
{
    std::string key = std::string("\"") + name + "\": ";
    size_t at = line.find(key);
    double value = -1;
    if (at == std::string::npos || sscanf(line.c_str() + at + key.size(), "%lf", &value) != 1)
        return -1;
    return value;
}

// Time one pass of store in a new process of this program (--one-pass),
// with split as --split; returns its JSON line.
std::string one_pass_in_new_process(bench::Store store, bool split, const std::string &out)
{
    std::vector<std::string> args = {"--one-pass", bench::store_name(store), "--out", out};
    if (split)
        args.insert(args.begin() + 2, "--split");
    remove(out.c_str());
    if (!run_self(args))
        die(std::string("a run of --one-pass ") + bench::store_name(store) + " failed");
    std::string line;
    FILE *in = fopen(out.c_str(), "r");
    char buffer[512];
    if (in && fgets(buffer, sizeof buffer, in))
        line = buffer;
    if (in)
        fclose(in);
    remove(out.c_str());
    if (json_number(line, "ms") < 0)
        die("no figure from a run of --one-pass " + std::string(bench::store_name(store)));
    return line;
}

// Where a child process writes its figure: beside the scratch folders
// natively, in the current folder on Windows.
std::string one_pass_file()
{
#ifdef _WIN32
    return "store_timings-one-pass.json";
#else
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/store_timings-one-pass-" + std::to_string(getpid()) + ".json";
#endif
}

// Time batches of one call kind on a filled store, in microseconds per call.
CallResult time_calls(bench::FilledStore &filled, const bench::CallInfo &info)
{
    CallResult result{info.name, filled.items(), 0, 0, {}};
    // The first call warms up what the calls keep (open files, caches); the
    // next MIN_BATCH_CALLS set the batch size. Neither is counted.
    double probe = 0;
    for (long n = 0; n <= MIN_BATCH_CALLS; ++n) {
        if (!filled.prepare(info.call, 1))
            die(std::string(info.name) + ": " + filled.error());
        double start = now_seconds();
        bool called = filled.call(info.call);
        if (n > 0)
            probe += now_seconds() - start;
        if (!called || !filled.tidy(info.call))
            die(std::string(info.name) + ": " + filled.error());
    }
    double per_call = probe / static_cast<double>(MIN_BATCH_CALLS);
    long most_calls = info.grows ? GROWING_BATCH_CALLS : MAX_BATCH_CALLS;
    long batch_calls = most_calls;
    if (per_call * static_cast<double>(most_calls) > BATCH_SECONDS)
        batch_calls = std::max(MIN_BATCH_CALLS, static_cast<long>(BATCH_SECONDS / per_call));

    int most = info.grows ? GROWING_BATCHES : MAX_BATCHES;
    double timed = 0;
    for (int batch = 0; batch < most && (batch < MIN_BATCHES || timed < BATCH_BUDGET); ++batch) {
        if (!filled.prepare(info.call, batch_calls))
            die(std::string(info.name) + ": " + filled.error());
        double start = now_seconds();
        for (long n = 0; n < batch_calls; ++n) {
            if (!filled.call(info.call))
                die(std::string(info.name) + ": " + filled.error());
        }
        double seconds = now_seconds() - start;
        if (!filled.tidy(info.call))
            die(std::string(info.name) + ": " + filled.error());
        timed += seconds;
        result.us.push_back(seconds * 1e6 / static_cast<double>(batch_calls));
        result.calls += batch_calls;
    }
    result.items_at_end = filled.items() + filled.added();
    return result;
}

// Fill a new store of each size and time every call kind of the store on it.
void time_store(bench::Store store, const std::vector<long> &sizes, std::vector<CallResult> &results)
{
    for (long items : sizes) {
        bench::StoreSpace space;
        if (!space.ok())
            die(space.error());
        std::string path = space.profile_file_path("bench.ini");
        if (path.empty())
            die(space.error());
        bench::FilledStore filled;
        fprintf(stderr, "store_timings: %s store of %ld items\n", bench::store_name(store), items);
        if (!filled.fill(store, items, path))
            die(std::string("filling the ") + bench::store_name(store) + " store: " + filled.error());
        for (const bench::CallInfo &info : bench::all_calls()) {
            if (info.store == store)
                results.push_back(time_calls(filled, info));
        }
    }
}

// The numbers of a comma-separated list of positive whole numbers.
std::vector<long> parse_sizes(const char *list)
{
    std::vector<long> sizes;
    const char *at = list;
    while (*at) {
        char *end = nullptr;
        long size = strtol(at, &end, 10);
        if (end == at || size < 1 || (*end && *end != ','))
            die(std::string("bad --items list: ") + list);
        sizes.push_back(size);
        at = *end ? end + 1 : end;
    }
    if (sizes.empty())
        die("empty --items list");
    return sizes;
}

// Write the results as one JSON object.
void print_json(FILE *out, const std::vector<PassResult> &passes, const std::vector<CallResult> &calls)
{
    fprintf(out, "{\n  \"implementation\": \"%s\",\n  \"clock\": \"%s\",\n", IMPLEMENTATION, bench::CLOCK_NAME);
    fprintf(out, "  \"passes\": [\n");
    for (size_t n = 0; n < passes.size(); ++n) {
        std::vector<double> ms = passes[n].ms;
        double fastest = *std::min_element(ms.begin(), ms.end());
        double slowest = *std::max_element(ms.begin(), ms.end());
        fprintf(out,
                "    {\"store\": \"%s\", \"runs\": %zu, \"per\": \"new process\", \"median_ms\": %.4f, "
                "\"min_ms\": %.4f, \"max_ms\": %.4f",
                passes[n].store, ms.size(), median(ms), fastest, slowest);
        if (!passes[n].parts[0].empty()) {
            fprintf(out, ", \"split_runs\": %zu", passes[n].parts[0].size());
            for (size_t part = 0; part < SPLIT_COUNT; ++part) {
                std::vector<double> figures = passes[n].parts[part];
                fprintf(out, ", \"median_%s\": %.4f", REGISTRY_PARTS[part], median(figures));
            }
        }
        fprintf(out, "}%s\n", n + 1 < passes.size() ? "," : "");
    }
    fprintf(out, "  ],\n  \"calls\": [\n");
    for (size_t n = 0; n < calls.size(); ++n) {
        std::vector<double> us = calls[n].us;
        double fastest = *std::min_element(us.begin(), us.end());
        fprintf(out,
                "    {\"case\": \"%s\", \"items\": %ld, \"calls\": %ld, \"items_at_end\": %ld, "
                "\"median_us\": %.4f, \"min_us\": %.4f}%s\n",
                calls[n].name.c_str(), calls[n].items, calls[n].calls, calls[n].items_at_end, median(us),
                fastest, n + 1 < calls.size() ? "," : "");
    }
    fprintf(out, "  ]\n}\n");
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage =
        "usage: store_timings [--items N[,N...] | --no-calls] [--passes N] [--out FILE] | "
        "--one-pass profile|registry [--split] [--out FILE]";
    std::vector<long> sizes = {1250, 10000, 100000};
    int pass_runs = 10;
    const char *out_path = nullptr;
    const char *one_pass = nullptr;
    bool split = false;
    bool calls_too = true;
    for (int n = 1; n < argc; ++n) {
        std::string arg = argv[n];
        if (arg == "--split") {
            split = true;
            continue;
        }
        if (arg == "--no-calls") {
            calls_too = false;
            continue;
        }
        if (n + 1 >= argc)
            die(usage);
        if (arg == "--items")
            sizes = parse_sizes(argv[++n]);
        else if (arg == "--passes") {
            pass_runs = atoi(argv[++n]);
            if (pass_runs < 1)
                die("--passes needs a number of runs, 1 or more");
        } else if (arg == "--out")
            out_path = argv[++n];
        else if (arg == "--one-pass")
            one_pass = argv[++n];
        else
            die(usage);
    }

    if (one_pass) {
        bench::Store store = bench::Store::profile;
        if (strcmp(one_pass, "registry") == 0)
            store = bench::Store::registry;
        else if (strcmp(one_pass, "profile") != 0)
            die(usage);
        double parts[SPLIT_COUNT] = {0, 0, 0, 0};
        double ms = time_one_pass(store, split, parts);
        if (!bench::write_text(out_path, bench::one_pass_line(store, ms, split ? parts : nullptr)))
            die(out_path ? std::string("cannot write ") + out_path : std::string("cannot write the results"));
        return 0;
    }
    if (split)
        die("--split goes with --one-pass");
    if (!calls_too)
        sizes.clear();

    // Each pass alone in a new process, as the program runs it; the kinds
    // take turns, so that a stretch of load weighs on all alike.
    std::vector<PassResult> passes = {{"profile", {}, {}}, {"registry", {}, {}}};
    std::string file = one_pass_file();
    for (int run = 0; run < pass_runs; ++run) {
        passes[0].ms.push_back(json_number(one_pass_in_new_process(bench::Store::profile, false, file), "ms"));
        passes[1].ms.push_back(json_number(one_pass_in_new_process(bench::Store::registry, false, file), "ms"));
        std::string parts = one_pass_in_new_process(bench::Store::registry, true, file);
        for (size_t part = 0; part < SPLIT_COUNT; ++part)
            passes[1].parts[part].push_back(json_number(parts, REGISTRY_PARTS[part]));
    }
    std::vector<CallResult> calls;
    time_store(bench::Store::profile, sizes, calls);
    time_store(bench::Store::registry, sizes, calls);

    FILE *out = out_path ? fopen(out_path, "w") : stdout;
    if (!out)
        die(std::string("cannot create ") + out_path);
    print_json(out, passes, calls);
    if (fflush(out) != 0 || (out_path && fclose(out) != 0))
        die("cannot write the results");
    return 0;
}
