// Writers killed among writers: eight processes write at once in a new
// prefix, four of them are killed at chosen moments, many inside a store's
// writers' lock. The others never stall and no write that returned success
// is lost. Registry writers set values of one key (killed inside LMDB's
// write transaction too), and the data file stays whole (its allocated
// blocks cover its size) however often it grows; profile writers add keys
// to one INI file and change each in place (killed inside an append or an
// overwrite too), and the file's lines stay whole. And the lock files
// written over with garbage at every offset, while a process has them
// mapped: no call waits for a holder that is not there, each returns its
// result or an error code, and nothing written before is lost. And a
// prefix restored from a copy taken while a lock was held: every later run
// completes.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "os/shared_lock.h"
#include "profile/lock_file.h"
#include "programs.h"
#include "registry_text.h"

namespace {

// A hammer run takes well under a second, even under the sanitizers; one
// still going after this long waits for a lock that nobody holds any more.
const int STALL_SECONDS = 20;

struct Campaign {
    const char *name;
    int rounds;
    long growth_step;  // bytes per growth of the registry's data file; 0: the usual steps
    bool profile;      // profile writers (inireg-probe scribble) instead of registry ones (hammer)
    long sets;         // writes of each writer
};

void PrintTo(const Campaign &campaign, std::ostream *out)
{
    *out << campaign.name;
}

// How a writer of a round ends.
enum class End {
    survives,       // makes all its writes
    killed_inside,  // SIGKILL at its Nth call of the OS layer (--fault kill:N):
                    // every set's commit is one, made inside the lock, and so
                    // is every profile write's append or overwrite
    killed_on_cue,  // SIGKILL after a chosen acknowledged write
};

End end_of(int writer)
{
    return writer % 2 ? End::survives : writer % 4 == 0 ? End::killed_inside : End::killed_on_cue;
}

// "held TAG PRESENT FIRST_MISSING" lines of inireg-probe held, by tag.
std::map<std::string, std::pair<long, long>> held_by_tag(const std::string &out)
{
    std::map<std::string, std::pair<long, long>> held;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        char tag[64];
        long present = 0, first_missing = 0;
        if (sscanf(line.c_str(), "held %63s %ld %ld", tag, &present, &first_missing) == 3)
            held[tag] = {present, first_missing};
    }
    return held;
}

// What is wrong with the lines of the file that scribble writes: each is
// "[scribble]" or "TAG N=TAG N old" or "TAG N=TAG N new", ends in CR LF,
// and the file holds no NUL byte. "" when nothing is.
std::string broken_lines(const std::string &bytes)
{
    if (bytes.find('\0') != std::string::npos)
        return "a NUL byte at " + std::to_string(bytes.find('\0'));
    size_t at = 0;
    for (long line = 1; at < bytes.size(); ++line) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos)
            return "line " + std::to_string(line) + " is cut short";
        std::string text = bytes.substr(at, end - at);
        size_t eq = text.find('=');
        bool entry = eq != std::string::npos && (text.substr(eq + 1) == text.substr(0, eq) + " old" ||
                                                 text.substr(eq + 1) == text.substr(0, eq) + " new");
        if (text != "[scribble]" && !entry)
            return "line " + std::to_string(line) + " is \"" + text.substr(0, 80) + "\"";
        at = end + 2;
    }
    return "";
}

class WritersKilledAmongWriters : public ::testing::TestWithParam<Campaign> {};

