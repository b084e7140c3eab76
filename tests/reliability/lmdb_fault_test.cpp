// LMDB's own system calls failed on purpose, through the wraps of its
// static library (lmdb_wrap.h). With the registry's flags (a writable map,
// MDB_WRITEMAP, and no sync at commit, MDB_NOSYNC) LMDB makes few: a commit
// none at all; mdb_env_sync(env, 1), which RegCloseKey and the end of the
// process make through the store's flush, one msync of the whole map;
// opening a new environment one pwrite of its two meta pages and an
// ftruncate of each of its files; opening an existing one an ftruncate of
// the data file to the map's size; and each growth of the map an ftruncate
// of the data file. mdb_env_close makes none of them. The first test holds
// LMDB to that list, so that a change of the store's flags that makes LMDB
// call others (fdatasync, fsync, write, writev) shows here.
//
// Each case of the table makes a change through the registry calls in a
// child made by fork(), which then ends with exit(), with the Nth call of
// one kind of LMDB's failing (EIO, ENOSPC) or cut short, for every N until
// the change makes fewer calls of that kind. Then:
//   - the child ends normally, and every call returns one of its documented
//     results, never ERROR_REGISTRY_CORRUPT (nothing is damaged);
//   - LMDB unmaps only what it mapped;
//   - a call that returns ERROR_SUCCESS met no failed call, and a
//     RegCloseKey that returns ERROR_SUCCESS after a change made an msync:
//     a failure is never reported as success, nor a flush that wrote
//     nothing;
//   - what the child reads back agrees with what it was told;
//   - a fresh process reads the store whole, and finds it as before the
//     change or as after it; as after it when every call succeeded;
//   - the same change made again without a fault succeeds.
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "lmdb_wrap.h"
#include "programs.h"

namespace {

const char KEY_PATH[] = "Software\\Quendaris\\LmdbFaults";
const char OLD_NAME[] = "old";
const char NEW_NAME[] = "new";

// The registry calls a change makes, each judged by its own rules.
enum class CallKind { create, set, close, query };

const char *call_name(CallKind kind)
{
    switch (kind) {
    case CallKind::create:
        return "RegCreateKeyA";
    case CallKind::set:
        return "RegSetValueExA";
    case CallKind::close:
        return "RegCloseKey";
    case CallKind::query:
        return "RegQueryValueExA";
    }
    return "?";
}

// One call made in the child, and what LMDB did during it.
struct Step {
    CallKind kind;
    LONG status;    // NOT_RETURNED until the call returns
    long msyncs;    // LMDB's msync calls
    long faults;    // LMDB's calls failed or cut short
    bool read_new;  // a query: it gave the data that the change sets
};

const size_t MAX_STEPS = 8;
const LONG NOT_RETURNED = -1;

// What a child did, in memory shared with this process.
struct Report {
    size_t steps;
    Step step[MAX_STEPS];
    bool finished;         // every call of the change returned
    long faults_in_steps;  // LMDB's calls failed until then (the rest: at the end of the process)
};

Report *shared_report()
{
    static Report *report = [] {
        void *page = mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            perror("mmap");
            abort();
        }
        return new (page) Report();
    }();
    return report;
}

// The registry calls of a change, made in the child: each is noted in the
// shared report.
class Calls {
public:
    explicit Calls(const std::string &data, DWORD type) : data_(data), type_(type) {}

    LONG create(HKEY &key)
    {
        Mark mark(CallKind::create);
        return mark.done(RegCreateKeyA(HKEY_LOCAL_MACHINE, KEY_PATH, &key));
    }

    LONG set(HKEY key)
    {
        Mark mark(CallKind::set);
        return mark.done(RegSetValueExA(key, NEW_NAME, 0, type_, reinterpret_cast<const BYTE *>(data_.data()),
                                        static_cast<DWORD>(data_.size())));
    }

    LONG close(HKEY key)
    {
        Mark mark(CallKind::close);
        return mark.done(RegCloseKey(key));
    }

