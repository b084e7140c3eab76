// inireg on damaged and strange stores: a registry store that cannot be
// opened makes the key's creation fail cleanly and is left as it was; an
// INI file of strange bytes is written and read as any other, its foreign
// content kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include "damages.h"
#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "programs.h"
#include "snapshot.h"

namespace {

// ---- The registry store ----

// The data file cut to nothing, or to its first page, at a chosen moment
// while four threads of one process set values and another process reads
// them: every call returns a result it documents, and neither process
// crashes, stalls or reports a damaged heap.
//
// A call that meets the cut inside LMDB leaves it part way, and what LMDB
// had allocated in that call (a page of a split, say) is then held by no
// pointer but one of the frame left: under LeakSanitizer such memory of
// LMDB's is a leak by design, as the environment it served is abandoned
// (registry/environment.h), and the children are told so. Any other leak,
// and every error of the heap, still fails the test.
TEST(CutUnderThreads, EveryCallReturnsAnErrorCodeAndNoHeapIsHarmed)
{
    const int rounds = 50;
    const long sets = 400;  // of each of the four threads
    const int stall_seconds = 30;
    std::mt19937 random(11u);
    int cuts = 0;
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string prefix = dir / "prefix";
        ASSERT_EQ(run_probe(prefix, {"hammer", "setup", "1"}).out, "");
        const std::string suppressions = dir / "lmdb.supp";
        write_file(suppressions, "leak:liblmdb.so\n");
        const std::string leak_options = "suppressions=" + suppressions + ":print_suppressions=0";
        ChildOptions options;
        options.env = prefix_env(prefix);
        options.env.push_back({"LSAN_OPTIONS", leak_options.c_str()});
        options.ack_pipe = true;
        Child writer({probe_path, "threads", "t", std::to_string(sets)}, options);
        Child reader({probe_path, "held", "t 0", "t 1", "t 2", "t 3", std::to_string(sets)}, options);
        size_t cue = 1 + random() % (4 * sets - 1);
        writer.read_acks(cue, stall_seconds);
        const std::string data = prefix + "/registry/data.mdb";
        ASSERT_EQ(truncate(data.c_str(), round % 2 ? 4096 : 0), 0);
        ++cuts;
        for (Child *child : {&writer, &reader}) {
            const char *who = child == &writer ? "the writer" : "the reader";
            ProcessResult result = child->wait_or_kill(stall_seconds, who);
            EXPECT_EQ(result.signal, 0) << who;
            EXPECT_EQ(result.exit_status, 0) << who << ": " << result.err;
            EXPECT_EQ(result.err, "") << who;
            if (child == &writer) {
                EXPECT_EQ(result.out.find("fail"), std::string::npos) << result.out;
            }
        }
    }
    std::cout << cuts << " data files cut under four writing threads\n";
}

class DamagedRegistry : public ::testing::TestWithParam<StoreDamage> {};

TEST_P(DamagedRegistry, MakesTheKeysCreationFailAndIsLeftAsItWas)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_TRUE(is_two_result_lines(run_inireg(prefix).out));
    std::string registry = prefix + "/registry";
    GetParam().apply(registry);
    // For a valid LMDB store, finding out what it holds takes a reader's
    // slot in LMDB's lock file: only that may change.
    SnapshotRules rules;
    if (GetParam().readable_lmdb)
        rules.ignore_bytes = {"lock.mdb"};
    Snapshot before = snapshot(prefix, rules);

    for (int run_number = 0; run_number < 2; ++run_number) {
        ProcessResult run = run_inireg(prefix);
        EXPECT_EQ(run.signal, 0) << "inireg was killed by signal " << run.signal;
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(first_difference(figures_as_n(run.out), INI_RESULT_LINE + KEY_FAILURE), "")
            << "run " << run_number;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(snapshot(prefix, rules), before) << "run " << run_number;
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedRegistry, ::testing::ValuesIn(store_damages()),
                         [](const ::testing::TestParamInfo<StoreDamage> &info) { return std::string(info.param.name); });

// ---- A store changed under a process that holds it ----
//
// A probe holds the benchmark's key open (the store holding the key and no
// value yet) while another program cuts, overwrites, removes or replaces the
// store's files; then the probe sets and queries values through its handle.
// Each call fails with the store's error code, the probe is never killed by
// a signal, and nothing it does reaches the files now in the store's place.

// ERROR_REGISTRY_CORRUPT and ERROR_REGISTRY_IO_FAILED, as the probe prints them.
const long CORRUPT = 1015;
const long IO_FAILED = 1016;

