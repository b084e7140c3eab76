// Running a program as a child process and collecting what it printed.
#ifndef INIREG_TESTS_PROCESS_H
#define INIREG_TESTS_PROCESS_H

#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int exit_status = -1;  // the exit status, or -1 when the child did not exit normally
    int signal = 0;        // the signal that ended the child, or 0
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
};

// Environment changes for a child: name and value; a value of nullptr unsets.
using EnvChanges = std::vector<std::pair<std::string, const char *>>;

// This process's environment with changes applied, as NAME=VALUE strings.
std::vector<std::string> changed_environment(const EnvChanges &changes);

// Run argv[0] with argv and this process's environment changed by env; wait
// for it to end. Standard input is /dev/null. Fails the current test (and
// returns exit_status -1) when the child cannot be started.
ProcessResult run_process(const std::vector<std::string> &argv, const EnvChanges &env = {});

#endif
