// The built inireg in a new temporary prefix: its output, exit status and the
// data it leaves, on a first run, a second run and a prefix without c:\windows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "process.h"
#include "temp_dir.h"

namespace {

const char RESULT_LINES[] =
    "N seconds required to read and write 1,250 INI file values.\n"
    "N seconds required to retrieve 1,250 registry values.\n";

// out with each result line's elapsed figure replaced by N.
std::string figures_as_n(const std::string &out)
{
    static const std::regex figure("(^|\n|\\.)-?[0-9]+ seconds required");
    return std::regex_replace(out, figure, "$1N seconds required");
}

// The INI file that the profile-file pass leaves when nothing fails.
std::string expected_ini()
{
    std::string bytes = "[test]\r\n";
    for (long i = 0; i < 1250; ++i)
        bytes += "Key" + std::to_string(i) + "=Value number " + std::to_string(i) + "\r\n";
    return bytes;
}

class EndToEnd : public ::testing::Test {
protected:
    // A prefix folder that does not exist yet: inireg sets it up itself.
    const std::string &prefix() const { return prefix_; }
    std::string ini_path() const { return prefix() + "/drive_c/windows/test.ini"; }

    ProcessResult run_inireg(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), INIREG_PATH);
        return run_process(args, env());
    }

    ProcessResult export_key()
    {
        return run_process({INIREG_REG_PATH, "export", "HKLM\\Software\\Quendaris\\Klavorn"}, env());
    }

private:
    EnvChanges env() const { return {{"INIREG_PREFIX", prefix_.c_str()}}; }
    TempDir dir_;
    std::string prefix_ = dir_ / "prefix";
};

TEST_F(EndToEnd, AFirstRunPrintsTheTwoResultLinesAndLeavesBothStores)
{
    ProcessResult run = run_inireg();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(figures_as_n(run.out), RESULT_LINES);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(ini_path()), expected_ini());

    struct stat st;
    ASSERT_EQ(stat(prefix().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ProcessResult exported = export_key();
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    for (long i : {0L, 7L, 1249L})
        EXPECT_NE(exported.out.find("\"Named Value " + std::to_string(i) + "\"=\"Value number " + std::to_string(i) +
                                    "\"\r\n"),
                  std::string::npos)
            << i;
    size_t values = 0;
    for (size_t at = exported.out.find("\"Named Value "); at != std::string::npos;
         at = exported.out.find("\"Named Value ", at + 1))
        ++values;
    EXPECT_EQ(values, 1250u);
}

TEST_F(EndToEnd, ASecondRunPrintsTheSameAndChangesNoStoredByte)
{
    ASSERT_EQ(figures_as_n(run_inireg().out), RESULT_LINES);
    struct stat before, after;
    ASSERT_EQ(stat(ini_path().c_str(), &before), 0);
    std::string exported = export_key().out;

    ProcessResult second = run_inireg({"--ignored", "argument"});
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(figures_as_n(second.out), RESULT_LINES);

    EXPECT_EQ(read_file(ini_path()), expected_ini());
    ASSERT_EQ(stat(ini_path().c_str(), &after), 0);
    // Same file, never rewritten: every text was already there.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(export_key().out, exported);
}

TEST_F(EndToEnd, WithoutTheWindowsFolderEveryProfileCallFailsAndTheRunGoesOn)
{
    ASSERT_EQ(run_inireg().exit_status, 0);
    ASSERT_EQ(unlink(ini_path().c_str()), 0);
    ASSERT_EQ(rmdir((prefix() + "/drive_c/windows").c_str()), 0);

    ProcessResult run = run_inireg();
    EXPECT_EQ(run.exit_status, 0);
    std::string expected;
    for (long i = 0; i < 1250; ++i)
        expected += "Error writing key Key" + std::to_string(i) + ".\n";
    for (long i = 0; i < 1250; ++i)
        expected += "Error reading key Key" + std::to_string(i) + ".\n";
    expected += RESULT_LINES;
    EXPECT_EQ(figures_as_n(run.out), expected);
    // The folder the user removed stays removed.
    EXPECT_FALSE(path_exists(prefix() + "/drive_c/windows"));
}

}  // namespace