void cut_file(const std::string &path, off_t size)
{
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

void rename_over(const std::string &from, const std::string &to)
{
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
}

struct LiveDamage {
    const char *name;
    void (*apply)(const std::string &registry);
    long code;  // what every call through the held handle returns afterwards
};

void PrintTo(const LiveDamage &damage, std::ostream *out)
{
    *out << damage.name;
}

std::vector<LiveDamage> live_damages()
{
    return {
        {"DataFileCutShort", [](const std::string &r) { cut_file(r + "/data.mdb", 8192); }, CORRUPT},
        {"WritersLockEmptied", [](const std::string &r) { cut_file(r + "/writers.lock", 0); }, CORRUPT},
        {"GarbageOverDataFile",
         [](const std::string &r) {
             std::string path = r + "/data.mdb";
             std::string garbage = noise(read_file(path).size(), 7);
             int fd = open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(pwrite(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(garbage.size()));
             close(fd);
         },
         CORRUPT},
        {"DataFileReplaced",
         [](const std::string &r) {
             write_file(r + "/data.new", read_file(r + "/data.mdb"));
             rename_over(r + "/data.new", r + "/data.mdb");
         },
         IO_FAILED},
        {"DataFileRemoved", [](const std::string &r) { ASSERT_EQ(unlink((r + "/data.mdb").c_str()), 0); }, IO_FAILED},
        {"FolderReplaced",
         [](const std::string &r) {
             copy_tree(r, r + ".new");
             rename_over(r, r + ".old");
             rename_over(r + ".new", r);
         },
         IO_FAILED},
    };
}

class HeldStore : public ::testing::TestWithParam<LiveDamage> {};

TEST_P(HeldStore, ChangedUnderAProcessFailsItsCallsAndGetsNothingFromIt)
{
    const LiveDamage &damage = GetParam();
    const int COUNT = 3;
    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_EQ(run_probe(prefix, {"open"}).out, "");
    std::string registry = prefix + "/registry";
    ChildOptions options;
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    Child holder({probe_path, "--hold", "open", std::to_string(COUNT)}, options);
    ASSERT_EQ(holder.read_acks(2, 60), (std::vector<std::string>{"k", "e"}));
    damage.apply(registry);
    SnapshotRules rules;
    rules.ignore_bytes = {"lock.mdb"};
    Snapshot before = snapshot(registry, rules);

    holder.release();
    ProcessResult held = holder.wait();
    EXPECT_EQ(held.signal, 0) << "the holder was killed by signal " << held.signal;
    EXPECT_EQ(held.exit_status, 0) << held.err;
    std::string expected;
    for (int i = 0; i < COUNT; ++i) {
        expected += "set " + std::to_string(i) + " " + std::to_string(damage.code) + "\n";
        expected += "query " + std::to_string(i) + " " + std::to_string(damage.code) + "\n";
    }
    EXPECT_EQ(first_difference(held.out, expected), "");
    EXPECT_EQ(snapshot(registry, rules), before) << "the holder changed what is in the store's place";
}

INSTANTIATE_TEST_SUITE_P(Changes, HeldStore, ::testing::ValuesIn(live_damages()),
                         [](const ::testing::TestParamInfo<LiveDamage> &info) { return std::string(info.param.name); });

// ---- A campaign of random damages ----
//
// The store of a run of inireg, damaged at random (fixed seed, damages.h),
// then read by inireg-reg export and run again by inireg: a store found
// damaged gives one line and status 1 (inireg-reg) or the key failure or a
// value's write failure (inireg), and is left as it was; a damage that
// harms nothing (a byte no snapshot reaches) leaves both working as usual,
// and every value in place. Never a signal, never a hang. Half the damages
// are done at rest, half under a process that holds the store open and then
// goes on making calls on it: each kind in turn (17 of each kind each way).

const unsigned CAMPAIGN_DAMAGES = 2 * 17 * RANDOM_DAMAGE_KINDS;
const unsigned CAMPAIGN_SHARDS = 6;
const unsigned SHARD_DAMAGES = CAMPAIGN_DAMAGES / CAMPAIGN_SHARDS;
// Far longer than any run takes: a run still going then hangs.
const int HANG_SECONDS = 60;

// Whether damage number index is done under a process holding the store.
bool held_damage(unsigned index)
{
    return index / RANDOM_DAMAGE_KINDS % 2 == 1;
}

std::vector<unsigned> shards()
{
    std::vector<unsigned> firsts;
    for (unsigned first = 0; first < CAMPAIGN_DAMAGES; first += SHARD_DAMAGES)
        firsts.push_back(first);
    return firsts;
}

// Run argv under options; a failure names what when it hangs.
ProcessResult run_bounded(const std::vector<std::string> &argv, ChildOptions options, const std::string &what)
{
    Child child(argv, options);
    if (!child.wait_for(HANG_SECONDS)) {
        ADD_FAILURE() << argv[0] << " hangs on " << what;
        child.kill_now();
    }
    return child.wait();
}

class DamageCampaign : public ::testing::TestWithParam<unsigned> {};

TEST_P(DamageCampaign, NeitherProgramCrashesOrHangsAndADamagedStoreIsLeftAsItWas)
{
    const unsigned first = GetParam();
    TempDir dir;
    std::string base = dir / "base";
    ASSERT_TRUE(is_two_result_lines(run_inireg(base).out));
    const std::string bytes = read_file(base + "/registry/data.mdb");
    // What a process reads of the registry after a run of inireg.
    std::string dumped_registry = "key 0\n";
    for (long i = 0; i < ITEMS; ++i)
        dumped_registry += "reg " + std::to_string(i) + " 1 " + value_text(i) + "\n";
    ASSERT_EQ(first_difference(run_probe(base, {"dump", "registry"}).out, dumped_registry), "");
    size_t found_damaged = 0, harmless = 0, held_count = 0;
    for (unsigned i = first; i < first + SHARD_DAMAGES; ++i) {
        bool held = held_damage(i);
        std::string what;
        std::string damaged = random_damage(bytes, i, what);
        what = "damage " + std::to_string(i) + " (" + what + (held ? ", held)" : ", at rest)");
        std::string prefix = dir / ("damage" + std::to_string(i));
        copy_tree(base, prefix);
        ChildOptions options;
        options.env = prefix_env(prefix);
        std::unique_ptr<Child> holder;
        if (held) {
            ChildOptions holding = options;
            holding.ack_pipe = true;
            holder = std::make_unique<Child>(std::vector<std::string>{probe_path, "--hold", "open", "5"}, holding);
            ASSERT_EQ(holder->read_acks(2, HANG_SECONDS), (std::vector<std::string>{"k", "e"})) << what;
            ++held_count;
        }
        // In place, as another program would write it: a holder's map shows it.
        int fd = open((prefix + "/registry/data.mdb").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, damaged.data(), damaged.size(), 0), static_cast<ssize_t>(damaged.size()));
        close(fd);
        SnapshotRules rules;
        rules.ignore_bytes = {"lock.mdb"};
        Snapshot before = snapshot(prefix + "/registry", rules);

        ProcessResult exported = run_bounded({inireg_reg_path, "export", "HKLM\\Software"}, options, what);
        EXPECT_EQ(exported.signal, 0) << "inireg-reg was killed by signal " << exported.signal << " on " << what;
        if (exported.exit_status == 0) {
            EXPECT_EQ(exported.out.compare(0, 8, "REGEDIT4"), 0) << what;
        } else {
            EXPECT_EQ(exported.exit_status, 1) << what;
            EXPECT_EQ(exported.out, "") << what;
            EXPECT_EQ(exported.err.compare(0, 12, "inireg-reg: "), 0) << what << ": " << exported.err;
            EXPECT_EQ(exported.err.find('\n'), exported.err.size() - 1) << what << ": " << exported.err;
        }
        EXPECT_EQ(snapshot(prefix + "/registry", rules), before) << "inireg-reg changed the store on " << what;

        ProcessResult run = run_bounded({inireg_path}, options, what);
        EXPECT_EQ(run.signal, 0) << "inireg was killed by signal " << run.signal << " on " << what;
        EXPECT_EQ(run.exit_status, 0) << what;
        EXPECT_EQ(run.err, "") << what;
        std::string out = figures_as_n(run.out);
        ASSERT_EQ(out.compare(0, INI_RESULT_LINE.size(), INI_RESULT_LINE), 0) << what << ": " << out.substr(0, 200);
        std::string registry_part = out.substr(INI_RESULT_LINE.size());
        if (registry_part == REGISTRY_RESULT_LINE) {
            ++harmless;
            // Every value reads as inireg wrote it (a damaged spelling of
            // a name, which nothing can tell, may stay).
            ProcessResult values = run_bounded({probe_path, "dump", "registry"}, options, what);
            EXPECT_EQ(first_difference(values.out, dumped_registry), "") << what;
        } else {
            ++found_damaged;
            bool value_failed = registry_part.compare(0, 22, "Unable to write value ") == 0 &&
                                registry_part.find('\n') == std::string::npos;
            EXPECT_TRUE(registry_part == KEY_FAILURE || value_failed) << what << ": " << registry_part;
            EXPECT_EQ(snapshot(prefix + "/registry", rules), before) << "inireg changed the store on " << what;
        }
        if (holder) {
            holder->release();
            ProcessResult held = holder->wait();
            EXPECT_EQ(held.signal, 0) << "the holder was killed by signal " << held.signal << " on " << what;
            EXPECT_EQ(held.exit_status, 0) << what;
        }
        ASSERT_FALSE(::testing::Test::HasFailure()) << "stopped at " << what;
    }
    std::cout << "damages " << SHARD_DAMAGES << " (" << held_count << " held): found " << found_damaged
              << ", harmless " << harmless << "\n";
}

INSTANTIATE_TEST_SUITE_P(Random, DamageCampaign, ::testing::ValuesIn(shards()),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             return "Damages" + std::to_string(info.param) + "To" +
                                    std::to_string(info.param + SHARD_DAMAGES - 1);
                         });

