// The built programs that the tests run: inireg, inireg-reg and
// inireg-probe (probe.cpp), each in a prefix of its own, older-writer
// (older_writer.cpp) on a registry store's folder; and what a fresh process
// reads from the benchmark's two stores.
#ifndef INIREG_TESTS_SUPPORT_PROGRAMS_H
#define INIREG_TESTS_SUPPORT_PROGRAMS_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

// Paths of the built programs.
extern const char *const inireg_path;
extern const char *const probe_path;
extern const char *const inireg_reg_path;
extern const char *const registry_tree_path;
extern const char *const older_writer_path;

// The environment changes that make path the stand-in's prefix.
EnvChanges prefix_env(const std::string &path);

// Run inireg, inireg-probe or inireg-reg with args in prefix.
ProcessResult run_inireg(const std::string &prefix, ChildOptions options = {});
ProcessResult run_probe(const std::string &prefix, const std::vector<std::string> &args, ChildOptions options = {});
ProcessResult run_inireg_reg(const std::string &prefix, const std::vector<std::string> &args,
                             ChildOptions options = {});

// What a fresh process reads from the benchmark's stores (inireg-probe dump).
struct StoreView {
    bool ran = false;                             // the probe exited 0 and printed nothing on stderr
    std::map<long, std::string> ini;              // item -> text of KeyN in [test]
    long key_status = -1;                         // RegCreateKeyA's result
    std::map<long, std::pair<unsigned long, std::string>> reg;  // item -> type, text
    std::vector<std::string> other;               // lines of any other kind (query errors)
};

// Run inireg-probe dump in prefix (with options: as another user, say) and
// parse what it printed.
StoreView view_stores(const std::string &prefix, ChildOptions options = {});

// Every key and value of the registry store of prefix, as registry-tree
// prints it (no store: the empty roots).
std::string registry_tree(const std::string &prefix);

// Failures, one per line, when view does not hold all items in both stores
// with inireg's texts; "" when it does.
std::string full_data_problems(const StoreView &view);

#endif