    LONG query(HKEY key)
    {
        Mark mark(CallKind::query);
        std::vector<BYTE> buffer(data_.size() + 16);
        DWORD type = REG_NONE;
        DWORD size = static_cast<DWORD>(buffer.size());
        LONG status = RegQueryValueExA(key, NEW_NAME, nullptr, &type, buffer.data(), &size);
        mark.step().read_new = status == ERROR_SUCCESS && type == type_ && size >= data_.size() &&
                               std::string(reinterpret_cast<const char *>(buffer.data()), data_.size()) == data_;
        return mark.done(status);
    }

private:
    // Notes a call from its start to its end.
    class Mark {
    public:
        explicit Mark(CallKind kind) : report_(*shared_report())
        {
            if (report_.steps == MAX_STEPS)
                abort();
            step_ = &report_.step[report_.steps++];
            *step_ = {kind, NOT_RETURNED, lmdb_calls(LmdbCall::msync), lmdb_faults_made(), false};
        }
        Step &step() { return *step_; }
        LONG done(LONG status)
        {
            step_->status = status;
            step_->msyncs = lmdb_calls(LmdbCall::msync) - step_->msyncs;
            step_->faults = lmdb_faults_made() - step_->faults;
            return status;
        }

    private:
        Report &report_;
        Step *step_;
    };

    std::string data_;
    DWORD type_;
};

// The store a case starts from, made without a fault.
enum class Before {
    no_store,   // an empty prefix
    key_saved,  // KEY_PATH holding OLD_NAME, its key closed: on the disk
};

// What a case changes, through the registry calls.
enum class Change {
    set_and_close,  // open the key, set NEW_NAME, close it; then open it
                    // again, read NEW_NAME and close it (a flush again after
                    // one that failed)
    set_and_exit,   // open the key, set NEW_NAME, read it, and end the
                    // process with the key open: the end of the process
                    // writes it to the disk
};

// The data a case sets: a short text, or enough bytes to make a store of
// the first size grow (several times).
enum class Data { text, large };

std::string data_of(Data data)
{
    if (data == Data::text)
        return "Value number 1";
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

DWORD type_of(Data data)
{
    return data == Data::text ? REG_SZ : REG_BINARY;
}

// Make before in the current prefix. Runs in a child.
void make_before(Before before)
{
    if (before == Before::no_store)
        return;
    HKEY key = nullptr;
    const char old_text[] = "Value number 0";
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, KEY_PATH, &key) != ERROR_SUCCESS ||
        RegSetValueExA(key, OLD_NAME, 0, REG_SZ, reinterpret_cast<const BYTE *>(old_text), sizeof old_text - 1) !=
            ERROR_SUCCESS ||
        RegCloseKey(key) != ERROR_SUCCESS)
        exit(2);
}

// Make change in the current prefix. Runs in a child.
void make_change(Change change, Data data)
{
    Calls calls(data_of(data), type_of(data));
    HKEY key = nullptr;
    if (calls.create(key) != ERROR_SUCCESS)
        return;
    if (change == Change::set_and_exit) {
        if (calls.set(key) == ERROR_SUCCESS)
            calls.query(key);
        return;
    }
    calls.set(key);
    calls.close(key);
    HKEY again = nullptr;
    if (calls.create(again) != ERROR_SUCCESS)
        return;
    calls.query(again);
    calls.close(again);
}

