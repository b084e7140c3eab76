// Processes killed with SIGKILL at random moments (fixed seed) in fresh and
// existing prefixes, and at each call of the stand-in's OS layer in turn
// (a write torn in half, then SIGKILL): every entry whose call had returned
// success is there afterwards, what a fresh process reads is whole and so
// is every line of the INI file once it has read it, both stores open, and
// the next full run of inireg completes.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "programs.h"


namespace {

// Events in a full probe run: 1,250 writes and reads, the key's creation,
// 1,250 sets and queries, the close.
const size_t PROBE_EVENTS = 4 * ITEMS + 2;

const long STALE_ITEMS = 250;

// How a round's prefix starts: missing (set up by the first call), holding
// the first STALE_ITEMS entries with other texts ("Old value N"), so that
// the run replaces each by rewriting the file, holding a finished run, or
// holding the first STALE_ITEMS entries with texts of the same length
// ("Eulav rebmun N"), so that the run overwrites each in place, or holding
// a UTF-16 file of the header alone, which the run writes in UTF-16.
enum class Start { fresh, stale, complete, same_length, utf16 };

const char *start_name(Start start)
{
    const char *const names[] = {"fresh", "stale", "complete", "same-length", "UTF-16"};
    return names[static_cast<int>(start)];
}

// The text item holds before the run in a prefix that starts as start; ""
// when it holds none.
std::string old_text(Start start, long item)
{
    if (item >= STALE_ITEMS)
        return "";
    if (start == Start::stale)
        return "Old value " + std::to_string(item);
    if (start == Start::same_length)
        return "Eulav rebmun " + std::to_string(item);
    return "";
}

// Wait micros microseconds.
void pause_micros(long micros)
{
    struct timespec wait = {micros / 1000000, (micros % 1000000) * 1000};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

// Problems, one per line, in the bytes of test.ini after a kill: the file is
// missing, empty, or [test] followed by Key0..KeyN-1 in order, each holding
// its new text or the one it held before the run (old_text), CRLF line ends.
std::string ini_shape_problems(const std::string &file, Start start)
{
    // A UTF-16 file's text, each unit one byte.
    std::string bytes = file;
    if (start == Start::utf16) {
        if (file.compare(0, 2, "\xFF\xFE") != 0 || file.size() % 2 != 0)
            return "the file is no UTF-16 file of whole units\n";
        bytes.clear();
        for (size_t at = 2; at < file.size(); at += 2) {
            if (file[at + 1] != '\0')
                return "a unit outside ASCII at byte " + std::to_string(at) + "\n";
            bytes += file[at];
        }
    }
    if (bytes.empty())
        return "";
    const std::string header = "[test]\r\n";
    if (bytes.compare(0, header.size(), header) != 0)
        return "the file does not start with [test]\n";
    size_t at = header.size();
    for (long i = 0; at < bytes.size(); ++i) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos)
            return "line " + std::to_string(i + 2) + " is cut short\n";
        std::string line = bytes.substr(at, end - at);
        std::string key = "Key" + std::to_string(i) + "=";
        bool old = !old_text(start, i).empty() && line == key + old_text(start, i);
        if (line != key + value_text(i) && !old)
            return "line " + std::to_string(i + 2) + " is \"" + line.substr(0, 80) + "\"\n";
        at = end + 2;
    }
    return "";
}

// Problems in what a fresh process reads after a kill: the registry must
// open, every entry must hold its new text (or the one it held before the
// run), and every item in written / set must hold its new text. Only a
// stale prefix starts with registry values.
std::string view_problems(const StoreView &view, Start start, const std::set<long> &written,
                          const std::set<long> &set)
{
    bool stale = start == Start::stale;
    std::ostringstream problems;
    for (const auto &line : view.other)
        problems << "probe: " << line << "\n";
    if (view.key_status != 0)
        problems << "RegCreateKeyA returned " << view.key_status << "\n";
    std::string old = "Old value ";
    for (const auto &entry : view.ini) {
        bool was = !old_text(start, entry.first).empty() && entry.second == old_text(start, entry.first);
        if (entry.second != value_text(entry.first) && !was)
            problems << "Key" << entry.first << " holds \"" << entry.second << "\"\n";
    }
    for (const auto &entry : view.reg) {
        bool known = entry.second.second == value_text(entry.first) ||
                     (stale && entry.first < STALE_ITEMS && entry.second.second == old + std::to_string(entry.first));
        if (entry.second.first != 1 || !known)
            problems << "Named Value " << entry.first << " holds \"" << entry.second.second << "\"\n";
    }
    for (long item : written) {
        auto found = view.ini.find(item);
        if (found == view.ini.end() || found->second != value_text(item))
            problems << "acknowledged Key" << item << " lost\n";
    }
    for (long item : set) {
        auto found = view.reg.find(item);
        if (found == view.reg.end() || found->second.second != value_text(item))
            problems << "acknowledged Named Value " << item << " lost\n";
    }
    return problems.str();
}