// ---- Strange INI files ----

struct StrangeFile {
    const char *name;
    std::string bytes;
    bool keeps_start;  // holds no [test] section: the run adds one after every byte of it
};

std::vector<StrangeFile> strange_files()
{
    return {
        {"BinaryBytes", noise(4096, 3), false},
        {"NulBytes", std::string("[other]\r\nk=v\0w\r\n\0\0\0\r\n", 22), true},
        {"ByteOrderMark", "\xEF\xBB\xBF[other]\r\nk=v\r\n", true},
        {"MegabyteLine", "[other]\r\nk=" + std::string(1 << 20, 'x') + "\r\n", true},
        {"UnterminatedHeaders", "[test\r\nKey1=not in a section\r\n[other\r\n", true},
        {"MixedLineEnds", "[other]\nk=v\r\n; note\nz=1\r\n[test]\nKey3=old\r\nKey4=Value number 4", false},
        {"NoFinalLineEnd", "[other]\r\nk=v", true},
        {"ExistingTestSectionOtherCase", "; mine\r\n[TEST]\r\n  kEY7 = \"quoted old\"  \r\nother=kept\r\n", false},
        {"TenMegabytes", std::string(10 << 20, '\n'), true},
    };
}

void PrintTo(const StrangeFile &file, std::ostream *out)
{
    *out << file.name << " (" << file.bytes.size() << " bytes)";
}

