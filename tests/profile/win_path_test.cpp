// Windows paths on drive C, resolved to paths inside drive_c.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "temp_dir.h"
#include "text/win_path.h"
#include "os/path_case.h"

namespace {

// A path and what it resolves to; nullptr: refused.
struct PathCase {
    const char *path;
    const char *expected;
};

TEST(ResolveDriveCPath, MapsOrRefusesEachPath)
{
    const PathCase cases[] = {
        // The drive letter in either case, either separator.
        {"c:\\windows\\test.ini", "windows/test.ini"},
        {"C:\\WINDOWS\\Test.INI", "WINDOWS/Test.INI"},
        {"c:/windows/test.ini", "windows/test.ini"},
        {"C:\\windows/sub\\x.ini", "windows/sub/x.ini"},
        {"c:\\\\windows\\\\\\test.ini", "windows/test.ini"},
        {"c:\\test.ini", "test.ini"},
        // From the root of the current drive, C.
        {"\\test.ini", "test.ini"},
        {"/windows/test.ini", "windows/test.ini"},
        // Without a drive, or a drive without a separator: in c:\windows.
        {"test.ini", "windows/test.ini"},
        {"sub\\test.ini", "windows/sub/test.ini"},
        {"c:test.ini", "windows/test.ini"},
        {"..\\test.ini", "test.ini"},
        // "." and ".." resolved by name.
        {"c:\\windows\\.\\test.ini", "windows/test.ini"},
        {"c:\\windows\\..\\test.ini", "test.ini"},
        {"c:\\a\\b\\..\\..\\windows\\test.ini", "windows/test.ini"},
        {"c:\\windows\\...ini", "windows/...ini"},
        // Leaving the drive.
        {"c:\\..\\test.ini", nullptr},
        {"c:\\windows\\..\\..\\test.ini", nullptr},
        {"..\\..\\test.ini", nullptr},
        {"\\..\\etc\\passwd", nullptr},
        {"c:/../../../etc/passwd", nullptr},
        // Other drives, UNC and device paths.
        {"d:\\test.ini", nullptr},
        {"Z:\\tmp\\test.ini", nullptr},
        {"\\\\server\\share\\test.ini", nullptr},
        {"//server/share/test.ini", nullptr},
        {"\\\\?\\c:\\windows\\test.ini", nullptr},
        {"\\\\.\\c:\\windows\\test.ini", nullptr},
        // Names no file.
        {"", nullptr},
        {"c:", nullptr},
        {"c:\\", nullptr},
        {"c:\\windows\\", nullptr},
        {"c:\\windows\\test.ini\\", nullptr},
        {"c:\\windows\\..", nullptr},
        {"c:\\windows\\.", nullptr},
        {"\\", nullptr},
        {".", nullptr},
        // Characters Windows refuses in names.
        {"c:\\windows\\te:st.ini", nullptr},
        {"c:\\windows\\a*.ini", nullptr},
        {"c:\\windows\\a?.ini", nullptr},
        {"c:\\win|dows\\a.ini", nullptr},
        {"c:\\windows\\a\tb.ini", nullptr},
        {"c:\\windows\\\"a\".ini", nullptr},
        {"c:\\windows\\<a>.ini", nullptr},
    };
    for (const PathCase &c : cases) {
        std::string out = "unchanged";
        bool resolved = compat::resolve_drive_c_path(c.path, out);
        if (c.expected) {
            EXPECT_TRUE(resolved) << c.path;
            EXPECT_EQ(out, c.expected) << c.path;
        } else {
            EXPECT_FALSE(resolved) << c.path << " gave " << out;
            EXPECT_EQ(out, "unchanged") << c.path;
        }
    }
}

TEST(ResolveDriveCPath, RefusesNull)
{
    std::string out = "unchanged";
    EXPECT_FALSE(compat::resolve_drive_c_path(nullptr, out));
    EXPECT_EQ(out, "unchanged");
}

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