TEST_P(WritersKilledAmongWriters, NeverStallTheOthersLoseNothingAndLeaveTheFileWhole)
{
    const Campaign campaign = GetParam();
    const int writers = 8;
    const long sets = campaign.sets;
    std::mt19937 random(31u);
    TempDir dir;
    int kills = 0, stalled = 0;
    for (int round = 0; round < campaign.rounds && stalled == 0 && !::testing::Test::HasFailure(); ++round) {
        // A new prefix each round: the writers also race to make the store.
        std::string prefix = dir / ("round" + std::to_string(round));
        ChildOptions options;
        options.env = prefix_env(prefix);
        options.ack_pipe = true;
        std::vector<std::unique_ptr<Child>> children;
        std::vector<std::string> tags;
        for (int w = 0; w < writers; ++w) {
            tags.push_back("r" + std::to_string(round) + "w" + std::to_string(w));
            std::vector<std::string> argv = {probe_path};
            if (end_of(w) == End::killed_on_cue)
                argv.push_back("--hold");
            if (end_of(w) == End::killed_inside)
                argv.insert(argv.end(), {"--fault", "kill:" + std::to_string(1 + random() % sets)});
            if (campaign.growth_step > 0)
                argv.insert(argv.end(), {"--growth-step", std::to_string(campaign.growth_step), "--check-space"});
            argv.insert(argv.end(), {campaign.profile ? "scribble" : "hammer", tags.back(), std::to_string(sets)});
            children.push_back(std::make_unique<Child>(argv, options));
            ASSERT_TRUE(children.back()->started());
        }
        for (int w = 0; w < writers; ++w) {
            if (end_of(w) == End::killed_on_cue)
                children[w]->kill_on_cue(random() % sets, STALL_SECONDS, "round " + std::to_string(round) + " writer " +
                                                                               std::to_string(w));
        }
        std::vector<size_t> acked(writers, 0);
        for (int w = 0; w < writers; ++w) {
            Child &child = *children[static_cast<size_t>(w)];
            // After one stall the others of the round are not waited for as long.
            if (!child.wait_for(stalled ? 1 : STALL_SECONDS)) {
                ++stalled;
                ADD_FAILURE() << "round " << round << ": writer " << w << " still runs after " << STALL_SECONDS
                              << " s";
                child.kill_now();
            }
            ProcessResult result = child.wait();
            for (const std::string &line : child.drain_acks())
                acked[w] += line[0] == (campaign.profile ? 'w' : 's');
            if (end_of(w) == End::survives) {
                EXPECT_EQ(result.exit_status, 0) << "round " << round << " writer " << w;
                EXPECT_EQ(result.out, "") << "round " << round << " writer " << w;
            } else {
                EXPECT_EQ(result.signal, SIGKILL) << "round " << round << " writer " << w << ": " << result.out;
                kills += result.signal == SIGKILL;
            }
        }

        // Every acknowledged set is there; of a killed writer, at most the
        // set it was making when it died besides.
        std::vector<std::string> args = {campaign.profile ? "scribbled" : "held"};
        args.insert(args.end(), tags.begin(), tags.end());
        args.push_back(std::to_string(sets));
        ProcessResult counted = run_probe(prefix, args);
        std::map<std::string, std::pair<long, long>> held = held_by_tag(counted.out);
        for (int w = 0; w < writers; ++w) {
            auto found = held.find(tags[w]);
            ASSERT_NE(found, held.end()) << "round " << round << ": " << counted.out << counted.err;
            long present = found->second.first, first_missing = found->second.second;
            long acknowledged = static_cast<long>(acked[w]);
            EXPECT_GE(first_missing, acknowledged) << "round " << round << " writer " << w;
            EXPECT_EQ(present, first_missing) << "round " << round << " writer " << w << ": values after a gap";
            EXPECT_LE(present, acknowledged + 1) << "round " << round << " writer " << w;
            if (end_of(w) == End::survives) {
                EXPECT_EQ(present, sets) << "round " << round << " writer " << w;
            }
        }
        if (campaign.profile) {
            EXPECT_EQ(broken_lines(read_file(prefix + "/drive_c/windows/shared.ini")), "") << "round " << round;
            continue;
        }
        struct stat st;
        ASSERT_EQ(stat((prefix + "/registry/data.mdb").c_str(), &st), 0);
        EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, static_cast<long long>(st.st_size))
            << "round " << round << ": the data file has holes";
    }
    std::cout << campaign.name << ": " << kills << " writers killed among others, " << stalled << " stalled\n";
    RecordProperty("writers_stalled", stalled);
    EXPECT_EQ(stalled, 0);
    EXPECT_EQ(kills, campaign.rounds * writers / 2);
}

// The hang campaign: with LMDB's write mutex as the writers' queue, 22 of
// 100 such rounds left a survivor asleep on the free mutex for good. And
// the same with the data file growing by one page at a time, so that the
// kills also land inside growths. And profile writers, on the same kind of
// lock (each write of a file that another writer changed reads it again,
// so they make fewer writes).
INSTANTIATE_TEST_SUITE_P(Campaigns, WritersKilledAmongWriters,
                         ::testing::Values(Campaign{"UsualGrowth", 100, 0, false, 2000},
                                           Campaign{"OnePageGrowth", 20, 4096, false, 2000},
                                           Campaign{"ProfileWriters", 100, 0, true, 120}),
                         [](const ::testing::TestParamInfo<Campaign> &info) { return std::string(info.param.name); });

