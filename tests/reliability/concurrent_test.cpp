// Several processes writing the same stores at once: eight whole inireg runs
// on one prefix, and writers of their own entries into one INI file and one
// registry key; afterwards nothing is lost and nothing is doubled. And the
// writers of one profile file through different names: one lock for all,
// and a write through one name coming in between the look and the lock of
// a write through another is kept. And a reader that may not write the
// registry's files, racing eight writers, reads only what commits wrote.
#include <windows.h>

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "profile/profile_cache.h"
#include "profile/profile_write.h"
#include "programs.h"
#include "registry/store.h"


namespace {

// A run still going after this long has stalled (a whole inireg run takes
// well under a second, even under the sanitizers).
const int STALL_SECONDS = 60;

// Named Value lines in a REGEDIT4 export, each name counted once per line.
std::map<std::string, int> exported_names(const std::string &exported)
{
    std::map<std::string, int> names;
    std::istringstream lines(exported);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 13, "\"Named Value ") == 0)
            ++names[line.substr(0, line.find('"', 1) + 1)];
    }
    return names;
}

// Start every argv at once in prefix, then wait for all of them.
std::vector<ProcessResult> run_together(const std::string &prefix, const std::vector<std::vector<std::string>> &argvs)
{
    std::vector<std::unique_ptr<Child>> children;
    ChildOptions options;
    options.env = prefix_env(prefix);
    for (const auto &argv : argvs)
        children.push_back(std::make_unique<Child>(argv, options));
    std::vector<ProcessResult> results;
    for (auto &child : children)
        results.push_back(child->wait_or_kill(STALL_SECONDS, argvs[results.size()][0]));
    return results;
}

TEST(Concurrent, EightIniregRunsAtOnceEachCompleteAndLeaveEveryEntryOnce)
{
    const int rounds = 10, runs = 8;
    TempDir dir;
    std::string prefix;
    int rounds_held = 0;
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        // Even rounds start from a missing prefix, odd ones rerun on the last.
        if (round % 2 == 0)
            prefix = dir / ("prefix" + std::to_string(round));
        std::vector<ProcessResult> results =
            run_together(prefix, std::vector<std::vector<std::string>>(runs, {inireg_path}));
        for (int i = 0; i < runs; ++i) {
            EXPECT_EQ(results[i].exit_status, 0) << "round " << round << " run " << i;
            EXPECT_TRUE(is_two_result_lines(results[i].out))
                << "round " << round << " run " << i << ":\n" << results[i].out.substr(0, 2000);
            EXPECT_EQ(results[i].err, "") << "round " << round << " run " << i;
        }
        EXPECT_EQ(first_difference(read_file(prefix + "/drive_c/windows/test.ini"), expected_ini(ITEMS)), "")
            << "round " << round;
        EXPECT_EQ(full_data_problems(view_stores(prefix)), "") << "round " << round;

        ChildOptions options;
        options.env = prefix_env(prefix);
        ProcessResult exported = run_child({inireg_reg_path, "export", "HKLM\\Software\\Quendaris\\Klavorn"}, options);
        EXPECT_EQ(exported.exit_status, 0) << exported.err;
        std::map<std::string, int> names = exported_names(exported.out);
        EXPECT_EQ(names.size(), static_cast<size_t>(ITEMS)) << "round " << round;
        for (const auto &name : names)
            EXPECT_EQ(name.second, 1) << name.first << " in round " << round;
        if (!::testing::Test::HasFailure())
            ++rounds_held;
    }
    std::cout << "concurrent inireg rounds held: " << rounds_held << " of " << rounds << " (" << runs
              << " runs each)\n";
    RecordProperty("concurrent_rounds_held", rounds_held);
}

// Events that a probe run acknowledges: 1,250 writes and reads, the key's
// creation, 1,250 sets and queries, the close.
const unsigned long PROBE_RUN_EVENTS = 4 * ITEMS + 2;

