// What the tests of inireg-reg share: a prefix holding a small tree made
// through the calls, the REGEDIT4 file that export writes of it, the
// messages' ends, and what a store holds, byte for byte.
#ifndef INIREG_TESTS_TOOLS_REG_TOOL_H
#define INIREG_TESTS_TOOLS_REG_TOOL_H

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "process.h"
#include "programs.h"

// The key that IniregRegTool makes, as typed and as export names it.
extern const char KEY[];        // "HKLM\\Software\\Export"
extern const char KEY_SHOWN[];  // "HKEY_LOCAL_MACHINE\\Software\\Export"

// What export writes of KEY in IniregRegTool's prefix.
extern const char EXPORTED[];

// Set value name of key to the bytes of data with type.
void set(HKEY key, const char *name, DWORD type, const std::string &data);

// A prefix holding KEY with one value of each kind and three subkeys.
class IniregRegTool : public ::testing::Test {
protected:
    void SetUp() override;

    ProcessResult run(const std::vector<std::string> &args) { return run_inireg_reg(prefix_.path(), args); }
    std::string exported() { return run({"export", KEY}).out; }

    TempPrefix prefix_;
};

// How every message on the registry of prefix ends: " (registry of prefix
// P: P/registry)", with ", not created yet" before the ')' when missing.
std::string where(const std::string &prefix, bool missing = false);

// The expectation for a failed run: exit status 1, nothing on standard
// output, and standard error exactly "inireg-reg: " message and a line end.
void expect_error(const ProcessResult &run, const std::string &message);

// The expectation for a run that succeeds and prints nothing.
void expect_silent_success(const ProcessResult &run);

// Every key below and at path under HKLM in the store of prefix (opened
// read-only in this process: never a prefix that this process uses through
// the calls), a line "[path]" each, then a line per value: two spaces, its
// name, its type in decimal and its data in hexadecimal, '|' between them,
// and "|as stored" after a text that reads without the NUL it lacks.
// "<error N>" when the store or the key cannot be read.
std::string stored(const std::string &prefix, const std::string &path);

#endif