class Crash : public ::testing::Test {
protected:
    // Give everything under prefix (a round's) to the unprivileged user,
    // who may then reach it (needs root).
    void give_to_unprivileged(const std::string &prefix)
    {
        static User user;
        ASSERT_TRUE(unprivileged_user(user));
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        nftw(prefix.c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
            return lchown(path, user.uid, user.gid) == 0 ? 0 : 1;
        }, 16, FTW_PHYS);
    }

    // Give everything under prefix back to this process's user.
    void give_back(const std::string &prefix)
    {
        nftw(prefix.c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
            return lchown(path, geteuid(), getegid()) == 0 ? 0 : 1;
        }, 16, FTW_PHYS);
    }

    // A new prefix folder for a round, prepared as start says.
    std::string new_prefix(Start start)
    {
        std::string prefix = dir_ / ("round" + std::to_string(rounds_++));
        if (start == Start::stale) {
            ProcessResult prepared = run_probe(prefix, {"stale", std::to_string(STALE_ITEMS)});
            EXPECT_EQ(prepared.exit_status, 0);
            EXPECT_EQ(prepared.out, "");
        } else if (start == Start::complete) {
            EXPECT_TRUE(is_two_result_lines(run_inireg(prefix).out));
        } else if (start == Start::same_length || start == Start::utf16) {
            // A run of no items sets the prefix up; then the file is written.
            EXPECT_EQ(run_probe(prefix, {"run", "0"}).exit_status, 0);
            std::string bytes = "[test]\r\n";
            for (long i = 0; start == Start::same_length && i < STALE_ITEMS; ++i)
                bytes += key_name(i) + "=" + old_text(start, i) + "\r\n";
            if (start == Start::utf16) {
                std::string units = "\xFF\xFE";
                for (char c : bytes)
                    units += std::string(1, c) + '\0';
                bytes = units;
            }
            write_file(prefix + "/drive_c/windows/test.ini", bytes);
        }
        return prefix;
    }

    // The run that follows the kills: exactly the two result lines, and
    // both stores full afterwards.
    void expect_full_run(const std::string &prefix, const std::string &after)
    {
        ProcessResult run = run_inireg(prefix);
        EXPECT_EQ(run.exit_status, 0) << after;
        EXPECT_TRUE(is_two_result_lines(run.out)) << after << "\n" << run.out.substr(0, 2000);
        EXPECT_EQ(run.err, "") << after;
        EXPECT_EQ(first_difference(read_file(prefix + "/drive_c/windows/test.ini"), expected_ini(ITEMS)), "") << after;
        EXPECT_EQ(full_data_problems(view_stores(prefix)), "") << after;
    }

    std::mt19937 random_{20240917u};
    TempDir dir_;
    int rounds_ = 0;
};

// Where in the probe's run the last acknowledgement before a kill fell.
std::string phase_of(const std::vector<std::string> &acks)
{
    if (acks.empty())
        return "before the first call";
    char kind = acks.back()[0];
    if (kind == 'w' || kind == 'W')
        return "profile writes";
    if (kind == 'r' || kind == 'R')
        return "profile reads";
    if (kind == 'k' || kind == 's')
        return "registry sets";
    return "registry reads";
}