// A child that will be killed on cue: it acknowledges its calls and holds
// at the end of its work, so the kill always finds it running.
std::unique_ptr<Child> start_held(const std::string &prefix, std::vector<std::string> args)
{
    ChildOptions options;
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    args.insert(args.begin(), {probe_path, "--hold"});
    return std::make_unique<Child>(args, options);
}

TEST(Concurrent, RunsKilledAmongOthersLeaveTheSurvivorsCompleteAndEveryEntryOnce)
{
    // Four probe runs, each making inireg's calls, are killed among four
    // inireg runs at once, each just after a call chosen at random (fixed
    // seed), so many of them inside a call that holds a store's lock; the
    // inireg runs must still finish as usual and leave both stores whole.
    const int rounds = 5, runs = 8;
    std::mt19937 random(7u);
    TempDir dir;
    int kills = 0;
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        std::string prefix = dir / ("prefix" + std::to_string(round));
        ChildOptions options;
        options.env = prefix_env(prefix);
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < runs; ++i) {
            if (i % 2 == 0)
                children.push_back(start_held(prefix, {"run"}));
            else
                children.push_back(std::make_unique<Child>(std::vector<std::string>{inireg_path}, options));
        }
        for (int i = 0; i < runs; i += 2) {
            std::string which = "round " + std::to_string(round) + " run " + std::to_string(i);
            kills += children[static_cast<size_t>(i)]->kill_on_cue(random() % PROBE_RUN_EVENTS, STALL_SECONDS, which);
        }
        for (int i = 0; i < runs; ++i) {
            Child &child = *children[static_cast<size_t>(i)];
            ProcessResult result =
                child.wait_or_kill(STALL_SECONDS, "round " + std::to_string(round) + " run " + std::to_string(i));
            if (i % 2 == 0) {
                EXPECT_EQ(result.signal, SIGKILL) << "round " << round << " run " << i;
                continue;
            }
            EXPECT_EQ(result.exit_status, 0) << "round " << round << " run " << i;
            EXPECT_TRUE(is_two_result_lines(result.out)) << "round " << round << " run " << i << ":\n"
                                                         << result.out.substr(0, 2000);
        }
        EXPECT_EQ(first_difference(read_file(prefix + "/drive_c/windows/test.ini"), expected_ini(ITEMS)), "")
            << "round " << round;
        EXPECT_EQ(full_data_problems(view_stores(prefix)), "") << "round " << round;
    }
    std::cout << "runs killed among concurrent runs: " << kills << "\n";
    EXPECT_EQ(kills, rounds * runs / 2);
}

TEST(Concurrent, RegistryWritersKilledMidTransactionNeverStallTheOthers)
{
    // Eight processes set values of one key as fast as they can; half of
    // them are killed, each just after a set chosen at random (fixed seed),
    // many of them inside the next set's write transaction. The others must
    // each finish.
    const int rounds = 10, writers = 8;
    const unsigned long sets = 3000;
    std::mt19937 random(11u);
    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_TRUE(is_two_result_lines(run_inireg(prefix).out));
    // A hammer run takes a second or two; one still going after this long
    // waits for a lock that nobody holds any more.
    const int stall_seconds = 20;
    int kills = 0, stalled = 0;
    for (int round = 0; round < rounds && stalled == 0; ++round) {
        ChildOptions options;
        options.env = prefix_env(prefix);
        std::vector<std::unique_ptr<Child>> children;
        for (int w = 0; w < writers; ++w) {
            std::string tag = "r" + std::to_string(round) + "w" + std::to_string(w);
            std::vector<std::string> args = {"hammer", tag, std::to_string(sets)};
            if (w % 2 == 0)
                children.push_back(start_held(prefix, args));
            else
                children.push_back(std::make_unique<Child>(
                    std::vector<std::string>{probe_path, "hammer", tag, std::to_string(sets)}, options));
        }
        for (int w = 0; w < writers; w += 2) {
            std::string which = "round " + std::to_string(round) + " writer " + std::to_string(w);
            kills += children[static_cast<size_t>(w)]->kill_on_cue(random() % sets, STALL_SECONDS, which);
        }
        for (int w = 0; w < writers; ++w) {
            Child &child = *children[static_cast<size_t>(w)];
            // After one stall the others of the round are not waited for as long.
            if (!child.wait_for(stalled ? 1 : stall_seconds)) {
                ++stalled;
                ADD_FAILURE() << "round " << round << ": writer " << w << " still runs after " << stall_seconds
                              << " s";
                child.kill_now();
            }
            ProcessResult result = child.wait();
            if (w % 2 == 0) {
                EXPECT_EQ(result.signal, SIGKILL) << "round " << round << " writer " << w;
            } else {
                EXPECT_EQ(result.exit_status, 0);
                EXPECT_EQ(result.out, "") << "round " << round << " writer " << w;
            }
        }
    }
    std::cout << "registry writers killed: " << kills << ", writers stalled: " << stalled << "\n";
    EXPECT_EQ(kills, rounds * writers / 2);
}

