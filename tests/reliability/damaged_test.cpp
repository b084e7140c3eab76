// inireg on damaged and strange stores: a registry store that cannot be
// opened makes the key's creation fail cleanly and is left as it was; an
// INI file of strange bytes is written and read as any other, its foreign
// content kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "damages.h"
#include "expected_output.h"
#include "files.h"
#include "programs.h"
#include "snapshot.h"

namespace {

// ---- The registry store ----

class DamagedRegistry : public ::testing::TestWithParam<StoreDamage> {};

TEST_P(DamagedRegistry, MakesTheKeysCreationFailAndIsLeftAsItWas)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    ASSERT_TRUE(is_two_result_lines(run_inireg(prefix).out));
    std::string registry = prefix + "/registry";
    GetParam().apply(registry);
    // For a valid LMDB store, finding out what it holds takes a reader's
    // slot in LMDB's lock file: only that may change.
    SnapshotRules rules;
    if (GetParam().readable_lmdb)
        rules.ignore_bytes = {"lock.mdb"};
    Snapshot before = snapshot(prefix, rules);

    for (int run_number = 0; run_number < 2; ++run_number) {
        ProcessResult run = run_inireg(prefix);
        EXPECT_EQ(run.signal, 0) << "inireg was killed by signal " << run.signal;
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(first_difference(figures_as_n(run.out), INI_RESULT_LINE + KEY_FAILURE), "")
            << "run " << run_number;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(snapshot(prefix, rules), before) << "run " << run_number;
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedRegistry, ::testing::ValuesIn(store_damages()),
                         [](const ::testing::TestParamInfo<StoreDamage> &info) { return std::string(info.param.name); });

// ---- Strange INI files ----

struct StrangeFile {
    const char *name;
    std::string bytes;
    bool keeps_start;  // holds no [test] section: the run adds one after every byte of it
};

std::vector<StrangeFile> strange_files()
{
    return {
        {"BinaryBytes", noise(4096, 3), false},
        {"NulBytes", std::string("[other]\r\nk=v\0w\r\n\0\0\0\r\n", 22), true},
        {"ByteOrderMark", "\xEF\xBB\xBF[other]\r\nk=v\r\n", true},
        {"MegabyteLine", "[other]\r\nk=" + std::string(1 << 20, 'x') + "\r\n", true},
        {"UnterminatedHeaders", "[test\r\nKey1=not in a section\r\n[other\r\n", true},
        {"MixedLineEnds", "[other]\nk=v\r\n; note\nz=1\r\n[test]\nKey3=old\r\nKey4=Value number 4", false},
        {"NoFinalLineEnd", "[other]\r\nk=v", true},
        {"ExistingTestSectionOtherCase", "; mine\r\n[TEST]\r\n  kEY7 = \"quoted old\"  \r\nother=kept\r\n", false},
        {"TenMegabytes", std::string(10 << 20, '\n'), true},
    };
}

void PrintTo(const StrangeFile &file, std::ostream *out)
{
    *out << file.name << " (" << file.bytes.size() << " bytes)";
}

class StrangeIni : public ::testing::TestWithParam<StrangeFile> {};

TEST_P(StrangeIni, IsWrittenAndReadAndKeepsWhatItHeld)
{
    const StrangeFile &file = GetParam();
    TempDir dir;
    std::string prefix = dir / "prefix";
    make_folders(prefix + "/drive_c/windows");
    std::string ini = prefix + "/drive_c/windows/test.ini";
    write_file(ini, file.bytes);

    ProcessResult run = run_inireg(prefix);
    EXPECT_EQ(run.signal, 0) << "inireg was killed by signal " << run.signal;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(is_two_result_lines(run.out)) << run.out.substr(0, 2000);
    StoreView view = view_stores(prefix);
    for (long i = 0; i < ITEMS; ++i)
        EXPECT_EQ(view.ini[i], value_text(i)) << "Key" << i;
    std::string after = read_file(ini);
    if (file.keeps_start) {
        EXPECT_EQ(first_difference(after.substr(0, file.bytes.size()), file.bytes), "")
            << "the file's own bytes changed";
    }
    // A second run finds every text in place and changes no byte.
    ProcessResult again = run_inireg(prefix);
    EXPECT_TRUE(is_two_result_lines(again.out));
    EXPECT_EQ(first_difference(read_file(ini), after), "");
}

INSTANTIATE_TEST_SUITE_P(Files, StrangeIni, ::testing::ValuesIn(strange_files()),
                         [](const ::testing::TestParamInfo<StrangeFile> &info) {
                             return std::string(info.param.name);
                         });

TEST(StrangeIni, ForeignLinesInTheTestSectionAreKeptByteForByte)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    make_folders(prefix + "/drive_c/windows");
    std::string ini = prefix + "/drive_c/windows/test.ini";
    std::string head = "\xEF\xBB\xBF; mine\n[TEST]\n  kEY7 = \"quoted old\"  \n\x01\x02 junk\nother=kept\n";
    write_file(ini, head + "[after]\nz=1\n");
    ProcessResult run = run_inireg(prefix);
    EXPECT_TRUE(is_two_result_lines(run.out));
    std::string expected = "\xEF\xBB\xBF; mine\n[TEST]\n  kEY7 = Value number 7\n\x01\x02 junk\nother=kept\n";
    for (long i = 0; i < ITEMS; ++i) {
        if (i != 7)
            expected += "Key" + std::to_string(i) + "=" + value_text(i) + "\n";
    }
    expected += "[after]\nz=1\n";
    EXPECT_EQ(first_difference(read_file(ini), expected), "");
}

}  // namespace