TEST_F(Crash, KillingTheProbeAnywhereLosesNoAcknowledgedEntry)
{
    const int wanted_kills = 150;
    int kills = 0;
    std::map<std::string, int> phases;
    while (kills < wanted_kills && !HasFailure()) {
        Start start = static_cast<Start>(rounds_ % 3);
        std::string prefix = new_prefix(start);
        int round_kills = 1 + static_cast<int>(random_() % 6);
        for (int k = 0; k < round_kills && kills < wanted_kills && !HasFailure(); ++k) {
            size_t target = random_() % PROBE_EVENTS;
            long delay = static_cast<long>(random_() % 400);
            std::string after = std::string("kill ") + std::to_string(kills) + " (" + start_name(start) +
                                " prefix, after event " + std::to_string(target) + " + " +
                                std::to_string(delay) + " us)";
            ChildOptions options;
            options.env = prefix_env(prefix);
            options.ack_pipe = true;
            Child probe({probe_path, "run"}, options);
            ASSERT_TRUE(probe.started());
            probe.read_acks(target);
            pause_micros(delay);
            probe.kill_now();
            ProcessResult ended = probe.wait();
            const std::vector<std::string> &acks = probe.drain_acks();
            if (ended.signal == SIGKILL) {
                ++kills;
                ++phases["during " + phase_of(acks)];
                ++phases[std::string(k == 0 ? "in a " : "in an already killed ") + start_name(start) + " prefix"];
            } else {
                ++phases["never (the run had ended)"];
            }

            std::set<long> written, set;
            for (const auto &ack : acks) {
                if (ack[0] == 'w')
                    written.insert(std::stol(ack.substr(2)));
                if (ack[0] == 's')
                    set.insert(std::stol(ack.substr(2)));
            }
            // What a fresh process reads, and the file once it has read it:
            // a write torn by the kill (an append crossing a page, say) stays
            // in the file until the next process that uses it sets it right.
            EXPECT_EQ(view_problems(view_stores(prefix), start, written, set), "") << after;
            EXPECT_EQ(ini_shape_problems(read_file(prefix + "/drive_c/windows/test.ini"), start), "") << after;
        }
        expect_full_run(prefix, "the run after kill " + std::to_string(kills));
    }
    std::cout << "probe kills survived: " << kills << " in " << rounds_ << " prefixes\n";
    for (const auto &phase : phases)
        std::cout << "  killed " << phase.first << ": " << phase.second << "\n";
    RecordProperty("probe_kills", kills);
    EXPECT_EQ(kills, wanted_kills);
    // The kill moments must have reached every part of the run.
    for (const char *phase : {"during profile writes", "during profile reads", "during registry sets",
                              "during registry reads", "in a fresh prefix", "in a stale prefix",
                              "in a complete prefix", "in an already killed fresh prefix"})
        EXPECT_GE(phases[phase], wanted_kills / 20) << phase;
}

// Microseconds since begin.
long micros_since(std::chrono::steady_clock::time_point begin)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
}

TEST_F(Crash, KillingIniregAnywhereLeavesStoresThatTheNextRunCompletes)
{
    // How long a run takes from each start, so that the kill moments spread
    // over the whole of both passes: first from one unkilled run, then from
    // every run that ended before its kill (the machine may be busier now).
    std::map<Start, long> run_micros;
    for (Start start : {Start::fresh, Start::stale, Start::complete}) {
        std::string prefix = new_prefix(start);
        auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(is_two_result_lines(run_inireg(prefix).out));
        run_micros[start] = micros_since(begin);
    }

    const int wanted_kills = 80;
    int kills = 0, completed_before_kill = 0;
    while (kills < wanted_kills && completed_before_kill < 4 * wanted_kills && !HasFailure()) {
        Start start = static_cast<Start>(rounds_ % 3);
        std::string prefix = new_prefix(start);
        // Kill again in the store the last kill left, or finish it with a full run.
        do {
            long delay = static_cast<long>(random_() % static_cast<unsigned long>(run_micros[start] + 1));
            std::string after = std::string("kill ") + std::to_string(kills) + " (" + start_name(start) +
                                " prefix, " + std::to_string(delay) + " us after the start)";
            ChildOptions options;
            options.env = prefix_env(prefix);
            auto begin = std::chrono::steady_clock::now();
            Child inireg({inireg_path}, options);
            ASSERT_TRUE(inireg.started());
            pause_micros(delay);
            inireg.kill_now();
            ProcessResult ended = inireg.wait();
            if (ended.signal == SIGKILL) {
                ++kills;
            } else {
                ++completed_before_kill;
                run_micros[start] = std::min(run_micros[start], micros_since(begin) * 9 / 10);
            }

            // As in the probe's case: what a fresh process reads, then the file.
            EXPECT_EQ(view_problems(view_stores(prefix), start, {}, {}), "") << after;
            EXPECT_EQ(ini_shape_problems(read_file(prefix + "/drive_c/windows/test.ini"), start), "") << after;
        } while (random_() % 2 == 0 && kills < wanted_kills && !HasFailure());
        expect_full_run(prefix, "the run after kill " + std::to_string(kills));
    }
    std::cout << "inireg kills survived: " << kills << " in " << rounds_ << " prefixes (" << completed_before_kill
              << " runs had ended before their kill)\n";
    RecordProperty("inireg_kills", kills);
    EXPECT_EQ(kills, wanted_kills);
}

