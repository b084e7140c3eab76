// Processes killed with SIGKILL at random moments (fixed seed) in fresh and
// existing prefixes: every entry whose call had returned success is there
// afterwards, both stores open, and the next full run of inireg completes.
#include <gtest/gtest.h>

#include <time.h>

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
// the run replaces each by rewriting the file, or holding a finished run.
enum class Start { fresh, stale, complete };

const char *start_name(Start start)
{
    return start == Start::fresh ? "fresh" : start == Start::stale ? "stale" : "complete";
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
// its new text or (when stale is set and N < STALE_ITEMS) "Old value N",
// CRLF line ends.
std::string ini_shape_problems(const std::string &bytes, bool stale)
{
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
        bool old = stale && i < STALE_ITEMS && line == key + "Old value " + std::to_string(i);
        if (line != key + value_text(i) && !old)
            return "line " + std::to_string(i + 2) + " is \"" + line.substr(0, 80) + "\"\n";
        at = end + 2;
    }
    return "";
}

// Problems in what a fresh process reads after a kill: the registry must
// open, every entry must hold its new text (or its stale one), and every
// item in written / set must hold its new text.
std::string view_problems(const StoreView &view, bool stale, const std::set<long> &written,
                          const std::set<long> &set)
{
    std::ostringstream problems;
    for (const auto &line : view.other)
        problems << "probe: " << line << "\n";
    if (view.key_status != 0)
        problems << "RegCreateKeyA returned " << view.key_status << "\n";
    std::string old = "Old value ";
    for (const auto &entry : view.ini) {
        bool was = stale && entry.first < STALE_ITEMS && entry.second == old + std::to_string(entry.first);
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
            std::string bytes = read_file(prefix + "/drive_c/windows/test.ini");
            EXPECT_EQ(ini_shape_problems(bytes, start == Start::stale), "") << after;
            EXPECT_EQ(view_problems(view_stores(prefix), start == Start::stale, written, set), "") << after;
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

            std::string bytes = read_file(prefix + "/drive_c/windows/test.ini");
            EXPECT_EQ(ini_shape_problems(bytes, start == Start::stale), "") << after;
            EXPECT_EQ(view_problems(view_stores(prefix), start == Start::stale, {}, {}), "") << after;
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

}  // namespace
