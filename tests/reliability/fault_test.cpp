// Faults injected on purpose: each of the six calls made again and again
// with the Nth call it makes to the OS layer failing (an I/O error, a full
// disk, a write cut short by an error), its Nth guarded LMDB call meeting a
// fault in a map, or its Nth allocation failing, for every N until the call
// makes no more. Each time the call must return one
// of its documented results, the stores must be exactly as before the call
// or exactly as after it, and the same call made again without a fault must
// work. A whole run of the program's calls is tried the same way.
#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "expected_output.h"
#include "files.h"
#include "os/fault.h"
#include "os/file_size_signal.h"
#include "process.h"
#include "profile/lock_file.h"
#include "programs.h"
#include "raw_store.h"
#include "registry_text.h"

namespace {

using compat::os::Call;
using compat::os::call_bit;

// A way to fail: in the OS layer (with an action, an errno and the kinds of
// call it can happen to) or an allocation.
struct FaultKind {
    const char *name;
    bool allocation;
    compat::os::FaultAction action;
    int error;
    unsigned kinds;
};

// The calls that a full disk can fail: those that make or grow a file.
const unsigned WRITING_CALLS = call_bit(Call::open) | call_bit(Call::write) | call_bit(Call::pwrite) |
                               call_bit(Call::fsync) | call_bit(Call::rename) | call_bit(Call::ftruncate) |
                               call_bit(Call::fallocate);

// Every call of the OS layer (a fault in a map is not one).
const unsigned OS_CALLS = compat::os::FaultPlan().kinds;
const unsigned MAP_ACCESSES = call_bit(Call::map);

const FaultKind FAULT_KINDS[] = {
    {"an I/O error", false, compat::os::FaultAction::fail, EIO, OS_CALLS},
    {"a fault in a map", false, compat::os::FaultAction::fail, 0, MAP_ACCESSES},
    {"a full disk", false, compat::os::FaultAction::fail, ENOSPC, WRITING_CALLS},
    {"a write cut short by an I/O error", false, compat::os::FaultAction::short_write, EIO, call_bit(Call::pwrite)},
    {"no memory", true, compat::os::FaultAction::fail, 0, 0},
};

// Arm kind's fault at the nth counted call or allocation.
void arm(const FaultKind &kind, long n)
{
    compat::os::clear_fault_plan();
    clear_alloc_fault();
    if (kind.allocation) {
        set_alloc_fault(n);
        return;
    }
    compat::os::FaultPlan plan;
    plan.fail_at = n;
    plan.error = kind.error;
    plan.action = kind.action;
    plan.kinds = kind.kinds;
    compat::os::set_fault_plan(plan);
}

// Disarm every fault; returns whether the armed one fired.
bool disarm()
{
    bool fired = compat::os::fault_fired() || alloc_fault_fired();
    compat::os::clear_fault_plan();
    clear_alloc_fault();
    return fired;
}

// What the tests compare of the stores: the profile file's bytes, what its
// folder holds (no temporary file may be left), and every registry value.
struct StoreState {
    std::string ini;
    std::string windows_folder;
    std::string registry;

