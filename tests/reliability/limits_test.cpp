// inireg under a file size limit (RLIMIT_FSIZE) and on a small file system
// that is full: the calls fail with their error results, the program prints
// its failure messages and exits 0, and the stores keep what they held. And
// the registry's data file, which grows in steps into disk space set aside
// first: sets fill that space, then fail as a full disk, never with a signal.
// And hundreds of processes beyond LMDB's default table of readers that
// hold the store open at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "programs.h"
#include "snapshot.h"

namespace {

// What a prefix holds before the limited run.
enum class Held {
    nothing,  // drive_c/windows only: both stores are still to be made
    half,     // items 0..624 in both stores, written by inireg-probe run 625
    stale,    // every item in both stores with the text "Old value N"
};

const long HALF = 625;

// How the registry pass of a limited run ended.
struct RegistryEnd {
    enum { key_failed, value_failed, completed, other } kind = other;
    long item = -1;  // the value that could not be written
};

// Split inireg's output into its profile-file part (up to and with the first
// result line) and how the registry pass ended.
RegistryEnd registry_end(const std::string &out, std::string &profile_part)
{
    RegistryEnd end;
    std::string n = figures_as_n(out);
    size_t line = n.find(INI_RESULT_LINE);
    if (line == std::string::npos) {
        profile_part = n;
        return end;
    }
    profile_part = n.substr(0, line + INI_RESULT_LINE.size());
    std::string rest = n.substr(profile_part.size());
    std::smatch match;
    if (rest == KEY_FAILURE) {
        end.kind = RegistryEnd::key_failed;
    } else if (std::regex_match(rest, match, std::regex("Unable to write value Named Value ([0-9]+)\\."))) {
        end.kind = RegistryEnd::value_failed;
        end.item = std::stol(match[1]);
    } else if (rest == REGISTRY_RESULT_LINE) {
        end.kind = RegistryEnd::completed;
    }
    return end;
}

// The output lines of the profile-file pass for a prefix that held held
// when none of the pass's writes can be made.
std::string expected_profile_part(Held held)
{
    switch (held) {
    case Held::nothing:
        return profile_failures(false, 0, ITEMS) + profile_failures(true, 0, ITEMS) + INI_RESULT_LINE;
    case Held::half:
        return profile_failures(false, HALF, ITEMS) + profile_failures(true, HALF, ITEMS) + INI_RESULT_LINE;
    case Held::stale:
        break;
    }
    return profile_failures(false, 0, ITEMS) + INI_RESULT_LINE;
}

// The text item held before the limited run, or "" for none.
std::string text_before(Held held, long item)
{
    if (held == Held::stale)
        return "Old value " + std::to_string(item);
    if (held == Held::half && item < HALF)
        return value_text(item);
    return "";
}

// Fill prefix as held says.
void prepare(const std::string &prefix, Held held)
{
    make_folders(prefix + "/drive_c/windows");
    if (held == Held::half) {
        ProcessResult run = run_probe(prefix, {"run", std::to_string(HALF)});
        ASSERT_EQ(run.exit_status, 0) << run.err;
    } else if (held == Held::stale) {
        ProcessResult run = run_probe(prefix, {"stale"});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        ASSERT_EQ(run.out, "");
    }
}

// Check a run of inireg that could not write more to the disk, in a prefix
// that held held: its output, exit status and the stores it leaves.
// registry_before is the snapshot of <prefix>/registry taken before the run.
// Returns how the registry pass ended.
RegistryEnd check_limited_run(const ProcessResult &run, const std::string &prefix, Held held,
                              const std::string &ini_before, const std::map<std::string, std::string> &registry_before)
{
    EXPECT_EQ(run.signal, 0) << "inireg was killed by signal " << run.signal;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    std::string profile_part;
    RegistryEnd end = registry_end(run.out, profile_part);
    EXPECT_EQ(first_difference(profile_part, expected_profile_part(held)), "");
    EXPECT_NE(end.kind, RegistryEnd::other)
        << "the registry pass ended with: " << run.out.substr(std::min(profile_part.size(), run.out.size()), 200);
    EXPECT_EQ(first_difference(read_file(prefix + "/drive_c/windows/test.ini"), ini_before), "");

    if (end.kind == RegistryEnd::key_failed) {
        EXPECT_EQ(snapshot(prefix + "/registry", SnapshotRules{{"lock.mdb"}, {}}), registry_before);
        return end;
    }
    // The values set before the failure hold their new texts, the others
    // what they held before.
    StoreView view = view_stores(prefix);
    EXPECT_EQ(view.key_status, 0);
    EXPECT_TRUE(view.other.empty()) << view.other.front();
    long changed = end.kind == RegistryEnd::value_failed ? end.item : ITEMS;
    long wrong = 0;
    std::string first_wrong;
    for (long i = 0; i < ITEMS; ++i) {
        std::string want = i < changed ? value_text(i) : text_before(held, i);
        auto got = view.reg.find(i);
        std::string text = got == view.reg.end() ? "" : got->second.second;
        if (text != want && wrong++ == 0)
            first_wrong = "Named Value " + std::to_string(i) + " holds \"" + text + "\", not \"" + want + "\"";
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
    return end;
}

// After the limit is gone, a run completes and leaves both stores full.
void expect_full_run_after(const std::string &prefix)
{
    ProcessResult run = run_inireg(prefix);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(is_two_result_lines(run.out)) << run.out.substr(0, 2000);
    EXPECT_EQ(first_difference(read_file(prefix + "/drive_c/windows/test.ini"), expected_ini(ITEMS)), "");
    EXPECT_EQ(full_data_problems(view_stores(prefix)), "");
}

std::string held_name(Held held)
{
    return held == Held::nothing ? "nothing" : held == Held::half ? "half" : "stale";
}

// ---- Under a file size limit ----

struct SizeLimitCase {
    Held held;
    bool at_ini_size;  // the limit is test.ini's size; otherwise 0
    int registry_end;  // RegistryEnd kind the stand-in gives
};

void PrintTo(const SizeLimitCase &c, std::ostream *out)
{
    *out << "held " << held_name(c.held) << (c.at_ini_size ? ", limit at test.ini's size" : ", limit 0");
}

class SizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

TEST_P(SizeLimit, WritesFailTheProgramGoesOnAndTheStoresKeepWhatTheyHeld)
{
    SizeLimitCase c = GetParam();
    TempDir dir;
    std::string prefix = dir / "prefix";
    prepare(prefix, c.held);
    std::string ini_before = read_file(prefix + "/drive_c/windows/test.ini");
    auto registry_before = snapshot(prefix + "/registry", SnapshotRules{{"lock.mdb"}, {}});

    ChildOptions options;
    options.file_size = c.at_ini_size ? static_cast<long long>(ini_before.size()) : 0;
    ProcessResult run = run_inireg(prefix, options);
    RegistryEnd end = check_limited_run(run, prefix, c.held, ini_before, registry_before);
    EXPECT_EQ(end.kind, c.registry_end) << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
    expect_full_run_after(prefix);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeLimit,
                         ::testing::Values(SizeLimitCase{Held::nothing, false, RegistryEnd::key_failed},
                                           SizeLimitCase{Held::half, true, RegistryEnd::value_failed},
                                           SizeLimitCase{Held::stale, false, RegistryEnd::value_failed}),
                         [](const ::testing::TestParamInfo<SizeLimitCase> &info) {
                             return "Held" + held_name(info.param.held) +
                                    (info.param.at_ini_size ? "LimitAtTheIniSize" : "LimitZero");
                         });

// ---- On a full file system ----

// A small tmpfs mounted in a mount namespace of this test's own; skips the
// test when one cannot be made (it needs root).
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root; the file size limit cases still run";
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no mount namespace (" << strerror(errno) << "); the file size limit cases still run";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make mounts private: " << strerror(errno);
        mount_point_ = dir_ / "disk";
        make_folders(mount_point_);
        if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
            mount_point_.clear();
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        }
    }

    void TearDown() override
    {
        if (!mount_point_.empty() && umount2(mount_point_.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount: " << strerror(errno);
    }

    // Take every free block of the file system, into one filler file.
    void fill()
    {
        int fd = open((mount_point_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        // Then the last bytes that fit.
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }

    void free_space() { unlink((mount_point_ + "/filler").c_str()); }

    TempDir dir_;
    std::string mount_point_;
};

class FullDisk : public SmallDisk, public ::testing::WithParamInterface<SizeLimitCase> {};

TEST_P(FullDisk, WritesFailTheProgramGoesOnAndTheStoresKeepWhatTheyHeld)
{
    SizeLimitCase c = GetParam();
    std::string prefix = mount_point_ + "/prefix";
    prepare(prefix, c.held);
    if (c.held == Held::half) {
        // A comment line first pads the file to whole pages, so that no entry
        // added at its end fits into a page it already has.
        std::string ini = prefix + "/drive_c/windows/test.ini";
        std::string bytes = read_file(ini);
        size_t pad = 4096 - (bytes.size() + 3) % 4096;
        write_file(ini, ";" + std::string(pad, '-') + "\r\n" + bytes);
        ASSERT_EQ(read_file(ini).size() % 4096, 0u);
    }
    std::string ini_before = read_file(prefix + "/drive_c/windows/test.ini");
    auto registry_before = snapshot(prefix + "/registry", SnapshotRules{{"lock.mdb"}, {}});
    fill();

    ProcessResult run = run_inireg(prefix);
    RegistryEnd end = check_limited_run(run, prefix, c.held, ini_before, registry_before);
    EXPECT_EQ(end.kind, c.registry_end) << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
    free_space();
    if (c.held == Held::half)
        write_file(prefix + "/drive_c/windows/test.ini", expected_ini(HALF));
    expect_full_run_after(prefix);
}

// The registry's data file grows into disk space set aside a step ahead:
// on a full disk, replacing the 1,250 stale texts fits in the space the
// store already has (their old pages are used again), while adding 625
// values does not.
INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         ::testing::Values(SizeLimitCase{Held::nothing, false, RegistryEnd::key_failed},
                                           SizeLimitCase{Held::half, false, RegistryEnd::value_failed},
                                           SizeLimitCase{Held::stale, false, RegistryEnd::completed}),
                         [](const ::testing::TestParamInfo<SizeLimitCase> &info) {
                             return "Held" + held_name(info.param.held);
                         });

// ---- A large value on a full disk ----

// A value far larger than the room left: set through the calls or imported
// with inireg-reg, with the disk full or with some room that the store
// grows into before it fails.
struct LargeValueCase {
    const char *name;
    bool imported;     // by inireg-reg import; otherwise by RegSetValueExA
    off_t room_left;   // bytes left free on the disk
};

void PrintTo(const LargeValueCase &c, std::ostream *out)
{
    *out << c.name;
}

class LargeValueOnAFullDisk : public SmallDisk, public ::testing::WithParamInterface<LargeValueCase> {
protected:
    // Set or import the large value; "" when it worked, else what failed.
    std::string put_large(const std::string &prefix)
    {
        if (!GetParam().imported) {
            ProcessResult run = run_probe(prefix, {"large", std::to_string(LARGE)});
            return run.out == "large 0\n" && run.exit_status == 0 ? "" : run.out + run.err;
        }
        ProcessResult run = run_inireg_reg(prefix, {"import", registration_file_});
        return run.exit_status == 0 && run.err.empty() ? "" : run.err;
    }

    static const long long LARGE = 1 << 20;
    std::string registration_file_;
};

TEST_P(LargeValueOnAFullDisk, FailsAsAFullDiskAndTheStoreKeepsWhatItHeld)
{
    std::string prefix = mount_point_ + "/prefix";
    ASSERT_EQ(run_probe(prefix, {"open", "1"}).exit_status, 0);
    // Off the small disk.
    registration_file_ = dir_ / "large.reg";
    write_file(registration_file_, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + std::string(REGISTRY_KEY_PATH) +
                                       "]\r\n\"Large\"=\"" + std::string(LARGE, 'x') + "\"\r\n");
    std::string before = registry_tree(prefix);
    fill();
    std::string filler = mount_point_ + "/filler";
    struct stat st;
    ASSERT_EQ(stat(filler.c_str(), &st), 0);
    ASSERT_EQ(truncate(filler.c_str(), st.st_size - GetParam().room_left), 0);

    std::string failed = put_large(prefix);
    if (GetParam().imported) {
        EXPECT_NE(failed.find("inireg-reg: cannot import " + registration_file_ +
                              ": the disk or the store is full; nothing was imported ("),
                  std::string::npos)
            << failed;
    } else {
        EXPECT_EQ(failed, "large " + std::to_string(ERROR_DISK_FULL) + "\n");
    }
    EXPECT_EQ(registry_tree(prefix), before);

    free_space();
    EXPECT_EQ(put_large(prefix), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeValueOnAFullDisk,
                         ::testing::Values(LargeValueCase{"SetOnAFullDisk", false, 0},
                                           LargeValueCase{"SetWithSomeRoomLeft", false, 256 * 1024},
                                           LargeValueCase{"ImportedOnAFullDisk", true, 0},
                                           LargeValueCase{"ImportedWithSomeRoomLeft", true, 256 * 1024}),
                         [](const ::testing::TestParamInfo<LargeValueCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- The registry's space set aside ----

// What inireg-probe hammer acknowledged and printed: the sets that returned
// 0, and the result of each that did not.
struct Hammered {
    std::set<long> done;
    std::map<long, long> failed;
    std::string other;  // any other line
};

Hammered hammered(Child &child)
{
    Hammered result;
    ProcessResult ended = child.wait();
    for (const std::string &line : child.drain_acks()) {
        if (line[0] == 's')
            result.done.insert(std::stol(line.substr(2)));
    }
    std::istringstream lines(ended.out);
    std::string line;
    while (std::getline(lines, line)) {
        long item = 0, code = 0;
        if (sscanf(line.c_str(), "fail reg %ld %ld", &item, &code) == 2)
            result.failed[item] = code;
        else
            result.other += line + "\n";
    }
    if (ended.signal != 0 || ended.exit_status != 0)
        result.other += "probe ended with signal " + std::to_string(ended.signal) + ", status " +
                        std::to_string(ended.exit_status) + "\n";
    return result;
}

// Start inireg-probe hammer TAG COUNT in prefix under options, acknowledging.
std::unique_ptr<Child> start_hammer(const std::string &prefix, const std::string &tag, long count,
                                    ChildOptions options = {})
{
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    return std::make_unique<Child>(std::vector<std::string>{probe_path, "hammer", tag, std::to_string(count)},
                                   options);
}

// The values "TAG 0" .. "TAG COUNT-1" that hold their text, as a new
// process reads them (inireg-probe held).
std::set<long> held_values(const std::string &prefix, const std::string &tag, long count)
{
    ProcessResult run = run_probe(prefix, {"held", tag, std::to_string(count)});
    std::set<long> held;
    size_t at = run.out.find("items " + tag + " ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "inireg-probe held printed: " << run.out << run.err;
        return held;
    }
    std::istringstream ranges(run.out.substr(at + 7 + tag.size()));
    long first = 0, last = 0;
    char dash = 0, comma = ',';
    while (comma == ',' && ranges >> first >> dash >> last) {
        for (long i = first; i <= last; ++i)
            held.insert(i);
        comma = 0;
        ranges.get(comma);
    }
    return held;
}

// The data file's size, and whether its allocated blocks cover it.
off_t data_size(const std::string &prefix, bool &whole)
{
    struct stat st;
    EXPECT_EQ(stat((prefix + "/registry/data.mdb").c_str(), &st), 0);
    whole = static_cast<long long>(st.st_blocks) * 512 >= static_cast<long long>(st.st_size);
    return st.st_size;
}

TEST_F(SmallDisk, RegistrySetsUseTheSpaceSetAsideThenFailAsAFullDiskWithoutASignal)
{
    // A new store: its data file has space set aside past its first pages.
    std::string prefix = mount_point_ + "/prefix";
    Hammered made = hammered(*start_hammer(prefix, "a", 1));
    ASSERT_EQ(made.done.size(), 1u) << made.other;
    fill();

    const long count = 3000;
    Hammered full = hammered(*start_hammer(prefix, "b", count));
    EXPECT_EQ(full.other, "");
    EXPECT_FALSE(full.done.empty()) << "no set fitted into the space set aside";
    EXPECT_FALSE(full.failed.empty()) << "every set fitted: the disk was not full";
    for (const auto &failure : full.failed)
        EXPECT_EQ(failure.second, ERROR_DISK_FULL) << "set " << failure.first;
    EXPECT_EQ(full.done.size() + full.failed.size(), static_cast<size_t>(count));
    // Every set that returned 0 is there, and none that failed.
    EXPECT_EQ(held_values(prefix, "b", count), full.done);
    bool whole = false;
    data_size(prefix, whole);
    EXPECT_TRUE(whole) << "the data file has holes";

    // With room again, the store grows and takes the rest.
    free_space();
    Hammered freed = hammered(*start_hammer(prefix, "b", count));
    EXPECT_EQ(freed.other, "");
    EXPECT_TRUE(freed.failed.empty());
    EXPECT_EQ(held_values(prefix, "b", count).size(), static_cast<size_t>(count));
    data_size(prefix, whole);
    EXPECT_TRUE(whole) << "the data file has holes";
}

// A file size limit relative to the registry's data file, for sets that
// need it to grow: set before the process starts, or lowered by the process
// itself once its key is open.
struct RegistryLimit {
    const char *name;
    long long above;  // the limit is the data file's size and this many bytes
    bool after_open;  // set by the probe after RegCreateKeyA, before its first set
    bool some_fit;    // sets fit before the limit is met
};

void PrintTo(const RegistryLimit &limit, std::ostream *out)
{
    *out << limit.name;
}

class RegistryFileSizeLimit : public ::testing::TestWithParam<RegistryLimit> {};

TEST_P(RegistryFileSizeLimit, FailsTheSetsItKeepsOutAsAFullDiskWithoutASignal)
{
    const RegistryLimit limit = GetParam();
    TempDir dir;
    std::string prefix = dir / "prefix";
    Hammered made = hammered(*start_hammer(prefix, "a", 1));
    ASSERT_EQ(made.done.size(), 1u) << made.other;
    bool whole = false;
    off_t size = data_size(prefix, whole);
    Snapshot before = snapshot(prefix + "/registry", SnapshotRules{{}, {"lock.mdb"}});

    const long count = 3000;
    long long bytes = size + limit.above;
    ChildOptions options;
    std::unique_ptr<Child> hammer;
    if (limit.after_open) {
        options.env = prefix_env(prefix);
        options.ack_pipe = true;
        hammer = std::make_unique<Child>(std::vector<std::string>{probe_path, "--limit-after-open",
                                                                  std::to_string(bytes), "hammer", "b",
                                                                  std::to_string(count)},
                                         options);
    } else {
        options.file_size = bytes;
        hammer = start_hammer(prefix, "b", count, options);
    }
    Hammered limited = hammered(*hammer);
    EXPECT_EQ(limited.other, "");
    for (const auto &failure : limited.failed)
        EXPECT_EQ(failure.second, ERROR_DISK_FULL) << "set " << failure.first;
    EXPECT_EQ(limited.done.size() + limited.failed.size(), static_cast<size_t>(count));
    EXPECT_FALSE(limited.failed.empty()) << "every set fitted under the limit";
    EXPECT_EQ(!limited.done.empty(), limit.some_fit);
    EXPECT_EQ(held_values(prefix, "b", count), limited.done);
    // The file grows as far as the limit allows, in whole pages.
    off_t after = data_size(prefix, whole);
    EXPECT_TRUE(whole) << "the data file has holes";
    EXPECT_EQ(after, limit.above > 0 ? bytes / 4096 * 4096 : size);
    if (!limit.some_fit) {
        EXPECT_EQ(snapshot(prefix + "/registry", SnapshotRules{{}, {"lock.mdb"}}), before);
    }
}

// Below the file's size a process writes nothing, as a write through a
// system call there would fail; at the size, it writes into the space set
// aside and fails where the file would have to grow; above it, it grows as
// far as the limit allows. A process that lowers its limit once its key is
// open meets it at the first growth: below the file's size, the sets that
// fit into the space set aside before are made.
INSTANTIATE_TEST_SUITE_P(Limits, RegistryFileSizeLimit,
                         ::testing::Values(RegistryLimit{"BelowTheFileSize", -4096, false, false},
                                           RegistryLimit{"AtTheFileSize", 0, false, true},
                                           RegistryLimit{"HalfAStepAboveTheFileSize", 32768, false, true},
                                           RegistryLimit{"AStepAboveTheFileSize", 65536, false, true},
                                           RegistryLimit{"LoweredBelowTheFileSizeAfterTheOpen", -4096, true, true},
                                           RegistryLimit{"LoweredToTheFileSizeAfterTheOpen", 0, true, true},
                                           RegistryLimit{"LoweredToHalfAStepAboveAfterTheOpen", 32768, true, true}),
                         [](const ::testing::TestParamInfo<RegistryLimit> &info) {
                             return std::string(info.param.name);
                         });

// ---- Many processes with the store open ----

// More processes than LMDB's default reader table has slots (126): the
// store keeps no table of its readers, so none is turned away.
const int HOLDERS = 400;

// How the store's folder is before the holders open it.
struct LockFileCase {
    const char *name;
    bool old_lock_file;  // with an LMDB lock file of the default table, as mdb_stat or an older build makes one
};

void PrintTo(const LockFileCase &c, std::ostream *out)
{
    *out << c.name;
}

// Make LMDB's lock file beside the store in prefix, as a program that opens
// it with its lock file (mdb_stat) does.
void make_old_lock_file(const std::string &prefix)
{
    ProcessResult stat = run_process({MDB_STAT_PATH, "-e", prefix + "/registry"});
    ASSERT_NE(stat.out.find("Max readers: 126"), std::string::npos) << stat.out << stat.err;
}

// Whether something is at path.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ManyHolders : public ::testing::TestWithParam<LockFileCase> {};

TEST_P(ManyHolders, AllOpenTheKeyAtOnceAndIniregRunsBesideThem)
{
    // Three pipes to each holder.
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    rlim_t wanted = 3 * HOLDERS + 64;
    if (files.rlim_cur < wanted && files.rlim_max >= wanted) {
        files.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    if (files.rlim_cur < wanted)
        GTEST_SKIP() << "no room for " << wanted << " descriptors (hard limit " << files.rlim_max << ")";

    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_EQ(run_probe(prefix, {"open"}).exit_status, 0);
    std::string lock_file = prefix + "/registry/lock.mdb";
    if (GetParam().old_lock_file)
        make_old_lock_file(prefix);

    ChildOptions options;
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    std::vector<std::unique_ptr<Child>> holders;
    for (int i = 0; i < HOLDERS; ++i)
        holders.push_back(std::make_unique<Child>(std::vector<std::string>{probe_path, "--hold", "open"}, options));
    int opened = 0;
    std::string failed;
    for (auto &holder : holders) {
        const std::vector<std::string> &acks = holder->read_acks(2);
        if (acks == std::vector<std::string>{"k", "e"})
            ++opened;
        else if (failed.empty())
            failed = acks.empty() ? "nothing" : acks.front();
    }
    EXPECT_EQ(opened, HOLDERS) << "the first holder that could not open the key acknowledged " << failed;

    ProcessResult run = run_inireg(prefix);
    EXPECT_TRUE(is_two_result_lines(run.out)) << run.out.substr(0, 200);
    // The first writer removed the lock file that the store does not use.
    EXPECT_FALSE(exists(lock_file));

    for (auto &holder : holders)
        holder->release();
    for (auto &holder : holders) {
        ProcessResult ended = holder->wait();
        EXPECT_EQ(ended.exit_status, 0) << ended.err;
        EXPECT_EQ(ended.out, "");
    }
}

// What inireg-probe open 1 acknowledged, and printed, in prefix under options.
std::string opened_and_set(const std::string &prefix, ChildOptions options = {})
{
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    Child probe({probe_path, "open", "1"}, options);
    std::string acks;
    for (const std::string &ack : probe.read_acks(SIZE_MAX))
        acks += ack + "\n";
    ProcessResult ended = probe.wait();
    return acks + ended.out + ended.err + (ended.exit_status == 0 ? "" : "probe failed\n");
}

// Below what a whole reader table of LMDB's lock file takes (262,272 bytes).
const long long BELOW_THE_WHOLE_TABLE = 65536;

// An old lock file beside a store of the current format is opened as it is
// (no room is asked for beyond what it has) and then removed.
TEST(RegistryLockFile, AnOldOneIsRemovedUnderAFileSizeLimitBelowTheWholeTable)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_EQ(run_probe(prefix, {"open"}).exit_status, 0);
    make_old_lock_file(prefix);
    ChildOptions limited;
    limited.file_size = BELOW_THE_WHOLE_TABLE;
    EXPECT_EQ(opened_and_set(prefix, limited), "k\n");
    EXPECT_FALSE(exists(prefix + "/registry/lock.mdb"));
}

TEST_F(SmallDisk, AnOldLockFileIsRemovedOnAFullDisk)
{
    std::string prefix = mount_point_ + "/prefix";
    ASSERT_EQ(run_probe(prefix, {"open"}).exit_status, 0);
    make_old_lock_file(prefix);
    // Made without its disk space, it is opened only once it can have it.
    fill();
    EXPECT_EQ(opened_and_set(prefix), "K 112\n");
    EXPECT_TRUE(exists(prefix + "/registry/lock.mdb"));
    free_space();
    EXPECT_EQ(opened_and_set(prefix), "k\n");
    EXPECT_FALSE(exists(prefix + "/registry/lock.mdb"));
}

INSTANTIATE_TEST_SUITE_P(LockFiles, ManyHolders,
                         ::testing::Values(LockFileCase{"AsTheStoreKeepsIt", false},
                                           LockFileCase{"WithAnOldLockFile", true}),
                         [](const ::testing::TestParamInfo<LockFileCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