TEST_F(Crash, WritersKilledWhileRewritingTheFileLeaveNothingBehindOnceTheNextRunIsDone)
{
    // Every write of a stale text rewrites the file; kill the probe inside
    // one of those rewrites, again and again, then let a full run finish.
    std::string prefix = new_prefix(Start::stale);
    int kills = 0;
    for (int k = 0; k < 12; ++k) {
        ChildOptions options;
        options.env = prefix_env(prefix);
        options.ack_pipe = true;
        // Held at its end, the probe cannot finish before the kill.
        Child probe({probe_path, "--hold", "run"}, options);
        ASSERT_TRUE(probe.started());
        probe.read_acks(random_() % static_cast<unsigned long>(STALE_ITEMS));
        pause_micros(static_cast<long>(random_() % 300));
        probe.kill_now();
        if (probe.wait().signal == SIGKILL)
            ++kills;
    }
    EXPECT_EQ(kills, 12);
    expect_full_run(prefix, "the run after the kills");
    EXPECT_EQ(folder_names(prefix + "/drive_c/windows"), std::vector<std::string>{"test.ini"});
}

TEST_F(Crash, ATearAtAnyCallOfASmallRunLeavesEveryLineWholeForTheNextProcess)
{
    // The Nth call of the stand-in's OS layer, for every N of a small run in
    // turn: a pwrite writes half its bytes and the process is killed, any
    // other call is replaced by the kill. Appends (fresh), overwrites in
    // place (same-length), rewrites (stale) and appends of UTF-16 lines
    // are each torn at every step.
    // As root, the stale prefix once more with a folder that the writer (the
    // unprivileged user) may not write: each file is rewritten in place.
    const long items = 8;
    struct Round {
        Start start;
        bool in_place;
    };
    std::vector<Round> rounds = {
        {Start::fresh, false}, {Start::same_length, false}, {Start::stale, false}, {Start::utf16, false}};
    if (geteuid() == 0)
        rounds.push_back({Start::stale, true});
    for (const Round &round : rounds) {
        Start start = round.start;
        std::string name = std::string(start_name(start)) + (round.in_place ? " prefix in place" : " prefix");
        long kills = 0;
        bool completed = false;
        // Up to the first N that breaks the promise, for each start.
        for (long n = 1; !completed; ++n) {
            std::string prefix = new_prefix(start);
            std::string after = "tear:" + std::to_string(n) + " in a " + name;
            ChildOptions options;
            options.env = prefix_env(prefix);
            options.ack_pipe = true;
            if (round.in_place) {
                give_to_unprivileged(prefix);
                ASSERT_EQ(chmod((prefix + "/drive_c/windows").c_str(), 0555), 0);
                options.unprivileged = true;
            }
            Child probe({probe_path, "--fault", "tear:" + std::to_string(n), "run", std::to_string(items)}, options);
            ASSERT_TRUE(probe.started());
            ProcessResult ended = probe.wait();
            if (ended.signal != SIGKILL) {
                EXPECT_EQ(ended.exit_status, 0) << after;
                completed = true;  // n is past the run's last counted call
                break;
            }
            ++kills;
            std::set<long> written, set;
            for (const auto &ack : probe.drain_acks()) {
                if (ack[0] == 'w')
                    written.insert(std::stol(ack.substr(2)));
                if (ack[0] == 's')
                    set.insert(std::stol(ack.substr(2)));
            }
            // What a fresh process reads (as the prefix's owner: no one else
            // may use it), and the file once it has read it.
            ChildOptions owner;
            owner.unprivileged = round.in_place;
            std::string problems = view_problems(view_stores(prefix, owner), start, written, set);
            problems += ini_shape_problems(read_file(prefix + "/drive_c/windows/test.ini"), start);
            EXPECT_EQ(problems, "") << after;
            if (!problems.empty())
                break;
        }
        if (completed) {
            EXPECT_GE(kills, 2 * items) << name << ": fewer counted calls than the run has writes";
        }
        std::cout << "torn or killed at each of " << kills << " calls in a " << name << "\n";
    }
}