TEST(Concurrent, WritersOfTheirOwnEntriesIntoOneFileAndOneKeyLoseNone)
{
    const int writers = 6;
    const long count = 300;
    TempDir dir;
    std::string prefix = dir / "prefix";
    long lost_total = 0;
    // The second round writes into the file and key that the first one left.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<std::string>> argvs;
        std::vector<std::string> counted = {probe_path, "count"};
        for (int w = 0; w < writers; ++w) {
            std::string tag = "r" + std::to_string(round) + "w" + std::to_string(w);
            argvs.push_back({probe_path, "own", tag, std::to_string(count)});
            counted.push_back(tag);
        }
        counted.push_back(std::to_string(count));
        std::vector<ProcessResult> results = run_together(prefix, argvs);
        for (int w = 0; w < writers; ++w) {
            EXPECT_EQ(results[w].exit_status, 0);
            EXPECT_EQ(results[w].out, "") << "writer " << w << " of round " << round;
            EXPECT_EQ(results[w].err, "");
        }

        ChildOptions options;
        options.env = prefix_env(prefix);
        ProcessResult held = run_child(counted, options);
        std::string expected = "held " + std::to_string(writers * count) + " " + std::to_string(writers * count) + "\n";
        EXPECT_EQ(held.out.substr(held.out.size() > 4000 ? held.out.size() - 4000 : 0), expected)
            << "round " << round;
        long ini = 0, reg = 0;
        size_t at = held.out.rfind("held ");
        if (at != std::string::npos && sscanf(held.out.c_str() + at, "held %ld %ld", &ini, &reg) == 2)
            lost_total += 2 * writers * count - ini - reg;
        else
            ADD_FAILURE() << "no count from the probe: " << held.err;
    }

    // Both sections once each, the [a] and [b] entries in them.
    std::string bytes = read_file(prefix + "/drive_c/windows/shared.ini");
    EXPECT_NE(bytes.find("[a]"), std::string::npos);
    EXPECT_EQ(bytes.find("[a]"), bytes.rfind("[a]"));
    EXPECT_EQ(bytes.find("[b]"), bytes.rfind("[b]"));
    std::cout << "entries lost by concurrent writers: " << lost_total << "\n";
    RecordProperty("concurrent_entries_lost", static_cast<int>(lost_total));
}

TEST(Concurrent, AWriteIsSeenByTheNextCallOfAProcessThatHadReadBefore)
{
    // The watcher has read both entries (so that whatever it keeps of the
    // stores is warm), then reads them once more after the poke returned.
    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_TRUE(is_two_result_lines(run_inireg(prefix).out));
    std::string go = dir / "go";
    ChildOptions options;
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    Child watcher({probe_path, "watch", go}, options);
    ASSERT_TRUE(watcher.started());
    ASSERT_EQ(watcher.read_acks(1), std::vector<std::string>{"a"});

    ProcessResult poked = run_probe(prefix, {"poke"});
    EXPECT_EQ(poked.out, "");
    write_file(go, "");
    ProcessResult watched = watcher.wait();
    EXPECT_EQ(watched.exit_status, 0);
    EXPECT_EQ(watcher.drain_acks(), (std::vector<std::string>{"a", "i 1", "v 1"}));
}

