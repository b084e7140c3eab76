// A registry store moved away under a process that holds it open: the
// store's folder renamed, or the prefix, or a folder above the prefix, or
// the prefix replaced by a copy. Every other process then finds another
// store at the store's path, or none: the holder's sets fail with
// ERROR_REGISTRY_IO_FAILED (and so does all else through its handle, the
// store being closed for the process), and nothing it does reaches the
// store moved away, nor the one in its place.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "programs.h"
#include "snapshot.h"

namespace {

// ERROR_REGISTRY_IO_FAILED, as the probe prints it.
const long IO_FAILED = 1016;

void rename_path(const std::string &from, const std::string &to)
{
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
}

// The prefix is top/home/prefix; each move is made in top.
struct Move {
    const char *name;
    void (*apply)(const std::string &top);
    const char *moved;     // where the store is afterwards, under top
    const char *in_place;  // what is at the store's path afterwards, under top; "" for nothing
};

void PrintTo(const Move &move, std::ostream *out)
{
    *out << move.name;
}

const Move MOVES[] = {
    // Seen by the watch on the store's folder and the prefix, as it always was.
    {"StoreFolderRenamed",
     [](const std::string &top) { rename_path(top + "/home/prefix/registry", top + "/home/prefix/registry.moved"); },
     "home/prefix/registry.moved", ""},
    {"PrefixRenamed", [](const std::string &top) { rename_path(top + "/home/prefix", top + "/home/prefix.moved"); },
     "home/prefix.moved/registry", ""},
    {"PrefixReplacedByACopy",
     [](const std::string &top) {
         copy_tree(top + "/home/prefix", top + "/home/prefix.copy");
         rename_path(top + "/home/prefix", top + "/home/prefix.moved");
         rename_path(top + "/home/prefix.copy", top + "/home/prefix");
     },
     "home/prefix.moved/registry", "home/prefix/registry"},
    {"FolderAbovePrefixRenamed", [](const std::string &top) { rename_path(top + "/home", top + "/home.moved"); },
     "home.moved/prefix/registry", ""},
};

class MovedStore : public ::testing::TestWithParam<Move> {};

TEST_P(MovedStore, FailsTheHoldersSetsAndGetsNothingFromIt)
{
    const Move &move = GetParam();
    const int COUNT = 3;
    TempDir dir;
    std::string top = dir.path();
    std::string prefix = top + "/home/prefix";
    ASSERT_EQ(run_probe(prefix, {"open"}).out, "");
    ChildOptions options;
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    Child holder({probe_path, "--hold", "open", std::to_string(COUNT)}, options);
    ASSERT_EQ(holder.read_acks(2, 60), (std::vector<std::string>{"k", "e"}));
    ASSERT_NO_FATAL_FAILURE(move.apply(top));
    SnapshotRules rules;
    rules.ignore_bytes = {"lock.mdb"};
    std::string moved = top + "/" + move.moved;
    std::string in_place = *move.in_place ? top + "/" + move.in_place : "";
    Snapshot moved_before = snapshot(moved, rules);
    ASSERT_FALSE(moved_before.empty());
    Snapshot in_place_before = in_place.empty() ? Snapshot() : snapshot(in_place, rules);

    holder.release();
    ProcessResult held = holder.wait_or_kill(60, "the holder");
    EXPECT_EQ(held.signal, 0) << "the holder was killed by signal " << held.signal;
    EXPECT_EQ(held.exit_status, 0) << held.err;
    std::string expected;
    for (int i = 0; i < COUNT; ++i) {
        expected += "set " + std::to_string(i) + " " + std::to_string(IO_FAILED) + "\n";
        expected += "query " + std::to_string(i) + " " + std::to_string(IO_FAILED) + "\n";
    }
    EXPECT_EQ(first_difference(held.out, expected), "");
    EXPECT_EQ(snapshot(moved, rules), moved_before) << "the holder changed the store moved away";
    if (!in_place.empty()) {
        EXPECT_EQ(snapshot(in_place, rules), in_place_before) << "the holder changed the store in its place";
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedStore, ::testing::ValuesIn(MOVES),
                         [](const ::testing::TestParamInfo<Move> &info) { return std::string(info.param.name); });

}  // namespace
