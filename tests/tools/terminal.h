// Running a program whose standard input is a terminal, for the questions
// that inireg-reg asks there.
#ifndef INIREG_TESTS_TOOLS_TERMINAL_H
#define INIREG_TESTS_TOOLS_TERMINAL_H

#include <string>
#include <vector>

#include "process.h"

// Run argv[0] with this process's environment changed by env, its standard
// input a new pseudo-terminal (without echo) on which typed is already
// waiting to be read, its standard output and error through pipes; wait for
// it. A "\x04" at the start of a line is the end of the input, as a user's
// Ctrl-D. Fails the current test when the terminal cannot be made, or when
// the child has not ended after a minute (it is killed then).
ProcessResult run_on_terminal(const std::vector<std::string> &argv, const EnvChanges &env, const std::string &typed);

#endif