// Two names that reach one profile file: what makes the second name (in
// drive_c, the file test.ini of windows/ there when file is set).
struct TwoNames {
    const char *what;
    const char *first, *second;
    bool file;
    void (*make)(const std::string &drive_c);
};

const TwoNames TWO_NAMES[] = {
    {"a symbolic link", "c:\\windows\\test.ini", "c:\\windows\\alias.ini", true,
     [](const std::string &drive_c) { ASSERT_EQ(symlink("test.ini", (drive_c + "/windows/alias.ini").c_str()), 0); }},
    {"a hard link", "c:\\windows\\test.ini", "c:\\windows\\alias.ini", true,
     [](const std::string &drive_c) {
         ASSERT_EQ(link((drive_c + "/windows/test.ini").c_str(), (drive_c + "/windows/alias.ini").c_str()), 0);
     }},
    {"a linked folder", "c:\\windows\\test.ini", "c:\\linked\\test.ini", true,
     [](const std::string &drive_c) { ASSERT_EQ(symlink("windows", (drive_c + "/linked").c_str()), 0); }},
    {"another spelling", "c:\\windows\\test.ini", "C:\\WINDOWS\\Test.INI", true, [](const std::string &) {}},
    {"a new file under two spellings", "c:\\windows\\NEW.INI", "c:\\windows\\new.ini", false,
     [](const std::string &) {}},
};

const char TWO_SECTIONS[] = "[a]\r\nx=1\r\n[b]\r\ny=2\r\n";

// A prefix holding the two names of c (its file holding TWO_SECTIONS).
class TwoNamesPrefix : public TempPrefix {
public:
    explicit TwoNamesPrefix(const TwoNames &c)
    {
        make_folders(drive_c() + "/windows");
        if (c.file)
            write_file(drive_c() + "/windows/test.ini", TWO_SECTIONS);
        c.make(drive_c());
    }
    std::string drive_c() const { return *this / "drive_c"; }
};

// The lock file that the last call through name took, or would take.
std::string lock_of(const char *name)
{
    compat::profile::ProfileFile *file = compat::profile::profile_file(name);
    return file ? file->lock.path() : "(no file)";
}

TEST(Concurrent, EveryNameOfOneProfileFileTakesItsOneLock)
{
    // Writers of one file through different names are kept apart, and
    // find each other's half-made writes, only through one lock file.
    for (const TwoNames &c : TWO_NAMES) {
        SCOPED_TRACE(c.what);
        TwoNamesPrefix prefix(c);
        char text[16];
        GetPrivateProfileStringA("a", "x", "", text, sizeof text, c.first);
        GetPrivateProfileStringA("a", "x", "", text, sizeof text, c.second);
        EXPECT_EQ(lock_of(c.first), lock_of(c.second)) << "reads";
        ASSERT_TRUE(WritePrivateProfileStringA("a", "k", "1", c.second));
        ASSERT_TRUE(WritePrivateProfileStringA("a", "k", "2", c.first));
        EXPECT_EQ(lock_of(c.first), lock_of(c.second)) << "writes";
        EXPECT_EQ(folder_names(prefix / "ini-locks").size(), 1u) << folder_entries(prefix / "ini-locks");
    }
}

// The file that cut_the_file cuts.
std::string cut_path;

// The write that before_write_lock makes: [b] w=4 through this name.
const char *write_in_between = nullptr;

void write_through_the_other_name()
{
    compat::profile::before_write_lock = nullptr;
    EXPECT_TRUE(WritePrivateProfileStringA("b", "w", "4", write_in_between));
}

