// Windows names match the files on disk without regard to case: finding
// the spelling on disk, in real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "files.h"
#include "os/path_case.h"

namespace {

// A path relative to drive_c and the spelling it takes.
struct PathCase {
    const char *path;
    const char *expected;
};

TEST(MatchExistingCase, TakesTheSpellingOnDiskAndKeepsNewNamesAsGiven)
{
    TempDir root;
    ASSERT_EQ(mkdir((root / "windows").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "windows/Sub").c_str(), 0755), 0);
    write_file(root / "windows/Test.ini", "");
    write_file(root / "windows/exact.ini", "");
    write_file(root / "windows/EXACT.INI", "");
    const PathCase cases[] = {
        {"windows/test.ini", "windows/Test.ini"},
        {"WINDOWS/TEST.INI", "windows/Test.ini"},
        {"Windows/sub/new.ini", "windows/Sub/new.ini"},
        // A name that exists as given stays as it is, even with other spellings beside it.
        {"windows/exact.ini", "windows/exact.ini"},
        {"windows/Exact.Ini", "windows/EXACT.INI"},
        // Past the first name that matches nothing, names stay as given.
        {"windows/New/Folder/x.ini", "windows/New/Folder/x.ini"},
        {"other/windows/test.ini", "other/windows/test.ini"},
    };
    for (const PathCase &c : cases)
        EXPECT_EQ(compat::os::match_existing_case(root.path(), c.path), c.expected) << c.path;
}

}  // namespace
