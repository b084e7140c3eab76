// What the reliability tests expect of inireg's output and its two stores,
// and how they look at those stores from a fresh process.
#ifndef INIREG_TESTS_RELIABILITY_STORES_H
#define INIREG_TESTS_RELIABILITY_STORES_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child.h"

// Paths of the built programs.
extern const char *const inireg_path;
extern const char *const probe_path;
extern const char *const inireg_reg_path;

// The items each pass writes.
const long ITEMS = 1250;

// "Value number N", the text that inireg stores under item N.
std::string value_text(long item);

// The INI file that writing items 0..count-1 into a new file leaves.
std::string expected_ini(long count);

// True when out is exactly inireg's two result lines (any elapsed figures).
bool is_two_result_lines(const std::string &out);

// inireg's output lines for profile-file failures of items from..to-1:
// "Error writing key KeyN.\n" (verb "writing") or "Error reading key KeyN.\n".
std::string profile_errors(const char *verb, long from, long to);

// inireg's first result line, its figure replaced by N.
extern const char INI_RESULT_LINE[];

// out with each result line's elapsed figure replaced by N.
std::string figures_as_n(const std::string &out);

// "" when got equals want; otherwise where they first differ, briefly: the
// line number and both versions of that line. Keeps failures of comparisons
// of whole files and outputs short.
std::string first_difference(const std::string &got, const std::string &want);

// What a fresh process reads from the benchmark's stores (inireg-probe dump).
struct StoreView {
    bool ran = false;                             // the probe exited 0 and printed nothing on stderr
    std::map<long, std::string> ini;              // item -> text of KeyN in [test]
    long key_status = -1;                         // RegCreateKeyA's result
    std::map<long, std::pair<unsigned long, std::string>> reg;  // item -> type, text
    std::vector<std::string> other;               // lines of any other kind (query errors)
};

// Run inireg-probe dump in prefix and parse what it printed.
StoreView view_stores(const std::string &prefix);

// Failures, one per line, when view does not hold all ITEMS entries in both
// stores with inireg's texts; "" when it does.
std::string full_data_problems(const StoreView &view);

// Everything under folder root, for "left exactly as it was" checks: each
// path below root mapped to "dir", "file <bytes>", or "other"; modes and
// owners are included. Paths whose last part is in skip are left out.
std::map<std::string, std::string> snapshot(const std::string &root, const std::vector<std::string> &skip = {});

// The environment changes that make path the stand-in's prefix.
EnvChanges prefix_env(const std::string &path);

// Run inireg, or inireg-probe with args, in prefix.
ProcessResult run_inireg(const std::string &prefix, ChildOptions options = {});
ProcessResult run_probe(const std::string &prefix, const std::vector<std::string> &args, ChildOptions options = {});

// Make the folder path (mode 0755) and every missing one above it.
void make_folders(const std::string &path);

#endif