    bool operator==(const StoreState &other) const
    {
        return ini == other.ini && windows_folder == other.windows_folder && registry == other.registry;
    }
};

std::ostream &operator<<(std::ostream &out, const StoreState &state)
{
    return out << "ini \"" << state.ini << "\", windows/: " << state.windows_folder << "\n" << state.registry;
}

// The state of prefix's profile file, or of its registry.
StoreState state_of(const std::string &prefix, bool registry)
{
    if (registry)
        return {"", "", registry_tree(prefix)};
    return {read_file(prefix + "/drive_c/windows/test.ini"), folder_entries(prefix + "/drive_c/windows"), ""};
}

// The change counter of the profile file test.ini of prefix.
uint64_t change_counter(const std::string &prefix)
{
    std::string name = compat::profile::lock_file_name("windows/test.ini");
    compat::profile::ProfileLock lock(prefix + "/ini-locks/" + name,
                                      prefix + "/ini-locks/" + compat::profile::saved_file_name(name));
    EXPECT_EQ(lock.open(true), 0);
    return lock.counter();
}

// What a call returned, as the case judges it.
struct Outcome {
    bool succeeded;
    std::string result;  // shown in failures
    bool documented;     // a failure the call documents
};

// The key the registry cases use; opened by prepare when a case needs it.
HKEY key = nullptr;
const char KEY_PATH[] = "Software\\Faults";

Outcome profile_outcome(BOOL written)
{
    return {written != FALSE, written ? "TRUE" : "FALSE", true};
}

// The documented failures of the registry calls that write or open a store.
bool documented_write_failure(LONG status)
{
    static const std::set<LONG> codes = {ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_REGISTRY_CORRUPT,
                                         ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY};
    return codes.count(status) > 0;
}

Outcome registry_outcome(LONG status, bool documented)
{
    return {status == ERROR_SUCCESS, std::to_string(status), status == ERROR_SUCCESS || documented};
}

// One call to fail in every way: prepare makes the state before it (no
// fault armed), call makes it once. changes_stores: a successful call leaves
// the stores as the reference run of the call does; otherwise as before.
struct CallCase {
    const char *name;
    void (*prepare)(const std::string &prefix);
    Outcome (*call)();
    bool changes_stores;
    bool moves_counter;  // a successful call must move the profile file's change counter
    bool repeatable;     // the call can be made again on the same state (a closed key cannot be closed again)
    bool registry;       // the call is about the registry (else the profile file)
};

const char FILE_BEFORE[] = "[test]\r\nKey0=Value number 0\r\nKey1=Old value 1\r\n";

void profile_file(const std::string &prefix)
{
    make_folders(prefix + "/drive_c/windows");
    write_file(prefix + "/drive_c/windows/test.ini", FILE_BEFORE);
}

// The profile file, with a second name (a hard link): rewritten in place.
void profile_file_of_two_names(const std::string &prefix)
{
    profile_file(prefix);
    const std::string windows = prefix + "/drive_c/windows";
    ASSERT_EQ(link((windows + "/test.ini").c_str(), (windows + "/alias.ini").c_str()), 0);
}

void registry_key(const std::string &prefix)
{
    make_folders(prefix + "/drive_c/windows");
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, KEY_PATH, &key), ERROR_SUCCESS);
    ASSERT_EQ(set_text(key, "old", "Value number 0"), ERROR_SUCCESS);
}

void registry_key_closed(const std::string &prefix)
{
    registry_key(prefix);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    key = nullptr;
}

void no_stores(const std::string &prefix)
{
    make_folders(prefix + "/drive_c/windows");
}

// A store as builds before HKEY_CLASSES_ROOT's view left it (raw_store.h).
void earlier_classes(const std::string &prefix)
{
    make_folders(prefix + "/drive_c/windows");
    write_earlier_classes_store(prefix + "/registry");
}