// How a lock file is written over.
struct Garbage {
    const char *name;
    // The bytes to write at offset into a file of size bytes, and where.
    void (*make)(size_t offset, size_t size, std::mt19937 &random, std::string &bytes, size_t &at);
    bool every_offset;  // once for every offset of the file; else once
};

const Garbage GARBAGE[] = {
    {"EightBytesOfOnesAtEveryOffset",
     [](size_t offset, size_t size, std::mt19937 &, std::string &bytes, size_t &at) {
         at = offset;
         bytes.assign(std::min<size_t>(8, size - offset), '\xff');
     },
     true},
    {"EightRandomBytesAtEveryOffset",
     [](size_t offset, size_t size, std::mt19937 &random, std::string &bytes, size_t &at) {
         at = offset;
         bytes.clear();
         for (size_t i = offset; i < size && i < offset + 8; ++i)
             bytes += static_cast<char>(random());
     },
     true},
    {"TheWholeFileRandom",
     [](size_t, size_t size, std::mt19937 &random, std::string &bytes, size_t &at) {
         at = 0;
         bytes.clear();
         for (size_t i = 0; i < size; ++i)
             bytes += static_cast<char>(random());
     },
     false},
    // What a build that kept a mutex there would read as held by a thread
    // that is gone (with waiters).
    {"AMutexWordNamingADeadThread",
     [](size_t, size_t, std::mt19937 &, std::string &bytes, size_t &at) {
         at = 64;
         const uint32_t word = 0x80067200u;
         bytes.assign(reinterpret_cast<const char *>(&word), sizeof word);
     },
     false},
};

struct LockFileCase {
    const char *name;
    bool registry;
};

struct GarbageCase {
    LockFileCase lock;
    Garbage garbage;
};

void PrintTo(const GarbageCase &c, std::ostream *out)
{
    *out << c.lock.name << c.garbage.name;
}

// Write bytes at at of the file at path, in place.
void write_in_place(const std::string &path, const std::string &bytes, size_t at)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class GarbageInALockFile : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageInALockFile, KeepsNoCallWaitingAndLosesNothing)
{
    const GarbageCase &c = GetParam();
    TempPrefix prefix;
    make_folders(prefix / "drive_c/windows");
    const char *const file = "c:\\windows\\garbage.ini";
    const std::string ini = prefix / "drive_c/windows/garbage.ini";
    HKEY key = nullptr;
    // The stores and their lock files are made, and mapped by this process.
    if (c.lock.registry) {
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Garbage", &key), ERROR_SUCCESS);
        ASSERT_EQ(set_text(key, "first", "before"), ERROR_SUCCESS);
    } else {
        ASSERT_TRUE(WritePrivateProfileStringA("s", "first", "before", file));
    }
    const std::string lock =
        c.lock.registry ? prefix / "registry/writers.lock"
                        : prefix / ("ini-locks/" + compat::profile::lock_file_name("windows/garbage.ini"));
    const std::string whole = read_file(lock);
    ASSERT_FALSE(whole.empty()) << lock;

    std::mt19937 random(7u);
    std::vector<std::string> written;  // the names whose write returned success
    size_t rounds = c.garbage.every_offset ? whole.size() : 1;
    for (size_t offset = 0; offset < rounds && !::testing::Test::HasFailure(); ++offset) {
        SCOPED_TRACE("garbage at " + std::to_string(offset));
        std::string bytes;
        size_t at = 0;
        c.garbage.make(offset, whole.size(), random, bytes, at);
        write_in_place(lock, bytes, at);
        // Each call returns (a wait without end is the test's timeout), with
        // success or an error code it documents.
        std::string name = "n" + std::to_string(offset);
        if (c.lock.registry) {
            LONG set = set_text(key, name.c_str(), "text " + name);
            EXPECT_TRUE(set == ERROR_SUCCESS || set == ERROR_REGISTRY_CORRUPT) << "returned " << set;
            if (set == ERROR_SUCCESS)
                written.push_back(name);
        } else if (WritePrivateProfileStringA("s", name.c_str(), ("text " + name).c_str(), file)) {
            written.push_back(name);
        }
        // The file as it was, for the next offset (a damaged profile lock
        // file may have been replaced meanwhile: the new one stays).
        if (read_file(lock).size() == whole.size())
            write_in_place(lock, whole.substr(at, bytes.size()), at);
        // A store closed for this process after damage opens again.
        if (c.lock.registry && key && query_text(key, "first").empty()) {
            RegCloseKey(key);
            key = nullptr;
            ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Garbage", &key), ERROR_SUCCESS);
        }
    }
    // Nothing written is lost, for this process and for a fresh one.
    ProcessResult fresh;
    if (c.lock.registry) {
        RegCloseKey(key);
        std::string tree = registry_tree(prefix.path());
        EXPECT_NE(tree.find("\"first\""), std::string::npos) << tree;
        for (const std::string &name : written)
            EXPECT_NE(tree.find("\"" + name + "\""), std::string::npos) << name << " is lost";
    } else {
        char got[64];
        GetPrivateProfileStringA("s", "first", "", got, sizeof got, file);
        EXPECT_STREQ(got, "before");
        std::string bytes = read_file(ini);
        EXPECT_NE(bytes.find("first=before\r\n"), std::string::npos);
        for (const std::string &name : written) {
            GetPrivateProfileStringA("s", name.c_str(), "", got, sizeof got, file);
            EXPECT_EQ(std::string(got), "text " + name);
            EXPECT_NE(bytes.find(name + "=text " + name + "\r\n"), std::string::npos) << name << " is lost";
        }
    }
    std::cout << c.lock.name << ", " << c.garbage.name << ": " << written.size() << " of " << rounds
              << " writes returned success\n";
}