TEST(Concurrent, AWriteThroughAnotherNameBetweenTheLookAndTheLockIsKept)
{
    // The first name's copy is current when its write looks; then, before
    // it takes the lock, a write through the second name adds a key at the
    // end. The first write (a new key in the first section: the whole file
    // written again) must work on the file as that left it, and the names
    // must still reach one file.
    for (const TwoNames &c : TWO_NAMES) {
        SCOPED_TRACE(c.what);
        TwoNamesPrefix prefix(c);
        // A write of the text held: the copy is current, the file open for
        // writing. (Without a file, a read: a copy of no file.)
        char text[16];
        if (c.file)
            ASSERT_TRUE(WritePrivateProfileStringA("a", "x", "1", c.first));
        else
            GetPrivateProfileStringA("a", "x", "", text, sizeof text, c.first);
        write_in_between = c.second;
        compat::profile::before_write_lock = write_through_the_other_name;
        EXPECT_TRUE(WritePrivateProfileStringA("a", "z", "3", c.first));
        EXPECT_EQ(compat::profile::before_write_lock, nullptr) << "no write came in between";
        compat::profile::before_write_lock = nullptr;

        std::string windows = prefix.drive_c() + "/windows";
        if (c.file) {
            EXPECT_EQ(read_file(windows + "/test.ini"), "[a]\r\nx=1\r\nz=3\r\n[b]\r\ny=2\r\nw=4\r\n");
        } else {
            EXPECT_EQ(folder_names(windows), std::vector<std::string>{"new.ini"});
            EXPECT_EQ(read_file(windows + "/new.ini"), "[b]\r\nw=4\r\n[a]\r\nz=3\r\n");
        }
        // Each name reads both.
        for (const char *name : {c.first, c.second}) {
            GetPrivateProfileStringA("a", "z", "", text, sizeof text, name);
            EXPECT_STREQ(text, "3") << name;
            GetPrivateProfileStringA("b", "w", "", text, sizeof text, name);
            EXPECT_STREQ(text, "4") << name;
        }
        struct stat one, other;
        ASSERT_EQ(stat((windows + "/test.ini").c_str(), &one) == 0, c.file);
        if (c.file && stat((windows + "/alias.ini").c_str(), &other) == 0) {
            EXPECT_EQ(one.st_ino, other.st_ino) << "the names part";
        }
    }
}

// What another program does between a writer's look and its lock: cuts
// the file to 200 bytes, in the middle of a line.
void cut_the_file()
{
    compat::profile::before_write_lock = nullptr;
    EXPECT_EQ(truncate(cut_path.c_str(), 200), 0);
}

TEST(Concurrent, AnAppendAfterAnotherProgramCutTheFileLandsAtItsNewEnd)
{
    // The writer's copy is current when it looks, and says the file ends
    // after its last entry; the file is then cut. The new key's line must
    // go at the end the file has now, leaving no hole of NUL bytes where
    // the cut-off bytes were.
    TempPrefix prefix;
    std::string windows = prefix / "drive_c/windows";
    make_folders(windows);
    std::string bytes = "[a]\r\n";
    for (int n = 0; n < 40; ++n)
        bytes += "k" + std::to_string(n) + "=Value number " + std::to_string(n) + "\r\n";
    write_file(windows + "/test.ini", bytes);
    ASSERT_TRUE(WritePrivateProfileStringA("a", "k1", "Value number 1", "c:\\windows\\test.ini"));

    cut_path = windows + "/test.ini";
    compat::profile::before_write_lock = cut_the_file;
    EXPECT_TRUE(WritePrivateProfileStringA("a", "z", "3", "c:\\windows\\test.ini"));
    EXPECT_EQ(compat::profile::before_write_lock, nullptr) << "the file was not cut in between";
    compat::profile::before_write_lock = nullptr;

    std::string now = read_file(windows + "/test.ini");
    EXPECT_EQ(now.find('\0'), std::string::npos) << "a hole of NUL bytes at " << now.find('\0');
    EXPECT_EQ(now, bytes.substr(0, 200) + "z=3\r\n");
}