class StrangeIni : public ::testing::TestWithParam<StrangeFile> {};

TEST_P(StrangeIni, IsWrittenAndReadAndKeepsWhatItHeld)
{
    const StrangeFile &file = GetParam();
    TempDir dir;
    std::string prefix = dir / "prefix";
    make_folders(prefix + "/drive_c/windows");
    std::string ini = prefix + "/drive_c/windows/test.ini";
    write_file(ini, file.bytes);

    ProcessResult run = run_inireg(prefix);
    EXPECT_EQ(run.signal, 0) << "inireg was killed by signal " << run.signal;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(is_two_result_lines(run.out)) << run.out.substr(0, 2000);
    StoreView view = view_stores(prefix);
    for (long i = 0; i < ITEMS; ++i)
        EXPECT_EQ(view.ini[i], value_text(i)) << "Key" << i;
    std::string after = read_file(ini);
    if (file.keeps_start) {
        EXPECT_EQ(first_difference(after.substr(0, file.bytes.size()), file.bytes), "")
            << "the file's own bytes changed";
    }
    // A second run finds every text in place and changes no byte.
    ProcessResult again = run_inireg(prefix);
    EXPECT_TRUE(is_two_result_lines(again.out));
    EXPECT_EQ(first_difference(read_file(ini), after), "");
}

INSTANTIATE_TEST_SUITE_P(Files, StrangeIni, ::testing::ValuesIn(strange_files()),
                         [](const ::testing::TestParamInfo<StrangeFile> &info) {
                             return std::string(info.param.name);
                         });

TEST(StrangeIni, ForeignLinesInTheTestSectionAreKeptByteForByte)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    make_folders(prefix + "/drive_c/windows");
    std::string ini = prefix + "/drive_c/windows/test.ini";
    std::string head = "\xEF\xBB\xBF; mine\n[TEST]\n  kEY7 = \"quoted old\"  \n\x01\x02 junk\nother=kept\n";
    write_file(ini, head + "[after]\nz=1\n");
    ProcessResult run = run_inireg(prefix);
    EXPECT_TRUE(is_two_result_lines(run.out));
    std::string expected = "\xEF\xBB\xBF; mine\n[TEST]\n  kEY7 = Value number 7\n\x01\x02 junk\nother=kept\n";
    for (long i = 0; i < ITEMS; ++i) {
        if (i != 7)
            expected += "Key" + std::to_string(i) + "=" + value_text(i) + "\n";
    }
    expected += "[after]\nz=1\n";
    EXPECT_EQ(first_difference(read_file(ini), expected), "");
}

}  // namespace