const CallCase CALL_CASES[] = {
    {"WritePrivateProfileStringA, a new file", no_stores,
     [] { return profile_outcome(WritePrivateProfileStringA(PROFILE_SECTION, "Key0", "Value number 0", PROFILE_FILE)); },
     true, false, true, false},
    {"WritePrivateProfileStringA, an append", profile_file,
     [] { return profile_outcome(WritePrivateProfileStringA(PROFILE_SECTION, "Key2", "Value number 2", PROFILE_FILE)); },
     true, false, true, false},
    {"WritePrivateProfileStringA, a change in place", profile_file,
     [] { return profile_outcome(WritePrivateProfileStringA(PROFILE_SECTION, "Key1", "New value 1", PROFILE_FILE)); },
     true, true, true, false},
    {"WritePrivateProfileStringA, a rewrite", profile_file,
     [] { return profile_outcome(WritePrivateProfileStringA(PROFILE_SECTION, "Key1", "Value number 1", PROFILE_FILE)); },
     true, true, true, false},
    {"WritePrivateProfileStringA, a rewrite of a file of two names", profile_file_of_two_names,
     [] { return profile_outcome(WritePrivateProfileStringA(PROFILE_SECTION, "Key1", "Value number 1", PROFILE_FILE)); },
     true, false, true, false},
    {"WritePrivateProfileStringA, a deletion", profile_file,
     [] { return profile_outcome(WritePrivateProfileStringA(PROFILE_SECTION, "Key0", nullptr, PROFILE_FILE)); },
     true, true, true, false},
    {"GetPrivateProfileStringA", profile_file,
     [] {
         char text[TEXT_BUFFER_SIZE];
         DWORD count = GetPrivateProfileStringA(PROFILE_SECTION, "Key0", "dflt", text, sizeof text, PROFILE_FILE);
         std::string got(text);
         // A read that cannot be made gives the default.
         return Outcome{got == "Value number 0" && count == got.size(), got, got == "dflt" && count == 4};
     },
     false, false, true, false},
    {"RegCreateKeyA, a new store", no_stores,
     [] {
         HKEY made = nullptr;
         LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, KEY_PATH, &made);
         if (status == ERROR_SUCCESS)
             RegCloseKey(made);
         return registry_outcome(status, documented_write_failure(status));
     },
     true, false, true, true},
    {"RegCreateKeyA, a new key", registry_key_closed,
     [] {
         HKEY made = nullptr;
         LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Faults\\New\\Deeper", &made);
         if (status == ERROR_SUCCESS)
             RegCloseKey(made);
         return registry_outcome(status, documented_write_failure(status));
     },
     true, false, true, true},
    {"RegCreateKeyA through HKEY_CLASSES_ROOT, moving the earlier classes", earlier_classes,
     [] {
         HKEY made = nullptr;
         LONG status = RegCreateKeyA(HKEY_CLASSES_ROOT, ".avi\\New", &made);
         if (status == ERROR_SUCCESS)
             RegCloseKey(made);
         return registry_outcome(status, documented_write_failure(status));
     },
     true, false, true, true},
    {"RegSetValueExA, a new value", registry_key,
     [] {
         LONG status = set_text(key, "new", "Value number 1");
         return registry_outcome(status, documented_write_failure(status));
     },
     true, false, true, true},
    {"RegSetValueExA, a replaced value", registry_key,
     [] {
         LONG status = set_text(key, "old", "Value number 9");
         return registry_outcome(status, documented_write_failure(status));
     },
     true, false, true, true},
    {"RegQueryValueExA", registry_key,
     [] {
         char data[TEXT_BUFFER_SIZE];
         DWORD size = sizeof data;
         LONG status = RegQueryValueExA(key, "old", nullptr, nullptr, reinterpret_cast<BYTE *>(data), &size);
         bool right = status != ERROR_SUCCESS || std::string(data, size) == std::string("Value number 0", 15);
         return Outcome{status == ERROR_SUCCESS && right, std::to_string(status),
                        status == ERROR_REGISTRY_IO_FAILED || status == ERROR_REGISTRY_CORRUPT ||
                            status == ERROR_NOT_ENOUGH_MEMORY};
     },
     false, false, true, true},
    {"RegCloseKey", registry_key,
     [] {
         LONG status = RegCloseKey(key);
         // The handle is released whatever the result.
         LONG again = RegCloseKey(key);
         key = nullptr;
         return Outcome{status == ERROR_SUCCESS && again == ERROR_INVALID_HANDLE,
                        std::to_string(status) + " then " + std::to_string(again),
                        status == ERROR_REGISTRY_IO_FAILED && again == ERROR_INVALID_HANDLE};
     },
     false, false, false, true},
};

void PrintTo(const CallCase &c, std::ostream *out)
{
    *out << c.name;
}

// Close the key a case left open, so that the next prefix starts clean.
void close_key()
{
    if (key)
        RegCloseKey(key);
    key = nullptr;
}

class EveryFault : public ::testing::TestWithParam<CallCase> {};

TEST_P(EveryFault, ReturnsADocumentedResultAndLeavesTheStoresBeforeOrAfter)
{
    const CallCase &c = GetParam();
    // The state the call leaves when nothing fails.
    StoreState after;
    {
        TempPrefix prefix;
        c.prepare(prefix.path());
        ASSERT_TRUE(c.call().succeeded) << "the call fails without a fault";
        close_key();
        after = state_of(prefix.path(), c.registry);
    }

    for (const FaultKind &kind : FAULT_KINDS) {
        long tried = 0, failed = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(n));
            TempPrefix prefix;
            c.prepare(prefix.path());
            StoreState before = state_of(prefix.path(), c.registry);
            uint64_t counter = c.moves_counter ? change_counter(prefix.path()) : 0;
            arm(kind, n);
            Outcome outcome = c.call();
            if (!disarm()) {
                close_key();
                break;  // the call made fewer than n: every point is done
            }
            ++tried;
            failed += !outcome.succeeded;
            // Whatever the fault left, a write past the file size limit
            // ends the process again, as it did before the call.
            EXPECT_FALSE(compat::os::file_size_signal_guarded()) << "the file size signal is still held off";
            EXPECT_TRUE(outcome.succeeded || outcome.documented) << "returned " << outcome.result;
            StoreState now = state_of(prefix.path(), c.registry);
            if (outcome.succeeded && c.changes_stores) {
                EXPECT_EQ(now, after) << "succeeded, but the stores are not as after the call";
            } else {
                EXPECT_EQ(now, before) << "returned " << outcome.result << ", and the stores changed";
            }
            if (outcome.succeeded && c.moves_counter) {
                EXPECT_GT(change_counter(prefix.path()), counter) << "other processes would not see the change";
            }

            // The same call, now without a fault, works and leaves the stores as after it.
            if (c.changes_stores || !outcome.succeeded) {
                if (!c.repeatable) {
                    close_key();
                    continue;
                }
                // A fault in a map closed the store for the process: its
                // handles fail from then on, and a root opens it again.
                if (kind.kinds == MAP_ACCESSES && c.registry && key) {
                    RegCloseKey(key);
                    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, KEY_PATH, &key), ERROR_SUCCESS);
                }
                EXPECT_TRUE(c.call().succeeded) << "the call fails after the fault has gone";
                if (c.changes_stores) {
                    EXPECT_EQ(state_of(prefix.path(), c.registry), after);
                }
            }
            close_key();
            if (::testing::Test::HasFailure())
                break;
        }
        std::cout << c.name << ", " << kind.name << ": " << tried << " faults tried, " << failed
                  << " made the call fail\n";
        // Every call reaches the OS layer; not all write, or allocate.
        if (kind.kinds == OS_CALLS || (kind.kinds == MAP_ACCESSES && c.registry)) {
            EXPECT_GT(tried, 0) << kind.name << " never reached the call";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, EveryFault, ::testing::ValuesIn(CALL_CASES),
                         [](const ::testing::TestParamInfo<CallCase> &info) {
                             std::string name;
                             for (const char *at = info.param.name; *at; ++at) {
                                 if (isalnum(static_cast<unsigned char>(*at)))
                                     name += *at;
                             }
                             return name;
                         });