// A reader killed at any moment of its reads, inside one or between two,
// leaves nothing held: a writer that goes on making its 20,000 sets reuses
// the pages its commits free, and the data file stays near the size its
// values need. (A snapshot that a killed reader kept pinned would make
// every commit take new pages, three or so a set: some 240 MB.) The reader
// is killed at each of eight guarded LMDB calls in a row, long after its
// open: whatever the calls of one query are, some of the eight fall inside
// its read transaction.
TEST(Concurrent, AReaderKilledAtAnyMomentLetsTheStoreGrowNoMoreThanItsValuesNeed)
{
    const long sets = 20000;
    const long long bound = 16 << 20;
    for (int call = 2000; call < 2008 && !::testing::Test::HasFailure(); ++call) {
        SCOPED_TRACE("the reader killed at its guarded LMDB call " + std::to_string(call));
        TempDir dir;
        const std::string prefix = dir / "prefix";
        const std::string go = dir / "go";
        ASSERT_EQ(run_probe(prefix, {"hammer", "setup", "1"}).out, "");
        ChildOptions options;
        options.env = prefix_env(prefix);
        options.ack_pipe = true;
        Child writer({probe_path, "--start-file", go, "hammer", "w", std::to_string(sets)}, options);
        ASSERT_EQ(writer.read_acks(1, STALL_SECONDS), std::vector<std::string>{"k"});
        Child reader({probe_path, "--fault", "killmap:" + std::to_string(call), "queries", "w", "125000"},
                     options);
        ProcessResult killed = reader.wait_or_kill(STALL_SECONDS, "the reader");
        EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
        EXPECT_EQ(killed.out, "");
        write_file(go, "");
        ProcessResult written = writer.wait_or_kill(STALL_SECONDS, "the writer");
        EXPECT_EQ(written.exit_status, 0) << written.err;
        EXPECT_EQ(written.out, "");
        struct stat st;
        ASSERT_EQ(stat((prefix + "/registry/data.mdb").c_str(), &st), 0);
        EXPECT_LE(static_cast<long long>(st.st_size), bound);
    }
}

