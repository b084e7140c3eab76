/*
 * Runs the project's programs against a given prefix, passed to them in INIREG_PREFIX, and turns
 * their output into something tests can compare. The run functions go through run_in, which starts
 * the child and waits for it. view_stores parses the probe's dump into a StoreView, and
 * full_data_problems checks such a view against the expected items.
 */
#include "programs.h"

#include <cstdio>
#include <sstream>

#include "expected_output.h"

const char *const inireg_path = INIREG_PATH;
const char *const probe_path = INIREG_PROBE_PATH;
const char *const inireg_reg_path = INIREG_REG_PATH;
const char *const registry_tree_path = REGISTRY_TREE_PATH;
const char *const older_writer_path = OLDER_WRITER_PATH;

// The result holds only a pointer into path, so the string must outlive its use.
EnvChanges prefix_env(const std::string &path)
{
    // The tests' own process may have a prefix set by a fixture; children get
    // exactly the one named here.
    return {{"INIREG_PREFIX", path.c_str()}};
}

namespace {

// Run program with args in prefix.
ProcessResult run_in(const std::string &prefix, const char *program, const std::vector<std::string> &args,
                     ChildOptions options)
{
    std::string path = prefix;
    // Added last, so it overrides an INIREG_PREFIX already in options.env. path must live until
    // run_child() returns, as the entry only points to it.
    options.env.emplace_back("INIREG_PREFIX", path.c_str());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, options);
}

}  // namespace

ProcessResult run_inireg(const std::string &prefix, ChildOptions options)
{
    return run_in(prefix, inireg_path, {}, options);
}

ProcessResult run_probe(const std::string &prefix, const std::vector<std::string> &args, ChildOptions options)
{
    return run_in(prefix, probe_path, args, options);
}

ProcessResult run_inireg_reg(const std::string &prefix, const std::vector<std::string> &args, ChildOptions options)
{
    return run_in(prefix, inireg_reg_path, args, options);
}

// A failure comes back as text in place of the tree, so a comparison with an expected tree shows
// the reason.
std::string registry_tree(const std::string &prefix)
{
    ProcessResult tree = run_in(prefix, registry_tree_path, {}, {});
    if (tree.exit_status != 0)
        return "registry-tree failed (status " + std::to_string(tree.exit_status) + "): " + tree.err;
    return tree.out;
}

StoreView view_stores(const std::string &prefix, ChildOptions options)
{
    StoreView view;
    ProcessResult dumped = run_probe(prefix, {"dump"}, options);
    view.ran = dumped.exit_status == 0 && dumped.err.empty();
    std::istringstream lines(dumped.out);
    std::string line;
    while (std::getline(lines, line)) {
        long item = -1;
        unsigned long type = 0;
        int used = 0;
        // %n stores where the text starts and is not counted in the return value: "ini 12 abc"
        // gives item 12, used 7 and the text "abc". The blank before %n skips any run of white
        // space.
        if (sscanf(line.c_str(), "ini %ld %n", &item, &used) == 1 && used > 0) {
            view.ini[item] = line.substr(static_cast<size_t>(used));
        } else if (sscanf(line.c_str(), "key %ld", &view.key_status) == 1) {
        } else if (sscanf(line.c_str(), "reg %ld %lu %n", &item, &type, &used) == 2 && used > 0) {
            view.reg[item] = {type, line.substr(static_cast<size_t>(used))};
        } else {
            view.other.push_back(line);
        }
    }
    // Lines parsed before a failure are kept; the extra entry makes full_data_problems() report
    // the failed run.
    if (!view.ran)
        view.other.push_back("probe exit " + std::to_string(dumped.exit_status) + " signal " +
                             std::to_string(dumped.signal) + ": " + dumped.err);
    return view;
}

// Returns "" when the view matches in full, otherwise one line per problem.
std::string full_data_problems(const StoreView &view)
{
    std::string problems;
    for (const auto &line : view.other)
        problems += "probe: " + line + "\n";
    if (view.key_status != 0)
        problems += "RegCreateKeyA returned " + std::to_string(view.key_status) + "\n";
    for (long i = 0; i < ITEMS; ++i) {
        auto ini = view.ini.find(i);
        if (ini == view.ini.end() || ini->second != value_text(i))
            problems += "Key" + std::to_string(i) + " missing or wrong\n";
        auto reg = view.reg.find(i);
        if (reg == view.reg.end() || reg->second.first != 1 || reg->second.second != value_text(i))
            problems += "Named Value " + std::to_string(i) + " missing or wrong\n";
    }
    // Catches surplus entries, such as item ITEMS, which the loop above never looks up.
    if (view.ini.size() != ITEMS || view.reg.size() != ITEMS)
        problems += "entries: " + std::to_string(view.ini.size()) + " ini, " + std::to_string(view.reg.size()) +
                    " registry\n";
    return problems;
}
