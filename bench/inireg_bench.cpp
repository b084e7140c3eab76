// Google Benchmark of the stand-in: the program's two passes, and the cost of
// each kind of call on stores of 1,250, 10,000 and 100,000 items.
//
// Every store lives in a temporary prefix made by the benchmark; the user's
// own prefix is never touched. Exit status 1 when any call failed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "inireg.h"
#include "store_cases.h"
#include "store_space.h"

namespace {

// Store sizes of the per-call benchmarks.
const long SIZES[] = {1250, 10000, 100000};
// Calls between two untimed tidy-ups (see FilledStore::tidy).
const long BATCH_CALLS = 50;
// Calls made, in all, by a benchmark of a growing kind, so that the store
// grows by that many items at most per run.
const long GROWING_CALLS = 200;
// Calls made, in all, by the benchmark of RegCreateKeyA on the existing key:
// each handle is closed untimed, and a close costs many opens, so letting
// Google Benchmark choose the count would spend minutes closing handles.
const long OPEN_CALLS = 20000;

// Set when any benchmark reported a failed call.
bool any_failure = false;

// Mark the benchmark failed with what; the caller must leave its loop.
void fail(benchmark::State &state, const std::string &what)
{
    state.SkipWithError(what.c_str());
    any_failure = true;
}

// The filled store that the per-call benchmarks share: one at a time, kept
// while the benchmarks of its store and size run, as filling takes long.
struct SharedStore {
    bench::Store store;
    long items;
    bench::StoreSpace space;
    bench::FilledStore filled;
};
std::unique_ptr<SharedStore> shared;

// The filled store of store and items, made (untimed) when it is not the
// shared one; null, with error set, when it cannot be made.
bench::FilledStore *filled_store(bench::Store store, long items, std::string &error)
{
    if (shared && shared->store == store && shared->items == items)
        return &shared->filled;
    shared.reset();
    shared.reset(new SharedStore{store, items, {}, {}});
    if (shared->space.ok()) {
        std::string path = shared->space.profile_file_path("bench.ini");
        if (!path.empty() && shared->filled.fill(store, items, path))
            return &shared->filled;
    }
    error = shared->space.ok() ? shared->filled.error() : shared->space.error();
    shared.reset();
    return nullptr;
}

// One run of a pass per iteration, each on a new store in a new prefix.
void pass_benchmark(benchmark::State &state, bench::Store store)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<bench::StoreSpace> space(new bench::StoreSpace);
        // The prefix is set up first: the pass is timed on a new file or a
        // new registry store, not on a new prefix folder.
        if (!space->ok() || space->profile_file_path("bench.ini").empty()) {
            fail(state, space->error());
            break;
        }
        state.ResumeTiming();
        bool done = store == bench::Store::profile ? run_profile_pass() : run_registry_pass();
        state.PauseTiming();
        space.reset();
        state.ResumeTiming();
        if (!done) {
            fail(state, "the pass ended early");
            break;
        }
    }
}

// One call of info's kind per iteration on the shared store of state.range(0)
// items; prepare and tidy run untimed every BATCH_CALLS calls.
void call_benchmark(benchmark::State &state, const bench::CallInfo &info)
{
    std::string error;
    bench::FilledStore *filled = filled_store(info.store, state.range(0), error);
    if (!filled) {
        fail(state, error);
        return;
    }
    long left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            bool ready = filled->tidy(info.call) && filled->prepare(info.call, BATCH_CALLS);
            state.ResumeTiming();
            if (!ready) {
                fail(state, filled->error());
                break;
            }
            left = BATCH_CALLS;
        }
        if (!filled->call(info.call)) {
            fail(state, filled->error());
            break;
        }
        --left;
    }
    if (!filled->tidy(info.call))
        fail(state, filled->error());
    state.counters["items_at_end"] = static_cast<double>(filled->items() + filled->added());
}

// Register the passes, then every call kind at every size, grouped by store
// and size so that each filled store is made once.
void register_benchmarks()
{
    benchmark::RegisterBenchmark("profile_pass", pass_benchmark, bench::Store::profile)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("registry_pass", pass_benchmark, bench::Store::registry)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (bench::Store store : {bench::Store::profile, bench::Store::registry}) {
        for (long items : SIZES) {
            for (const bench::CallInfo &info : bench::all_calls()) {
                if (info.store != store)
                    continue;
                benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(info.name, call_benchmark, info);
                b->Arg(items)->Unit(benchmark::kMicrosecond)->UseRealTime();
                if (info.grows)
                    b->Iterations(GROWING_CALLS);
                else if (info.call == bench::Call::registry_open_key)
                    b->Iterations(OPEN_CALLS);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shared.reset();
    return any_failure ? 1 : 0;
}