// Run body in a child made by fork(), which then ends with exit(0), so that
// the registry's handler at the end of the process runs, as it does at the
// end of a program. Returns the child's wait status.
template <typename Body>
int in_child(Body body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        body();
        exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

bool exited_zero(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string describe_status(int status)
{
    if (status == -1)
        return "fork or waitpid failed";
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// What a change made in a child did.
struct ChangeRun {
    int status = -1;        // the child's wait status
    Report report = {};     // its calls
    long faults = 0;        // LMDB's calls failed, up to the end of the child's process
    long stray_unmaps = 0;  // LMDB's munmap calls of memory it had not mapped
    std::string tree;       // what a fresh process then reads (registry-tree)
};

// Make change in prefix, the current one, in a child, with plan.
ChangeRun run_change(const std::string &prefix, Change change, Data data, const LmdbFaultPlan &plan)
{
    ChangeRun run;
    *shared_report() = Report();
    set_lmdb_fault_plan(plan);
    run.status = in_child([&] {
        make_change(change, data);
        shared_report()->finished = true;
        shared_report()->faults_in_steps = lmdb_faults_made();
    });
    run.report = *shared_report();
    run.faults = lmdb_faults_made();
    run.stray_unmaps = lmdb_stray_unmaps();
    set_lmdb_fault_plan(LmdbFaultPlan());
    run.tree = registry_tree(prefix);
    return run;
}

// Make before in the current prefix without a fault. Fails the test when it cannot.
void prepare(Before before)
{
    set_lmdb_fault_plan(LmdbFaultPlan());
    int status = in_child([&] { make_before(before); });
    ASSERT_TRUE(exited_zero(status)) << "making the store before the change: " << describe_status(status);
}

// Whether kind documents status for a failed system call. Not
// ERROR_REGISTRY_CORRUPT: that says the store is damaged, and a failed call
// of LMDB's damages nothing that a fresh process reading the store would
// find (which the cases check too).
bool documented(CallKind kind, LONG status)
{
    static const std::set<LONG> writes = {ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_REGISTRY_IO_FAILED,
                                          ERROR_NOT_ENOUGH_MEMORY};
    static const std::set<LONG> reads = {ERROR_FILE_NOT_FOUND, ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY};
    if (status == ERROR_SUCCESS)
        return true;
    switch (kind) {
    case CallKind::create:
    case CallKind::set:
        return writes.count(status) > 0;
    case CallKind::close:
        return status == ERROR_REGISTRY_IO_FAILED;
    case CallKind::query:
        return reads.count(status) > 0;
    }
    return false;
}

std::string describe_steps(const Report &report)
{
    std::string text;
    for (size_t i = 0; i < report.steps; ++i) {
        const Step &step = report.step[i];
        text += std::string("\n  ") + call_name(step.kind) + " -> ";
        if (step.status == NOT_RETURNED) {
            text += "did not return";
            continue;
        }
        text += std::to_string(step.status) + " (LMDB's msyncs " + std::to_string(step.msyncs) +
                ", its calls failed " + std::to_string(step.faults) + (step.read_new ? ", read the new data)" : ")");
    }
    return text.empty() ? "\n  (no call)" : text;
}

// The failures, one a line, of the calls a child made from the store
// before: "" when every rule holds.
std::string step_problems(const Report &report)
{
    std::string problems;
    bool set_done = false;   // a set returned ERROR_SUCCESS
    bool unflushed = false;  // ... since the last RegCloseKey that returned ERROR_SUCCESS
    for (size_t i = 0; i < report.steps; ++i) {
        const Step &step = report.step[i];
        std::string which = std::string(call_name(step.kind)) + " (call " + std::to_string(i + 1) + ")";
        if (step.status == NOT_RETURNED)
            problems += which + " did not return: the process ended inside it\n";
        else if (!documented(step.kind, step.status))
            problems += which + " returned " + std::to_string(step.status) + ", which it does not document\n";
        if (step.status == ERROR_SUCCESS && step.faults > 0)
            problems += which + " returned ERROR_SUCCESS, though LMDB's call failed during it\n";
        switch (step.kind) {
        case CallKind::set:
            if (step.status == ERROR_SUCCESS)
                set_done = unflushed = true;
            break;
        case CallKind::close:
            if (step.status == ERROR_SUCCESS && unflushed && step.msyncs == 0)
                problems += which + " returned ERROR_SUCCESS after a change without an msync of LMDB's\n";
            if (step.status == ERROR_SUCCESS)
                unflushed = false;
            break;
        case CallKind::query:
            if (set_done && !step.read_new && step.status != ERROR_REGISTRY_IO_FAILED &&
                step.status != ERROR_NOT_ENOUGH_MEMORY)
                problems += which + " did not give the value that was set (" + std::to_string(step.status) + ")\n";
            if (!set_done && step.read_new)
                problems += which + " gave the value whose set failed\n";
            break;
        case CallKind::create:
            break;
        }
    }
    return problems;
}

bool all_succeeded(const Report &report)
{
    for (size_t i = 0; i < report.steps; ++i) {
        if (report.step[i].status != ERROR_SUCCESS)
            return false;
    }
    return report.steps > 0;
}

// One case of the table.
struct FaultCase {
    const char *name;  // the test's name
    LmdbCall call;
    int error;
    LmdbFault action;
    Before before;
    Change change;
    Data data;
    bool at_exit;  // the first such call is made at the end of the process, not during a call
};

std::ostream &operator<<(std::ostream &out, const FaultCase &c)
{
    return out << c.name;
}

const FaultCase FAULT_CASES[] = {
    // RegCloseKey: the flush's mdb_env_sync, an msync of the map.
    {"MsyncAtRegCloseKeyFailingWithEIO", LmdbCall::msync, EIO, LmdbFault::fail, Before::key_saved,
     Change::set_and_close, Data::text, false},
    {"MsyncAtRegCloseKeyFailingWithENOSPC", LmdbCall::msync, ENOSPC, LmdbFault::fail, Before::key_saved,
     Change::set_and_close, Data::text, false},
    // The end of the process: its flush's msync (mdb_env_close makes none).
    {"MsyncAtTheEndOfTheProcessFailingWithEIO", LmdbCall::msync, EIO, LmdbFault::fail, Before::key_saved,
     Change::set_and_exit, Data::text, true},
    // A new store: LMDB writes its meta pages with one pwrite.
    {"PwriteOfANewStoreFailingWithEIO", LmdbCall::pwrite, EIO, LmdbFault::fail, Before::no_store,
     Change::set_and_close, Data::text, false},
    {"PwriteOfANewStoreFailingWithENOSPC", LmdbCall::pwrite, ENOSPC, LmdbFault::fail, Before::no_store,
     Change::set_and_close, Data::text, false},
    {"PwriteOfANewStoreCutShort", LmdbCall::pwrite, 0, LmdbFault::short_write, Before::no_store,
     Change::set_and_close, Data::text, false},
    // A new store: LMDB sizes its lock file and data file, and the data
    // file again as the map grows to the first size.
    {"FtruncateOfANewStoreFailingWithEIO", LmdbCall::ftruncate, EIO, LmdbFault::fail, Before::no_store,
     Change::set_and_close, Data::text, false},
    {"FtruncateOfANewStoreFailingWithENOSPC", LmdbCall::ftruncate, ENOSPC, LmdbFault::fail, Before::no_store,
     Change::set_and_close, Data::text, false},
    // A store opened again, then grown: LMDB sizes the data file to the
    // map at each.
    {"FtruncateOfAGrowingStoreFailingWithEIO", LmdbCall::ftruncate, EIO, LmdbFault::fail, Before::key_saved,
     Change::set_and_close, Data::large, false},
    {"FtruncateOfAGrowingStoreFailingWithENOSPC", LmdbCall::ftruncate, ENOSPC, LmdbFault::fail, Before::key_saved,
     Change::set_and_close, Data::large, false},
    // The flush of a grown map.
    {"MsyncOfAGrownStoreFailingWithEIO", LmdbCall::msync, EIO, LmdbFault::fail, Before::key_saved,
     Change::set_and_close, Data::large, false},
};

// A change that makes more calls of one kind than this is not what these
// cases are about.
const long MOST_CALLS = 32;

class LmdbCallFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LmdbCallFault, IsReportedAndLeavesTheStoreAsBeforeOrAfter)
{
    const FaultCase &c = GetParam();
    // The state before and after the change, made without a fault.
    std::string before, after;
    {
        TempPrefix prefix;
        prepare(c.before);
        if (HasFatalFailure())
            return;
        before = registry_tree(prefix.path());
        ChangeRun reference = run_change(prefix.path(), c.change, c.data, LmdbFaultPlan());
        ASSERT_TRUE(exited_zero(reference.status)) << describe_status(reference.status);
        ASSERT_TRUE(all_succeeded(reference.report)) << describe_steps(reference.report);
        ASSERT_EQ(reference.stray_unmaps, 0);
        after = reference.tree;
        ASSERT_NE(before, after);
    }

    long n = 1;
    for (; n <= MOST_CALLS; ++n) {
        SCOPED_TRACE(std::string("the ") + lmdb_call_name(c.call) + " call " + std::to_string(n) + " of LMDB's");
        TempPrefix prefix;
        prepare(c.before);
        if (HasFatalFailure())
            return;
        LmdbFaultPlan plan;
        plan.call = c.call;
        plan.fail_at = n;
        plan.error = c.error;
        plan.action = c.action;
        ChangeRun run = run_change(prefix.path(), c.change, c.data, plan);
        if (run.faults == 0) {
            // The change makes fewer such calls: every one has been tried.
            EXPECT_TRUE(exited_zero(run.status)) << describe_status(run.status);
            break;
        }
        bool in_steps = !run.report.finished || run.report.faults_in_steps > 0;
        if (n == 1) {
            EXPECT_EQ(in_steps, !c.at_exit) << "the first " << lmdb_call_name(c.call) << " of LMDB's is made "
                                            << (in_steps ? "during a call" : "at the end of the process");
        }
        EXPECT_TRUE(exited_zero(run.status)) << "the child: " << describe_status(run.status)
                                             << describe_steps(run.report);
        EXPECT_EQ(step_problems(run.report), "") << describe_steps(run.report);
        EXPECT_EQ(run.stray_unmaps, 0) << "LMDB unmapped memory that was not its map (once an environment has "
                                          "failed to map, its old map's address with the new size)"
                                       << describe_steps(run.report);
        EXPECT_TRUE(run.tree == before || run.tree == after)
            << "a fresh process reads neither the store before nor the one after:\n"
            << run.tree.substr(0, 2000) << describe_steps(run.report);
        if (all_succeeded(run.report)) {
            EXPECT_TRUE(run.tree == after) << "every call succeeded, yet the change is not there"
                                           << describe_steps(run.report);
        }

        // The same change again, without a fault.
        ChangeRun again = run_change(prefix.path(), c.change, c.data, LmdbFaultPlan());
        EXPECT_TRUE(exited_zero(again.status)) << "again: " << describe_status(again.status);
        EXPECT_TRUE(all_succeeded(again.report)) << "again:" << describe_steps(again.report);
        EXPECT_EQ(again.stray_unmaps, 0) << "again";
        EXPECT_TRUE(again.tree == after) << "again: the change is not there:\n" << again.tree.substr(0, 2000);
    }
    EXPECT_GT(n, 1) << "LMDB made no " << lmdb_call_name(c.call) << " in the change: the case tests nothing";
    EXPECT_LE(n, MOST_CALLS) << "LMDB made more than " << MOST_CALLS << " calls of " << lmdb_call_name(c.call);
}

INSTANTIATE_TEST_SUITE_P(EachCall, LmdbCallFault, ::testing::ValuesIn(FAULT_CASES),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// Every change of the table, counting LMDB's calls: the calls the table
// fails are made (so the static library with the wraps is the LMDB in
// use), and no other sync or write call is.
TEST(LmdbCalls, AreOnlyThoseTheTableFails)
{
    long calls[LMDB_CALL_KINDS] = {};
    for (const FaultCase &c : FAULT_CASES) {
        TempPrefix prefix;
        *shared_report() = Report();
        set_lmdb_fault_plan(LmdbFaultPlan());
        int status = in_child([&] {
            make_before(c.before);
            make_change(c.change, c.data);
        });
        ASSERT_TRUE(exited_zero(status)) << c.name << ": " << describe_status(status);
        for (size_t kind = 0; kind < LMDB_CALL_KINDS; ++kind)
            calls[kind] += lmdb_calls(static_cast<LmdbCall>(kind));
        EXPECT_EQ(lmdb_stray_unmaps(), 0) << c.name;
    }
    for (LmdbCall call : {LmdbCall::msync, LmdbCall::pwrite, LmdbCall::ftruncate})
        EXPECT_GT(calls[static_cast<size_t>(call)], 0) << lmdb_call_name(call);
    for (LmdbCall call : {LmdbCall::fdatasync, LmdbCall::fsync, LmdbCall::write, LmdbCall::writev})
        EXPECT_EQ(calls[static_cast<size_t>(call)], 0) << lmdb_call_name(call);
}

}  // namespace
