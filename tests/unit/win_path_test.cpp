// Windows paths on drive C, resolved to paths inside drive_c.
#include <gtest/gtest.h>

#include <string>

#include "text/win_path.h"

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

}  // namespace
