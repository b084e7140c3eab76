// The Windows build of inireg run under Wine, in the Wine prefix that
// windows.prefix.create made for this test run, and compared with the Linux
// build run in a temporary prefix of the stand-in.
//
// The Windows C runtime writes "\n" to a pipe as "\r\n" (text mode, the
// platform's console convention), so the Windows programs' lines are expected
// to end in "\r\n", and the registry dumps are compared with that undone.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "files.h"
#include "process.h"

namespace {

// Run Windows program with args under Wine in the test run's prefix.
ProcessResult run_windows(const std::string &program, const std::vector<std::string> &args = {})
{
    std::vector<std::string> argv = {"/bin/sh", WINE_PREFIX_SCRIPT, "run", WINE_PREFIX, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// out with every "\r\n" made "\n"; a lone "\n" is kept and shows as a fault.
std::string without_cr(const std::string &out)
{
    std::string lines;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')
            continue;
        lines += out[i];
    }
    return lines;
}

// True when every "\n" of out is preceded by "\r", as the Windows C runtime writes lines.
bool has_windows_line_ends(const std::string &out)
{
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))
            return false;
    return true;
}

// lines with the number that opens each line shown as N.
std::string timings_masked(const std::string &lines)
{
    std::string masked;
    bool line_start = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (line_start && isdigit(static_cast<unsigned char>(lines[i]))) {
            while (i < lines.size() && isdigit(static_cast<unsigned char>(lines[i])))
                ++i;
            masked += 'N';
            if (i == lines.size())
                break;
        }
        masked += lines[i];
        line_start = lines[i] == '\n';
    }
    return masked;
}

// Check one run of the Windows build: exactly the two result lines, exit status 0.
void expect_result_lines(const ProcessResult &run)
{
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(has_windows_line_ends(run.out)) << run.out;
    EXPECT_EQ(timings_masked(without_cr(run.out)), RESULT_LINES);
    EXPECT_EQ(run.err, "");
}

// What a build leaves: the INI file's bytes and the registry dump's output.
struct Stores {
    std::string ini;
    std::string registry;
};

// The Windows build's stores in the Wine prefix, the dump's line ends undone.
Stores windows_stores()
{
    Stores stores;
    stores.ini = read_file(std::string(WINE_PREFIX) + "/drive_c/windows/test.ini");
    ProcessResult dump = run_windows(WINDOWS_REGISTRY_DUMP);
    EXPECT_EQ(dump.exit_status, 0) << dump.out << dump.err;
    EXPECT_TRUE(has_windows_line_ends(dump.out));
    stores.registry = without_cr(dump.out);
    return stores;
}

// The Linux build's stores after one run in a fresh prefix; the same for the
// whole test process.
const Stores &linux_stores()
{
    static Stores stores;
    static bool made = false;
    if (!made) {
        made = true;
        TempDir prefix;
        EnvChanges env = {{"INIREG_PREFIX", prefix.path().c_str()}};
        ProcessResult run = run_process({NATIVE_INIREG}, env);
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        stores.ini = read_file(prefix / "drive_c/windows/test.ini");
        ProcessResult dump = run_process({NATIVE_REGISTRY_DUMP}, env);
        EXPECT_EQ(dump.exit_status, 0) << dump.out << dump.err;
        stores.registry = dump.out;
    }
    return stores;
}

// The lines of text that differ between a and b, at most limit of them,
// each shown as "line N: a | b"; "" when a and b are equal.
std::string differing_lines(const std::string &a, const std::string &b, int limit = 3)
{
    std::string shown;
    size_t at_a = 0, at_b = 0;
    int line = 1, found = 0;
    while ((at_a < a.size() || at_b < b.size()) && found < limit) {
        size_t end_a = std::min(a.find('\n', at_a), a.size());
        size_t end_b = std::min(b.find('\n', at_b), b.size());
        std::string line_a = a.substr(at_a, end_a - at_a), line_b = b.substr(at_b, end_b - at_b);
        if (line_a != line_b) {
            shown += "line " + std::to_string(line) + ": " + line_a + " | " + line_b + "\n";
            ++found;
        }
        at_a = end_a + 1;
        at_b = end_b + 1;
        ++line;
    }
    return shown;
}

// Check that stores equal the Linux build's, byte for byte.
void expect_like_linux(const Stores &stores)
{
    const Stores &reference = linux_stores();
    ASSERT_FALSE(reference.ini.empty()) << "the Linux build left no INI file";
    EXPECT_TRUE(stores.ini == reference.ini) << "the INI files differ (Windows build | Linux build):\n"
                                             << differing_lines(stores.ini, reference.ini);
    EXPECT_TRUE(stores.registry == reference.registry)
        << "the registry values differ (Windows build | Linux build):\n"
        << differing_lines(stores.registry, reference.registry);
}

class WindowsBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat info;
        ASSERT_EQ(stat(WINDOWS_INIREG, &info), 0) << "no Windows build at " << WINDOWS_INIREG;
        ASSERT_EQ(stat(WINE_PREFIX "/drive_c/windows/system32", &info), 0) << "no Wine prefix at " << WINE_PREFIX;
    }
};

TEST_F(WindowsBuild, SecondRunPrintsAndLeavesTheSame)
{
    ProcessResult first = run_windows(WINDOWS_INIREG);
    expect_result_lines(first);
    Stores after_first = windows_stores();
    ASSERT_EQ(std::count(after_first.registry.begin(), after_first.registry.end(), '\n'), ITEMS)
        << after_first.registry;

    ProcessResult second = run_windows(WINDOWS_INIREG);
    expect_result_lines(second);
    EXPECT_EQ(timings_masked(without_cr(second.out)), timings_masked(without_cr(first.out)));
    Stores after_second = windows_stores();
    EXPECT_TRUE(after_second.ini == after_first.ini) << differing_lines(after_second.ini, after_first.ini);
    EXPECT_TRUE(after_second.registry == after_first.registry)
        << differing_lines(after_second.registry, after_first.registry);
}

TEST_F(WindowsBuild, ArgumentsChangeNothing)
{
    expect_result_lines(run_windows(WINDOWS_INIREG, {"--help", "/?", "-v", "two words", "c:\\windows\\other.ini"}));
    expect_like_linux(windows_stores());
    EXPECT_FALSE(path_exists(std::string(WINE_PREFIX) + "/drive_c/windows/other.ini"));
}

// What the Linux build leaves of a test.ini holding start, run once; its output in *out.
std::string linux_run_on(const std::string &start, std::string *out)
{
    TempDir prefix;
    EnvChanges env = {{"INIREG_PREFIX", prefix.path().c_str()}};
    // A first run sets the prefix up; the second finds the file.
    EXPECT_EQ(run_process({NATIVE_INIREG}, env).exit_status, 0);
    write_file(prefix / "drive_c/windows/test.ini", start);
    ProcessResult run = run_process({NATIVE_INIREG}, env);
    EXPECT_EQ(run.exit_status, 0);
    *out = run.out;
    return read_file(prefix / "drive_c/windows/test.ini");
}

// The Windows build's run on a test.ini holding start, in the Wine prefix
// (the file removed afterwards, as the other cases expect to find it made
// by the program); what it leaves.
std::string windows_run_on(const std::string &start)
{
    std::string ini = std::string(WINE_PREFIX) + "/drive_c/windows/test.ini";
    write_file(ini, start);
    expect_result_lines(run_windows(WINDOWS_INIREG));
    std::string left = read_file(ini);
    remove(ini.c_str());
    return left;
}

TEST_F(WindowsBuild, WorkloadOnAUtf16FileLeavesTheSameBytesAsTheLinuxBuild)
{
    // Both read every key back (a failed read would print a line) and
    // leave the same UTF-16 file.
    const std::string start = utf16_file("[test]");
    std::string linux_out;
    std::string linux_file = linux_run_on(start, &linux_out);
    EXPECT_EQ(timings_masked(linux_out), RESULT_LINES);
    std::string windows_file = windows_run_on(start);
    EXPECT_EQ(windows_file.compare(0, 2, "\xFF\xFE"), 0) << "the platform left no UTF-16 file";
    EXPECT_TRUE(windows_file == linux_file) << first_difference(windows_file, linux_file);
    EXPECT_EQ(first_difference(linux_file, utf16_file(expected_ini(ITEMS))), "");
}

TEST_F(WindowsBuild, WorkloadOnACrOnlyFileReadsEveryKeyBack)
{
    std::string linux_out;
    std::string linux_file = linux_run_on("[test]\r", &linux_out);
    EXPECT_EQ(timings_masked(linux_out), RESULT_LINES);
    // The Linux build keeps the file's line end: every line ends in a bare CR.
    EXPECT_EQ(linux_file.find('\n'), std::string::npos);
    EXPECT_EQ(std::count(linux_file.begin(), linux_file.end(), '\r'), ITEMS + 1);
    EXPECT_EQ(linux_file.back(), '\r');
    // The Windows build reads every key back too (it writes CR LF line ends).
    windows_run_on("[test]\r");
}

TEST_F(WindowsBuild, StoresMatchTheLinuxBuild)
{
    expect_result_lines(run_windows(WINDOWS_INIREG));
    expect_like_linux(windows_stores());
}

}  // namespace
