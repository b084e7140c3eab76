// A registry store of an older format that a process of an older build has
// open (older-writer, through LMDB's lock file): today's processes that
// come to it meanwhile, at any moment of that process's writes, read it as
// it does and change nothing, so that it neither finds its store brought to
// a format it does not know nor dies of a map that no longer fits the file;
// once it has ended, the first of today's writers brings the store to
// today's format, and every value, the older process's too, is kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "raw_store.h"
#include "registry/store.h"
#include "text/registry_record.h"

using compat::registry::KeyId;

namespace {

// A child still going after this long has stalled.
const int STALL_SECONDS = 60;

// ERROR_SHARING_VIOLATION, as the probe prints it.
const long SHARING_VIOLATION = 32;

// Values of the benchmark's key in the older store, "Named Value N" =
// "Value number N" as inireg writes them.
const int OLD_VALUES = 300;

// The ids of the keys that the older store holds.
const KeyId SOFTWARE = compat::registry::FIRST_FREE_ID, QUENDARIS = SOFTWARE + 1, KLAVORN = SOFTWARE + 2,
            SHARED = SOFTWARE + 3;

// The entry of the REG_SZ value called name of key, holding text.
std::pair<std::string, std::string> text_value(KeyId key, const std::string &name, const std::string &text)
{
    return {table_key(compat::registry::VALUE_TAG, key, name), text_record(name, text)};
}

// Make in folder a store as an older build left it, with LMDB's lock file
// and the format entry format: the keys Klavorn and Shared of
// HKEY_LOCAL_MACHINE\Software\Quendaris, and OLD_VALUES values of Klavorn,
// written in several transactions, so that the free list holds pages too.
void make_older_store(const std::string &folder, const std::string &format)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    std::string next_id(compat::registry::ID_SIZE, '\0');
    compat::registry::put_id(reinterpret_cast<unsigned char *>(&next_id[0]), SHARED + 1);
    std::vector<std::pair<std::string, std::string>> entries = {
        {"mformat", format},
        {"mnext-id", next_id},
        key_entry(compat::registry::ROOT_LOCAL_MACHINE, SOFTWARE, "Software"),
        key_entry(SOFTWARE, QUENDARIS, "Quendaris"),
        key_entry(QUENDARIS, KLAVORN, "Klavorn"),
        key_entry(QUENDARIS, SHARED, "Shared")};
    for (int i = 0; i < OLD_VALUES; ++i)
        entries.push_back(
            text_value(KLAVORN, "Named Value " + std::to_string(i), "Value number " + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(write_older_store(folder, entries));
    ASSERT_TRUE(path_exists(folder + "/lock.mdb"));
}

// What "inireg-probe dump registry" prints of the older store's values.
std::string old_values_dump()
{
    std::string dump = "key 0\n";
    for (int i = 0; i < OLD_VALUES; ++i)
        dump += "reg " + std::to_string(i) + " 1 Value number " + std::to_string(i) + "\n";
    return dump;
}

// What "inireg-probe held TAG COUNT" prints when every value is there.
std::string all_held(const std::string &tag, long count)
{
    return "held " + tag + " " + std::to_string(count) + " " + std::to_string(count) + "\nitems " + tag + " " +
           (count ? "0-" + std::to_string(count - 1) : "-") + "\n";
}

// The acknowledgements of "older-writer --hold FOLDER writes", in order.
std::vector<std::string> older_acks(long writes)
{
    std::vector<std::string> acks = {"r"};
    for (long i = 0; i < writes; ++i)
        acks.push_back("w " + std::to_string(i));
    acks.push_back("e");
    return acks;
}

// Run the probe with args in prefix through an acknowledgement pipe; sets
// first to its first acknowledgement ("<none>" when none came).
ProcessResult run_probe_acked(const std::string &prefix, const std::vector<std::string> &args, std::string &first)
{
    ChildOptions options;
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    std::vector<std::string> argv = {probe_path};
    argv.insert(argv.end(), args.begin(), args.end());
    Child probe(argv, options);
    const std::vector<std::string> &acks = probe.read_acks(1, STALL_SECONDS);
    first = acks.empty() ? "<none>" : acks[0];
    return probe.wait_or_kill(STALL_SECONDS, "inireg-probe " + args[0]);
}

struct OlderHolder {
    const char *name;
    const char *format;  // the store's format entry
    long writes;         // values older-writer sets while it holds the store
    int rounds;
};

void PrintTo(const OlderHolder &holder, std::ostream *out)
{
    *out << holder.name;
}

class OlderBuild : public ::testing::TestWithParam<OlderHolder> {};

TEST_P(OlderBuild, AStoreItHasOpenIsNeitherUpgradedNorDamagedByTodaysWriters)
{
    const OlderHolder &holder = GetParam();
    const std::vector<std::string> expected_acks = older_acks(holder.writes);
    std::string refused;
    for (int i = 0; i < 3; ++i)
        refused += "set " + std::to_string(i) + " " + std::to_string(SHARING_VIOLATION) + "\n";
    for (int round = 0; round < holder.rounds && !::testing::Test::HasFailure(); ++round) {
        // Today's processes come after the older one's k-th write, k from
        // none to all of them across the rounds.
        size_t k = static_cast<size_t>(round * (holder.writes + 1) / holder.rounds);
        SCOPED_TRACE("round " + std::to_string(round) + ", after " + std::to_string(k) + " writes of older-writer");
        TempDir dir;
        std::string prefix = dir / "prefix", registry = prefix + "/registry";
        ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(make_older_store(registry, holder.format));

        ChildOptions options;
        options.ack_pipe = true;
        Child older({older_writer_path, "--hold", registry, std::to_string(holder.writes)}, options);
        ASSERT_GE(older.read_acks(k + 1, STALL_SECONDS).size(), k + 1)
            << "older-writer: " << older.wait_or_kill(1, "older-writer").err;

        // Opening the key is allowed, every set refused, and the old values
        // read; the first of today's processes finds no writers' lock yet.
        std::string first;
        ProcessResult opened = run_probe_acked(prefix, {"open", "3"}, first);
        EXPECT_EQ(first, "k") << "RegCreateKeyA of the benchmark's key";
        EXPECT_EQ(opened.exit_status, 0) << "signal " << opened.signal << ": " << opened.err;
        EXPECT_EQ(opened.out, refused);
        ProcessResult dumped = run_probe(prefix, {"dump", "registry"});
        EXPECT_EQ(dumped.exit_status, 0) << "signal " << dumped.signal << ": " << dumped.err;
        EXPECT_EQ(dumped.out, old_values_dump());

        EXPECT_EQ(older.read_acks(expected_acks.size(), STALL_SECONDS), expected_acks);
        EXPECT_EQ(format_entry(registry), holder.format);
        EXPECT_TRUE(path_exists(registry + "/lock.mdb"));
        older.release();
        ProcessResult ended = older.wait_or_kill(STALL_SECONDS, "older-writer");
        EXPECT_EQ(ended.signal, 0) << "older-writer was killed by signal " << ended.signal;
        EXPECT_EQ(ended.exit_status, 0) << ended.err;
        EXPECT_EQ(format_entry(registry), holder.format);
        EXPECT_TRUE(path_exists(registry + "/lock.mdb"));

        // With the older process gone, the next writer brings the store to
        // today's format and keeps every value.
        ProcessResult set = run_probe_acked(prefix, {"hammer", "today", "1"}, first);
        EXPECT_EQ(set.exit_status, 0) << set.err;
        EXPECT_EQ(set.out, "");
        EXPECT_EQ(first, "s 0");
        EXPECT_EQ(format_entry(registry), "inireg registry 4");
        EXPECT_FALSE(path_exists(registry + "/lock.mdb"));
        EXPECT_EQ(run_probe(prefix, {"held", "older", std::to_string(holder.writes)}).out,
                  all_held("older", holder.writes));
        EXPECT_EQ(run_probe(prefix, {"held", "today", "1"}).out, all_held("today", 1));
        EXPECT_EQ(run_probe(prefix, {"dump", "registry"}).out, old_values_dump());
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, OlderBuild,
                         ::testing::Values(OlderHolder{"WriterOfFormat1", "inireg registry 1", 400, 150},
                                           OlderHolder{"ReaderOfFormat2", "inireg registry 2", 0, 10}),
                         [](const ::testing::TestParamInfo<OlderHolder> &info) { return std::string(info.param.name); });

}  // namespace