// Problems, one per line, when what a fresh process reads does not hold
// every entry the probe acknowledged, or holds a text nobody wrote.
std::string lost_entries(const StoreView &view, const std::vector<std::string> &acks)
{
    std::string problems;
    for (const std::string &ack : acks) {
        long item = -1;
        if (sscanf(ack.c_str(), "w %ld", &item) == 1 && view.ini.count(item) == 0)
            problems += "acknowledged " + key_name(item) + " lost\n";
        if (sscanf(ack.c_str(), "s %ld", &item) == 1 && view.reg.count(item) == 0)
            problems += "acknowledged " + value_name(item) + " lost\n";
    }
    for (const auto &entry : view.ini) {
        if (entry.second != value_text(entry.first))
            problems += key_name(entry.first) + " holds \"" + entry.second + "\"\n";
    }
    for (const auto &entry : view.reg) {
        if (entry.second.second != value_text(entry.first))
            problems += value_name(entry.first) + " holds \"" + entry.second.second + "\"\n";
    }
    return problems;
}

TEST(EveryFaultOfARun, LosesNoAcknowledgedEntryAndTheNextRunCompletes)
{
    // How many OS-layer calls and allocations a whole run makes on a new prefix.
    long calls = 0, allocations = 0;
    {
        TempDir dir;
        ProcessResult counted = run_probe(dir / "prefix", {"--count", "run"});
        ASSERT_EQ(sscanf(counted.err.c_str(), "calls %ld allocations %ld", &calls, &allocations), 2) << counted.err;
    }
    // Every point of the first few (making the stores), then as many spread
    // evenly over the rest of the run; most for the I/O error, which every
    // kind of call can meet.
    const struct {
        const char *kind;
        long spread;
    } plans[] = {{"eio", 25}, {"enospc", 10}, {"alloc", 10}};
    for (const auto &plan : plans) {
        long total = std::string(plan.kind) == "alloc" ? allocations : calls;
        long spread = plan.spread;
        long step = total > 2 * spread ? (total - spread) / spread : 1;
        int tried = 0;
        for (long n = 1; n <= total && !::testing::Test::HasFailure(); n += n < spread ? 1 : step) {
            SCOPED_TRACE(std::string(plan.kind) + " at " + std::to_string(n));
            TempDir dir;
            std::string prefix = dir / "prefix";
            ChildOptions options;
            options.ack_pipe = true;
            options.env = prefix_env(prefix);
            Child probe({probe_path, "--fault", std::string(plan.kind) + ":" + std::to_string(n), "run"}, options);
            std::vector<std::string> acks = probe.read_acks(SIZE_MAX);
            ProcessResult run = probe.wait();
            EXPECT_EQ(run.signal, 0) << "the probe was killed by signal " << run.signal;
            EXPECT_EQ(run.exit_status, 0) << run.err;
            EXPECT_EQ(lost_entries(view_stores(prefix), acks), "");
            ProcessResult next = run_inireg(prefix);
            EXPECT_TRUE(is_two_result_lines(next.out)) << next.out.substr(0, 2000);
            EXPECT_EQ(full_data_problems(view_stores(prefix)), "");
            ++tried;
        }
        std::cout << "a whole run, " << plan.kind << ": " << tried << " fault points tried of " << total << "\n";
    }
}

}  // namespace
