// A registry store that exists, opened and read under a limit of the
// process's address space (RLIMIT_AS) far below DEFAULT_MAP_SIZE, the most
// a store may grow to: every map takes what the data file needs, so that
// the registry calls (inireg-probe dump registry, which opens the store to
// write it) and inireg-reg query (which opens it read-only) read it as
// without the limit. A writer of a store of an older format, which has
// LMDB's lock file, maps it as the older builds did, DEFAULT_MAP_SIZE
// bytes: under the limit the calls cannot open it and fail with
// ERROR_NOT_ENOUGH_MEMORY, never a signal, and leave it as it was, while
// inireg-reg reads it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "programs.h"
#include "raw_store.h"
#include "snapshot.h"
#include "text/registry_record.h"

using compat::registry::KeyId;

namespace {

const long ITEMS = 200;
// The value that inireg-reg shows.
const long SHOWN = 142;
// ERROR_NOT_ENOUGH_MEMORY, as the probe prints it.
const long NOT_ENOUGH_MEMORY = 8;

// Make in prefix a store of today's format holding the first ITEMS items,
// as inireg writes them.
void make_todays_store(const std::string &prefix)
{
    ProcessResult run = run_probe(prefix, {"run", std::to_string(ITEMS)});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    ASSERT_EQ(run.out, "");
}

// Make in prefix a store as a build of the older format "inireg registry
// 1" left it, with LMDB's lock file: the benchmark's key holding the first
// ITEMS items.
void make_older_store(const std::string &prefix)
{
    ASSERT_NO_FATAL_FAILURE(make_folders(prefix + "/drive_c/windows"));
    std::string registry = prefix + "/registry";
    ASSERT_EQ(mkdir(registry.c_str(), 0700), 0) << registry;
    const KeyId software = compat::registry::FIRST_FREE_ID, quendaris = software + 1, klavorn = software + 2;
    std::string next_id(compat::registry::ID_SIZE, '\0');
    compat::registry::put_id(reinterpret_cast<unsigned char *>(&next_id[0]), klavorn + 1);
    std::vector<std::pair<std::string, std::string>> entries = {
        {"mformat", "inireg registry 1"},
        {"mnext-id", next_id},
        key_entry(compat::registry::ROOT_LOCAL_MACHINE, software, "Software"),
        key_entry(software, quendaris, "Quendaris"),
        key_entry(quendaris, klavorn, "Klavorn")};
    for (long i = 0; i < ITEMS; ++i) {
        std::string name = "Named Value " + std::to_string(i);
        entries.push_back({table_key(compat::registry::VALUE_TAG, klavorn, name), text_record(name, value_text(i))});
    }
    ASSERT_NO_FATAL_FAILURE(write_older_store(registry, entries));
    ASSERT_TRUE(path_exists(registry + "/lock.mdb"));
}

struct Store {
    const char *name;
    void (*make)(const std::string &prefix);
    bool older;  // of an older format, with LMDB's lock file
};

struct Limit {
    const char *name;
    long long bytes;
};

const Store STORES[] = {{"TodaysFormat", make_todays_store, false}, {"OlderFormat", make_older_store, true}};
const Limit LIMITS[] = {{"64MiB", 64LL << 20}, {"256MiB", 256LL << 20}, {"1GiB", 1LL << 30}};

void PrintTo(const Store &store, std::ostream *out)
{
    *out << store.name;
}

void PrintTo(const Limit &limit, std::ostream *out)
{
    *out << limit.name;
}

using Case = std::tuple<Store, Limit>;

class AddressSpaceLimit : public ::testing::TestWithParam<Case> {};

TEST_P(AddressSpaceLimit, AStoreThatExistsIsReadAsWithoutIt)
{
    const Store &store = std::get<0>(GetParam());
    const Limit &limit = std::get<1>(GetParam());
    TempDir dir;
    std::string prefix = dir / "prefix";
    std::string registry = prefix + "/registry";
    ASSERT_NO_FATAL_FAILURE(store.make(prefix));
    ChildOptions limited;
    limited.address_space = limit.bytes;

    // Read-only, whatever the store's format.
    const std::vector<std::string> query = {"query", "HKLM\\" REGISTRY_KEY_PATH, "/v",
                                            "Named Value " + std::to_string(SHOWN)};
    ProcessResult free_read = run_inireg_reg(prefix, query);
    ASSERT_EQ(free_read.exit_status, 0) << free_read.err;
    ASSERT_NE(free_read.out.find("Named Value " + std::to_string(SHOWN) + "    REG_SZ    " + value_text(SHOWN)),
              std::string::npos)
        << free_read.out;
    ProcessResult read = run_inireg_reg(prefix, query, limited);
    EXPECT_EQ(read.signal, 0);
    EXPECT_EQ(read.exit_status, 0) << read.err;
    EXPECT_EQ(read.out, free_read.out);
    EXPECT_EQ(read.err, "");

    // Opened to be written, by the registry calls. The writers' lock file,
    // which a writer's open makes before it maps the store, holds no data.
    SnapshotRules rules;
    rules.ignore_bytes = {"lock.mdb"};
    rules.leave_out = {"writers.lock"};
    Snapshot before = snapshot(registry, rules);
    std::string dumped = "key " + std::to_string(store.older ? NOT_ENOUGH_MEMORY : 0) + "\n";
    for (long i = 0; i < ITEMS && !store.older; ++i)
        dumped += "reg " + std::to_string(i) + " 1 " + value_text(i) + "\n";
    ProcessResult dump = run_probe(prefix, {"dump", "registry"}, limited);
    EXPECT_EQ(dump.signal, 0);
    EXPECT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_EQ(first_difference(dump.out, dumped), "");
    EXPECT_EQ(dump.err, "");
    if (store.older) {
        EXPECT_EQ(snapshot(registry, rules), before) << "a writer that could not map the store changed it";
        EXPECT_EQ(format_entry(registry), "inireg registry 1");
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpaceLimit,
                         ::testing::Combine(::testing::ValuesIn(STORES), ::testing::ValuesIn(LIMITS)),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(std::get<0>(info.param).name) + "Under" + std::get<1>(info.param).name;
                         });

}  // namespace