// No writer knows of a reader's snapshot: the writers could reuse its pages
// while it reads them, were it not kept apart from them for the length of
// each read, by the writers' lock taken shared; a reader that may not write
// the lock file takes it through a descriptor opened for reading only. Eight writers make 10,000
// commits while the reader reads their values over and over, in a process
// of its own; every read must find a value missing (not yet set) or holding
// exactly what its writer set, and a value once found stays.
TEST(Concurrent, AReaderThatMayNotWriteRacingEightWritersReadsOnlyWhatCommitsWrote)
{
    const int writers = 8;
    const long count = 1250;
    // Bounded, so that the writers end however the reader's reads and their
    // commits interleave.
    const long most_reads = 400000;
    TempDir dir;
    const std::string prefix = dir / "prefix";
    const std::string registry = prefix + "/registry";
    const std::string go = dir / "go";
    // The store is made first; as root, everything is then given to the
    // unprivileged user, who runs every process, so that one of its own
    // may be kept from writing.
    ASSERT_EQ(run_probe(prefix, {"hammer", "setup", "1"}).out, "");
    User user;
    bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_TRUE(unprivileged_user(user)) << "no unprivileged user (nobody) on this system";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        static User owner;
        owner = user;
        nftw(prefix.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
            if (lchown(p, owner.uid, owner.gid) != 0)
                ADD_FAILURE() << "chown " << p << ": " << strerror(errno);
            return 0;
        }, 16, FTW_PHYS);
    }
    ChildOptions options;
    options.env = prefix_env(prefix);
    options.ack_pipe = true;
    options.unprivileged = as_root;
    std::vector<std::unique_ptr<Child>> hammers;
    for (int w = 0; w < writers; ++w) {
        hammers.push_back(std::make_unique<Child>(
            std::vector<std::string>{probe_path, "--start-file", go, "hammer", "w" + std::to_string(w),
                                     std::to_string(count)},
            options));
        ASSERT_EQ(hammers.back()->read_acks(1, STALL_SECONDS).size(), 1u) << "writer " << w << " did not start";
    }
    // Every writer has the writers' lock file open: from now on no process
    // may open it for writing, and a reader opened now opens it for reading.
    ASSERT_EQ(chmod((registry + "/writers.lock").c_str(), 0444), 0);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(report[0]);
        std::string problem;
        long reads = 0;
        if (as_root && (setgid(user.gid) != 0 || setuid(user.uid) != 0)) {
            problem = "cannot become the unprivileged user";
        } else {
            using namespace compat::registry;
            std::unique_ptr<Store> store;
            KeyId key = 0;
            LONG opened = Store::open(registry, Access::read_only, DEFAULT_MAP_SIZE, store);
            if (opened == ERROR_SUCCESS)
                opened = store->find_key(ROOT_LOCAL_MACHINE, "Software\\Quendaris\\Shared", key);
            if (opened != ERROR_SUCCESS)
                problem = "open: " + std::to_string(opened);
            std::vector<long> seen(writers, -1);  // the last value of each writer found
            for (long r = 0; problem.empty() && r < most_reads; ++r) {
                int w = static_cast<int>(r % writers);
                // Now the next value, now the last one found.
                long item = (r / writers) % 2 == 0 ? seen[w] + 1 : seen[w];
                if (item < 0 || item >= count)
                    continue;
                std::string name = "w" + std::to_string(w) + " " + std::to_string(item);
                char data[64];
                ValueRead io;
                io.buffer = reinterpret_cast<unsigned char *>(data);
                io.capacity = sizeof data;
                LONG got = store->read_value(key, name.c_str(), io);
                ++reads;
                bool right = io.copied && io.size == name.size() && memcmp(data, name.data(), name.size()) == 0;
                if (got == ERROR_SUCCESS && right)
                    seen[w] = std::max(seen[w], item);
                else if (got != ERROR_FILE_NOT_FOUND || item <= seen[w])
                    problem = name + ": " + std::to_string(got) +
                              (got == ERROR_SUCCESS ? ", " + std::to_string(io.size) + " bytes of another text" : "");
            }
        }
        std::string line = problem.empty() ? "reads " + std::to_string(reads) : problem;
        ssize_t written = write(report[1], line.data(), line.size());
        _exit(written == static_cast<ssize_t>(line.size()) && problem.empty() ? 0 : 1);
    }
    close(report[1]);
    write_file(go, "");
    for (int w = 0; w < writers; ++w) {
        ProcessResult run = hammers[w]->wait_or_kill(STALL_SECONDS, "writer " + std::to_string(w));
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "") << "writer " << w;
    }
    std::string line;
    char buffer[256];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        ASSERT_GT(got, 0);
        line.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader: " << line;
    std::cout << "the reader that may not write: " << line << "\n";
}

// Four threads of one process setting values at once, each through a
// handle of its own, while another process reads them: every set succeeds,
// and every value is there afterwards.
TEST(Concurrent, FourThreadsOfOneProcessSettingValuesAtOnceLoseNone)
{
    const long sets = 1000;  // of each thread
    TempDir dir;
    const std::string prefix = dir / "prefix";
    ChildOptions options;
    options.env = prefix_env(prefix);
    ASSERT_EQ(run_probe(prefix, {"hammer", "setup", "1"}).out, "");
    Child writer({probe_path, "threads", "t", std::to_string(sets)}, options);
    Child reader({probe_path, "held", "t 0", std::to_string(sets)}, options);
    for (Child *child : {&writer, &reader}) {
        ProcessResult result = child->wait_or_kill(STALL_SECONDS, child == &writer ? "the writer" : "the reader");
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        if (child == &writer) {
            EXPECT_EQ(result.out, "");
        }
    }
    ProcessResult held = run_probe(prefix, {"held", "t 0", "t 1", "t 2", "t 3", std::to_string(sets)});
    std::string all;
    for (int t = 0; t < 4; ++t)
        all += "held t " + std::to_string(t) + " " + std::to_string(sets) + " " + std::to_string(sets) + "\n";
    std::string counts;
    std::istringstream lines(held.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 5, "held ") == 0)
            counts += line + "\n";
    }
    EXPECT_EQ(counts, all) << held.out;
}

}  // namespace