// Every path under root, relative to it, folders ending in '/', in order.
std::string paths_under(const std::string &root, const std::string &rel = "")
{
    std::string paths;
    for (const std::string &name : folder_names(root + rel)) {
        std::string path = rel + "/" + name;
        struct stat st;
        bool folder = lstat((root + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        paths += path + (folder ? "/\n" + paths_under(root, path) : "\n");
    }
    return paths;
}

TEST_F(Crash, AFirstOpenKilledAtAnyCallLeavesNothingOnceTheNextOpenIsDone)
{
    // The first open of the registry in a missing prefix sets up the prefix
    // and makes the store, each beside its place and moved in. It is killed
    // at each call of the OS layer in turn; the next open (in a process of
    // its own) must work, and leave what an open that was never killed
    // leaves, beside the prefix too.
    std::string whole;
    for (long n = 0;; ++n) {
        std::string at = n == 0 ? "no kill" : "kill:" + std::to_string(n);
        TempDir dir;
        std::string prefix = dir / "prefix";
        std::vector<std::string> first = {probe_path, "open"};
        if (n > 0)
            first.insert(first.begin() + 1, {"--fault", at});
        ChildOptions options;
        options.env = prefix_env(prefix);
        ProcessResult killed = run_child(first, options);
        if (n > 0 && killed.signal != SIGKILL) {
            EXPECT_EQ(killed.exit_status, 0) << at;
            EXPECT_GT(n, 4) << "the first open made fewer calls than it has steps";
            std::cout << "a first open killed at each of its " << n - 1 << " calls\n";
            break;  // n is past the open's last counted call
        }
        options.ack_pipe = true;
        Child next({probe_path, "open"}, options);
        std::vector<std::string> acks = next.read_acks(SIZE_MAX);
        EXPECT_EQ(next.wait().exit_status, 0) << at;
        EXPECT_EQ(acks, std::vector<std::string>{"k"}) << "the open after " << at;
        std::string paths = paths_under(dir.path());
        if (n == 0)
            whole = paths;
        else
            EXPECT_EQ(paths, whole) << "after " << at;
        if (HasFailure())
            break;
    }
}

TEST_F(Crash, AReaderThatMayNotWriteTheFileReadsItAsItWasBeforeATornAppend)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a reader without write permission needs root to arrange";
    // The first tear point that leaves an append cut in the file.
    std::string prefix, ini, torn;
    std::set<long> written;
    for (long n = 1; torn.empty() && n < 100; ++n) {
        prefix = new_prefix(Start::fresh);
        ini = prefix + "/drive_c/windows/test.ini";
        ChildOptions options;
        options.env = prefix_env(prefix);
        options.ack_pipe = true;
        Child probe({probe_path, "--fault", "tear:" + std::to_string(n), "run", "8"}, options);
        ASSERT_TRUE(probe.started());
        probe.wait();
        written.clear();
        for (const auto &ack : probe.drain_acks()) {
            if (ack[0] == 'w')
                written.insert(std::stol(ack.substr(2)));
        }
        std::string bytes = read_file(ini);
        if (written.size() >= 2 && bytes.back() != '\n')
            torn = bytes;
    }
    ASSERT_FALSE(torn.empty()) << "no tear point cut an append";

    // The file may be read but not written by the reader.
    give_to_unprivileged(prefix);
    ASSERT_EQ(chmod(ini.c_str(), 0444), 0);
    ChildOptions unprivileged;
    unprivileged.unprivileged = true;
    ProcessResult dump = run_probe(prefix, {"dump"}, unprivileged);
    EXPECT_EQ(dump.exit_status, 0) << dump.err;
    std::string expected;
    for (long item : written)
        expected += "ini " + std::to_string(item) + " " + value_text(item) + "\n";
    EXPECT_EQ(dump.out.substr(0, dump.out.find("key ")), expected);
    EXPECT_EQ(read_file(ini), torn) << "the reader wrote a file it may not write";

    // The next writer that may sets the file right, and finishes the run:
    // the prefix's owner (given back to this process, which runs it).
    give_back(prefix);
    ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    expect_full_run(prefix, "the run after the torn append");
}

}  // namespace
