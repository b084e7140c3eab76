// inireg-reg: query and export of a small tree, in the platform's own forms,
// and its messages for missing keys, bad arguments and damaged stores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "registry_text.h"
#include "snapshot.h"

namespace {

// Set value name of key to the bytes of data with type.
void set(HKEY key, const char *name, DWORD type, const std::string &data)
{
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE *>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS)
        << name;
}

// The expectation for a failed run: exit status 1, nothing on standard
// output, one line on standard error that holds message.
void expect_failure(const ProcessResult &run, const std::string &message)
{
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

// A prefix holding HKLM\Software\Export with one value of each kind and
// three subkeys.
class IniregRegTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Export", &key), ERROR_SUCCESS);
        std::string blob;
        for (int i = 0; i < 30; ++i)
            blob += static_cast<char>(i);
        set(key, nullptr, REG_SZ, "top level");
        set(key, "Quote \"q\" \\ back", REG_SZ, std::string("say \"hi\" C:\\path\0", 17));
        set(key, "Count", REG_DWORD, "\xcd\xab\x34\x12");
        set(key, "Blob", REG_BINARY, blob);
        set(key, "Empty", REG_SZ, "");
        set(key, "Lines", REG_SZ, "one\r\ntwo");
        set(key, "Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6));
        set(key, "Path", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9));
        set(key, "Wide", REG_QWORD, "\x08\x07\x06\x05\x04\x03\x02\x01");
        set(key, "Short", REG_DWORD, "\x01\x02");
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyA(key, "Sub B\\Deep", &sub), ERROR_SUCCESS);
        set(sub, "x", REG_SZ, "y");
        ASSERT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyA(key, "sub a", &sub), ERROR_SUCCESS);
        ASSERT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
        ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }

    TempPrefix prefix_;
};

const char EXPORTED[] =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export]\r\n"
    "@=\"top level\"\r\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
    "  16,17,18,19,1a,1b,1c,1d\r\n"
    "\"Count\"=dword:1234abcd\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"Lines\"=hex(1):6f,6e,65,0d,0a,74,77,6f\r\n"
    "\"Multi\"=hex(7):61,00,62,63,00,00\r\n"
    "\"Path\"=hex(2):25,48,4f,4d,45,25,5c,78,00\r\n"
    "\"Quote \\\"q\\\" \\\\ back\"=\"say \\\"hi\\\" C:\\\\path\"\r\n"
    "\"Short\"=hex(4):01,02\r\n"
    "\"Wide\"=hex(b):08,07,06,05,04,03,02,01\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\sub a]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep]\r\n"
    "\"x\"=\"y\"\r\n"
    "\r\n";

TEST_F(IniregRegTool, ExportWritesTheSubtreeAsARegedit4File)
{
    ProcessResult run = run_inireg_reg(prefix_.path(), {"export", "HKLM\\Software\\Export"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, EXPORTED);

    // The same bytes into a file, nothing on standard output.
    std::string file = prefix_ / "export.reg";
    run = run_inireg_reg(prefix_.path(), {"export", "HKEY_LOCAL_MACHINE\\Software\\Export", file});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(file), EXPORTED);

    // A subkey's export holds that subtree only.
    run = run_inireg_reg(prefix_.path(), {"export", "HKLM\\Software\\Export\\sub b"});
    EXPECT_EQ(run.out, "REGEDIT4\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B]\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep]\r\n\"x\"=\"y\"\r\n\r\n");
}

