// What a program that the calls' process runs inherits of the stand-in: no
// descriptor at all. A privileged program that makes the calls, gives up
// its privileges and runs another must not hand it the stores, open for
// writing. After each of the six calls, inherit-probe runs a program (fork,
// then exec) that lists the descriptors it was started with: standard
// input, output and error only, whatever store the calls found.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "programs.h"
#include "raw_store.h"
#include "text/registry_record.h"

using compat::registry::KeyId;

namespace {

const int STALL_SECONDS = 60;

// ERROR_SHARING_VIOLATION: a set refused while a process of an older build
// has the store open.
const long SHARING_VIOLATION = 32;

// The ids of the keys of an older store.
const KeyId SOFTWARE = compat::registry::FIRST_FREE_ID, QUENDARIS = SOFTWARE + 1, KLAVORN = SOFTWARE + 2,
            SHARED = SOFTWARE + 3;

// A prefix whose registry is a store as a build of the older format
// "inireg registry 2" left it, with LMDB's lock file: the benchmark's key
// holding Named Value 0, and the key that older-writer writes.
void make_older_prefix(const std::string &prefix)
{
    ASSERT_NO_FATAL_FAILURE(make_folders(prefix + "/drive_c/windows"));
    std::string registry = prefix + "/registry";
    ASSERT_EQ(mkdir(registry.c_str(), 0700), 0) << registry;
    std::string next_id(compat::registry::ID_SIZE, '\0');
    compat::registry::put_id(reinterpret_cast<unsigned char *>(&next_id[0]), SHARED + 1);
    ASSERT_NO_FATAL_FAILURE(write_older_store(
        registry, {{"mformat", "inireg registry 2"},
                   {"mnext-id", next_id},
                   key_entry(compat::registry::ROOT_LOCAL_MACHINE, SOFTWARE, "Software"),
                   key_entry(SOFTWARE, QUENDARIS, "Quendaris"),
                   key_entry(QUENDARIS, KLAVORN, "Klavorn"),
                   key_entry(QUENDARIS, SHARED, "Shared"),
                   {table_key(compat::registry::VALUE_TAG, KLAVORN, "Named Value 0"),
                    text_record("Named Value 0", value_text(0))}}));
    ASSERT_TRUE(path_exists(registry + "/lock.mdb"));
}

struct StoreAtStart {
    const char *name;
    void (*make)(const std::string &prefix);  // what the prefix holds before the calls
    bool held_by_older;  // older-writer, of an older build, has the store open meanwhile
    long set_result;     // what RegSetValueExA returns
};

void PrintTo(const StoreAtStart &start, std::ostream *out)
{
    *out << start.name;
}

const StoreAtStart STARTS[] = {
    // Made by the first call.
    {"NoPrefixYet", [](const std::string &) {}, false, 0},
    {"StoreOfTodaysFormat",
     [](const std::string &prefix) {
         ProcessResult run = run_probe(prefix, {"run", "3"});
         ASSERT_EQ(run.exit_status, 0) << run.err;
     },
     false, 0},
    // Opened with LMDB's lock file, brought to today's format and opened
    // again without it.
    {"StoreOfAnOlderFormat", make_older_prefix, false, 0},
    // Read through LMDB's lock file for as long as the calls' process runs.
    {"StoreOfAnOlderFormatHeldByAnOlderBuild", make_older_prefix, true, SHARING_VIOLATION},
};

class Inherited : public ::testing::TestWithParam<StoreAtStart> {};

TEST_P(Inherited, AProgramRunAfterAnyOfTheCallsGetsNoDescriptorOfTheStores)
{
    const StoreAtStart &start = GetParam();
    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_NO_FATAL_FAILURE(start.make(prefix));
    std::unique_ptr<Child> older;
    if (start.held_by_older) {
        ChildOptions options;
        options.ack_pipe = true;
        older.reset(new Child({older_writer_path, "--hold", prefix + "/registry", "0"}, options));
        ASSERT_EQ(older->read_acks(2, STALL_SECONDS), (std::vector<std::string>{"r", "e"}))
            << "older-writer: " << older->wait_or_kill(1, "older-writer").err;
    }

    ChildOptions options;
    options.env = prefix_env(prefix);
    Child calls({INHERIT_PROBE_PATH, "calls"}, options);
    ProcessResult run = calls.wait_or_kill(STALL_SECONDS, "inherit-probe calls");
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    // Descriptors 0, 1 and 2, and nothing more, after every call.
    const std::pair<const char *, long> results[] = {
        {"RegCreateKeyA", 0},
        {"RegSetValueExA", start.set_result},
        {"RegQueryValueExA", 0},
        {"RegCloseKey", 0},
        {"WritePrivateProfileStringA", 1},
        {"GetPrivateProfileStringA", static_cast<long>(value_text(0).size())},
    };
    std::string expected;
    for (const auto &result : results)
        expected += std::string(result.first) + " " + std::to_string(result.second) + "\nfds 0 1 2\n";
    EXPECT_EQ(first_difference(run.out, expected), "");

    if (older) {
        older->release();
        ProcessResult ended = older->wait_or_kill(STALL_SECONDS, "older-writer");
        EXPECT_EQ(ended.exit_status, 0) << ended.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, Inherited, ::testing::ValuesIn(STARTS),
                         [](const ::testing::TestParamInfo<StoreAtStart> &info) { return std::string(info.param.name); });

}  // namespace