std::vector<GarbageCase> garbage_cases()
{
    std::vector<GarbageCase> cases;
    for (const LockFileCase &lock : {LockFileCase{"ProfileLockFile", false}, LockFileCase{"WritersLock", true}}) {
        for (const Garbage &garbage : GARBAGE)
            cases.push_back({lock, garbage});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, GarbageInALockFile, ::testing::ValuesIn(garbage_cases()),
                         [](const ::testing::TestParamInfo<GarbageCase> &info) {
                             return std::string(info.param.lock.name) + info.param.garbage.name;
                         });

// A backup of the prefix (cp -a, as tar or rsync would take it) made while
// a process held one of its locks, put back later in the prefix's place:
// the copy of the lock file says nothing of a holder, and every later call
// completes with the right result. The lock is held by this process, which
// lives on while the copy is used.
struct HeldLock {
    const char *name;
    bool registry;
};

void PrintTo(const HeldLock &held, std::ostream *out)
{
    *out << held.name;
}

class RestoredBackup : public ::testing::TestWithParam<HeldLock> {};

TEST_P(RestoredBackup, TakenWhileALockWasHeldLetsEveryLaterRunComplete)
{
    TempDir dir;
    const std::string prefix = dir / "prefix", backup = dir / "backup";
    ProcessResult made = run_inireg(prefix);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    std::string lock_path =
        GetParam().registry ? prefix + "/registry/writers.lock"
                            : prefix + "/ini-locks/" + compat::profile::lock_file_name("windows/test.ini");
    size_t state = GetParam().registry ? compat::os::SHARED_LOCK_STATE_SIZE : compat::profile::LOCK_STATE_SIZE;
    std::unique_ptr<compat::os::SharedLock> lock;
    ASSERT_EQ(compat::os::SharedLock::open(lock_path, 0u, 0600, state, lock), 0);
    ASSERT_EQ(lock->lock(), 0);
    ProcessResult copied = run_process({"/bin/cp", "-a", prefix, backup});
    ASSERT_EQ(copied.exit_status, 0) << copied.err;
    lock->unlock();
    lock.reset();
    ASSERT_EQ(run_process({"/bin/rm", "-rf", prefix}).exit_status, 0);
    ASSERT_EQ(run_process({"/bin/mv", backup, prefix}).exit_status, 0);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + " on the restored prefix");
        ChildOptions options;
        options.env = prefix_env(prefix);
        ProcessResult result = Child({inireg_path}, options).wait_or_kill(STALL_SECONDS, "inireg");
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_TRUE(is_two_result_lines(result.out)) << result.out;
        Child query({inireg_reg_path, "query", "HKLM\\Software\\Quendaris\\Klavorn", "/v", "Named Value 7"}, options);
        ProcessResult queried = query.wait_or_kill(STALL_SECONDS, "inireg-reg");
        EXPECT_EQ(queried.exit_status, 0) << queried.err;
        EXPECT_NE(queried.out.find("Value number 7"), std::string::npos) << queried.out;
    }
    EXPECT_EQ(full_data_problems(view_stores(prefix)), "");
}

INSTANTIATE_TEST_SUITE_P(Locks, RestoredBackup,
                         ::testing::Values(HeldLock{"TheWritersLock", true}, HeldLock{"TheProfileFilesLock", false}),
                         [](const ::testing::TestParamInfo<HeldLock> &info) { return std::string(info.param.name); });

}  // namespace