TEST_F(IniregRegTool, QueryListsTheValuesAndSubkeysAsRegQueryDoes)
{
    const std::string expected =
        "\n"
        "HKEY_LOCAL_MACHINE\\Software\\Export\n"
        "    (Default)    REG_SZ    top level\n"
        "    Blob    REG_BINARY    000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D\n"
        "    Count    REG_DWORD    0x1234abcd\n"
        "    Empty    REG_SZ    \n"
        "    Lines    REG_SZ    one\r\ntwo\n"
        "    Multi    REG_MULTI_SZ    a\\0bc\n"
        "    Path    REG_EXPAND_SZ    %HOME%\\x\n"
        "    Quote \"q\" \\ back    REG_SZ    say \"hi\" C:\\path\n"
        "    Short    REG_DWORD    0102\n"
        "    Wide    REG_QWORD    0x102030405060708\n"
        "\n"
        "HKEY_LOCAL_MACHINE\\Software\\Export\\sub a\n"
        "HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\n";
    // The key as typed in any case, by either name of its root, with or
    // without a final '\', separators in a row or not: the names as first
    // spelled come back.
    for (const char *typed : {"HKLM\\Software\\Export", "hklm\\SOFTWARE\\export", "HKEY_LOCAL_MACHINE\\Software\\Export\\",
                              "HKLM\\Software\\\\Export"}) {
        ProcessResult run = run_inireg_reg(prefix_.path(), {"query", typed});
        EXPECT_EQ(run.exit_status, 0) << typed;
        EXPECT_EQ(run.err, "") << typed;
        EXPECT_EQ(run.out, expected) << typed;
    }
    ProcessResult leaf = run_inireg_reg(prefix_.path(), {"query", "HKLM\\Software\\Export\\Sub B\\Deep"});
    EXPECT_EQ(leaf.out, "\nHKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep\n    x    REG_SZ    y\n");
    ProcessResult root = run_inireg_reg(prefix_.path(), {"query", "HKLM"});
    EXPECT_EQ(root.out, "\nHKEY_LOCAL_MACHINE\n\nHKEY_LOCAL_MACHINE\\Software\n");
}

TEST_F(IniregRegTool, AMissingKeyIsOneLineOnStandardError)
{
    for (const char *command : {"query", "export"}) {
        expect_failure(run_inireg_reg(prefix_.path(), {command, "HKLM\\Software\\Missing"}),
                       "no such key: HKLM\\Software\\Missing");
        expect_failure(run_inireg_reg(prefix_.path(), {command, "HKCU\\Software\\Export"}), "no such key");
    }
}

TEST_F(IniregRegTool, BadArgumentsAreOneLineOnStandardError)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"query"},
        {"export"},
        {"list", "HKLM\\Software"},
        {"query", "HKLM\\Software", "extra"},
        {"export", "HKLM\\Software", "file", "extra"},
    };
    for (const auto &args : cases) {
        ProcessResult run = run_inireg_reg(prefix_.path(), args);
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        expect_failure(run, "usage: inireg-reg");
    }
    for (const char *key : {"HKXX\\Software", "Software\\Export", "", "HKLM\\\\Software"})
        expect_failure(run_inireg_reg(prefix_.path(), {"query", key}), "not a registry key");
    expect_failure(run_inireg_reg(prefix_.path(), {"export", "HKLM\\Software\\Export", prefix_ / "missing/folder.reg"}),
                   "cannot write");
}

TEST(IniregRegStores, WithoutARegistryNothingIsCreated)
{
    TempDir dir;
    // No prefix at all, then a prefix without a registry, then a registry
    // folder with an empty data file.
    std::string prefix = dir / "prefix";
    expect_failure(run_inireg_reg(prefix, {"query", "HKLM\\Software"}), "no such key");
    EXPECT_FALSE(path_exists(prefix));
    ASSERT_EQ(mkdir(prefix.c_str(), 0700), 0);
    expect_failure(run_inireg_reg(prefix, {"export", "HKLM"}), "no such key");
    EXPECT_EQ(folder_entries(prefix), "");
    ASSERT_EQ(mkdir((prefix + "/registry").c_str(), 0700), 0);
    write_file(prefix + "/registry/data.mdb", "");
    expect_failure(run_inireg_reg(prefix, {"query", "HKLM"}), "no such key");
    EXPECT_EQ(folder_entries(prefix + "/registry"), "data.mdb");
}

TEST(IniregRegStores, ADamagedStoreIsReportedAndLeftAsItWas)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "registry").c_str(), 0700), 0);
    write_file(dir / "registry/data.mdb", std::string(4096, 'x') + std::string(4096, '\0'));
    Snapshot before = snapshot(dir.path());
    expect_failure(run_inireg_reg(dir.path(), {"export", "HKLM"}), "damaged");
    EXPECT_EQ(snapshot(dir.path()), before);

    ASSERT_EQ(system(("rm -rf '" + dir / "registry" + "'").c_str()), 0);
    write_file(dir / "registry", "a file");
    before = snapshot(dir.path());
    expect_failure(run_inireg_reg(dir.path(), {"query", "HKLM"}), "damaged");
    EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
