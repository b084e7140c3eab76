// The built inireg in a new temporary prefix: its output, exit status and the
// data it leaves, on a first run, a second run and a prefix without c:\windows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "expected_output.h"
#include "files.h"
#include "programs.h"

namespace {

class EndToEnd : public ::testing::Test {
protected:
    // A prefix folder that does not exist yet: inireg sets it up itself.
    const std::string &prefix() const { return prefix_; }
    std::string ini_path() const { return prefix() + "/drive_c/windows/test.ini"; }

    ProcessResult run_in_prefix(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), inireg_path);
        return run_process(args, prefix_env(prefix_));
    }

    ProcessResult export_key() { return run_inireg_reg(prefix_, {"export", "HKLM\\" REGISTRY_KEY_PATH}); }

private:
    TempDir dir_;
    std::string prefix_ = dir_ / "prefix";
};

TEST_F(EndToEnd, AFirstRunPrintsTheTwoResultLinesAndLeavesBothStores)
{
    ProcessResult run = run_in_prefix();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(figures_as_n(run.out), RESULT_LINES);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(ini_path()), expected_ini(ITEMS));

    struct stat st;
    ASSERT_EQ(stat(prefix().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ProcessResult exported = export_key();
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    for (long i : {0L, 7L, 1249L})
        EXPECT_NE(exported.out.find("\"" + value_name(i) + "\"=\"" + value_text(i) + "\"\r\n"), std::string::npos)
            << i;
    size_t values = 0;
    for (size_t at = exported.out.find("\"Named Value "); at != std::string::npos;
         at = exported.out.find("\"Named Value ", at + 1))
        ++values;
    EXPECT_EQ(values, static_cast<size_t>(ITEMS));
}

TEST_F(EndToEnd, ASecondRunPrintsTheSameAndChangesNoStoredByte)
{
    ASSERT_EQ(figures_as_n(run_in_prefix().out), RESULT_LINES);
    struct stat before, after;
    ASSERT_EQ(stat(ini_path().c_str(), &before), 0);
    std::string exported = export_key().out;

    ProcessResult second = run_in_prefix({"--ignored", "argument"});
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(figures_as_n(second.out), RESULT_LINES);

    EXPECT_EQ(read_file(ini_path()), expected_ini(ITEMS));
    ASSERT_EQ(stat(ini_path().c_str(), &after), 0);
    // Same file, never rewritten: every text was already there.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(export_key().out, exported);
}

TEST_F(EndToEnd, WithoutTheWindowsFolderEveryProfileCallFailsAndTheRunGoesOn)
{
    ASSERT_EQ(run_in_prefix().exit_status, 0);
    ASSERT_EQ(unlink(ini_path().c_str()), 0);
    ASSERT_EQ(rmdir((prefix() + "/drive_c/windows").c_str()), 0);

    ProcessResult run = run_in_prefix();
    EXPECT_EQ(run.exit_status, 0);
    std::string expected = profile_failures(false, 0, ITEMS) + profile_failures(true, 0, ITEMS) + RESULT_LINES;
    EXPECT_EQ(figures_as_n(run.out), expected);
    // The folder the user removed stays removed.
    EXPECT_FALSE(path_exists(prefix() + "/drive_c/windows"));
}

}  // namespace
