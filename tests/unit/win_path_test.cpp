// Windows paths on drive C, resolved to paths inside drive_c.
#include <gtest/gtest.h>

#include <string>

#include "text/win_path.h"

namespace {

// The current folder of drive C that the cases resolve against, c:\app\conf.
const char CURRENT[] = "app/conf";

// A path, whether it is taken from the current folder, and what it resolves
// to against CURRENT; nullptr: refused.
struct PathCase {
    const char *path;
    bool from_current;
    const char *expected;
};

TEST(ResolveDriveCPath, MapsOrRefusesEachPath)
{
    const PathCase cases[] = {
        // The drive letter in either case, either separator.
        {"c:\\windows\\test.ini", false, "windows/test.ini"},
        {"C:\\WINDOWS\\Test.INI", false, "WINDOWS/Test.INI"},
        {"c:/windows/test.ini", false, "windows/test.ini"},
        {"C:\\windows/sub\\x.ini", false, "windows/sub/x.ini"},
        {"c:\\\\windows\\\\\\test.ini", false, "windows/test.ini"},
        {"c:\\test.ini", false, "test.ini"},
        // From the root of the current drive, C.
        {"\\test.ini", false, "test.ini"},
        {"/windows/test.ini", false, "windows/test.ini"},
        // A bare name: in c:\windows.
        {"test.ini", false, "windows/test.ini"},
        {"...ini", false, "windows/...ini"},
        // A folder part without a drive, or a drive without a separator:
        // from the current folder.
        {".\\test.ini", true, "app/conf/test.ini"},
        {"./test.ini", true, "app/conf/test.ini"},
        {"sub\\test.ini", true, "app/conf/sub/test.ini"},
        {"sub/deeper\\test.ini", true, "app/conf/sub/deeper/test.ini"},
        {"..\\test.ini", true, "app/test.ini"},
        {"..\\..\\x\\test.ini", true, "x/test.ini"},
        {"c:test.ini", true, "app/conf/test.ini"},
        {"C:sub\\test.ini", true, "app/conf/sub/test.ini"},
        {"c:..\\test.ini", true, "app/test.ini"},
        // "." and ".." resolved by name.
        {"c:\\windows\\.\\test.ini", false, "windows/test.ini"},
        {"c:\\windows\\..\\test.ini", false, "test.ini"},
        {"c:\\a\\b\\..\\..\\windows\\test.ini", false, "windows/test.ini"},
        {"c:\\windows\\...ini", false, "windows/...ini"},
        // ".." at the drive's root stays there, as on the platform: no path
        // leads out of drive C.
        {"c:\\..\\test.ini", false, "test.ini"},
        {"c:\\windows\\..\\..\\test.ini", false, "test.ini"},
        {"..\\..\\..\\test.ini", true, "test.ini"},
        {"c:..\\..\\..\\test.ini", true, "test.ini"},
        {"\\..\\etc\\passwd", false, "etc/passwd"},
        {"c:/../../../etc/passwd", false, "etc/passwd"},
        // Other drives, UNC and device paths.
        {"d:\\test.ini", false, nullptr},
        {"d:test.ini", false, nullptr},
        {"Z:\\tmp\\test.ini", false, nullptr},
        {"\\\\server\\share\\test.ini", false, nullptr},
        {"//server/share/test.ini", false, nullptr},
        {"\\\\?\\c:\\windows\\test.ini", false, nullptr},
        {"\\\\.\\c:\\windows\\test.ini", false, nullptr},
        // Names no file.
        {"", false, nullptr},
        {"c:", false, nullptr},
        {"c:\\", false, nullptr},
        {"c:\\windows\\", false, nullptr},
        {"c:\\windows\\test.ini\\", false, nullptr},
        {"c:\\windows\\..", false, nullptr},
        {"c:\\windows\\.", false, nullptr},
        {"\\", false, nullptr},
        {".", false, nullptr},
        {".\\", true, nullptr},
        {"sub\\..", true, nullptr},
        {"c:.", true, nullptr},
        // Characters Windows refuses in names.
        {"c:\\windows\\te:st.ini", false, nullptr},
        {"c:\\windows\\a*.ini", false, nullptr},
        {"c:\\windows\\a?.ini", false, nullptr},
        {"c:\\win|dows\\a.ini", false, nullptr},
        {"c:\\windows\\a\tb.ini", false, nullptr},
        {"c:\\windows\\\"a\".ini", false, nullptr},
        {"c:\\windows\\<a>.ini", false, nullptr},
        {"a>\\b.ini", true, nullptr},
    };
    for (const PathCase &c : cases) {
        EXPECT_EQ(compat::needs_current_folder(c.path), c.from_current) << c.path;
        std::string out = "unchanged";
        bool resolved = compat::resolve_drive_c_path(c.path, CURRENT, out);
        if (c.expected) {
            EXPECT_TRUE(resolved) << c.path;
            EXPECT_EQ(out, c.expected) << c.path;
        } else {
            EXPECT_FALSE(resolved) << c.path << " gave " << out;
            EXPECT_EQ(out, "unchanged") << c.path;
        }
    }
}

TEST(ResolveDriveCPath, TakesNamesFromTheCurrentFolderOnDiskAsTheyAre)
{
    struct Case {
        const char *current;
        const char *path;
        const char *expected;  // nullptr: refused
    };
    const Case cases[] = {
        // The drive's root as the current folder.
        {"", ".\\test.ini", "test.ini"},
        {"", "c:test.ini", "test.ini"},
        {"", "sub\\test.ini", "sub/test.ini"},
        {"", "..\\test.ini", "test.ini"},
        // A name on disk that Windows could not spell is one name all the same.
        {"a\\b", ".\\test.ini", "a\\b/test.ini"},
        {"a\\b", "..\\test.ini", "test.ini"},
        // Bare names and paths from the root never look at it.
        {"a\\b", "test.ini", "windows/test.ini"},
        {"a\\b", "c:\\test.ini", "test.ini"},
    };
    for (const Case &c : cases) {
        std::string out = "unchanged";
        bool resolved = compat::resolve_drive_c_path(c.path, c.current, out);
        SCOPED_TRACE(std::string(c.path) + " from \"" + c.current + "\"");
        EXPECT_EQ(resolved, c.expected != nullptr) << out;
        EXPECT_EQ(out, c.expected ? c.expected : "unchanged");
    }
}

TEST(ResolveDriveCPath, RefusesNull)
{
    std::string out = "unchanged";
    EXPECT_FALSE(compat::needs_current_folder(nullptr));
    EXPECT_FALSE(compat::resolve_drive_c_path(nullptr, CURRENT, out));
    EXPECT_EQ(out, "unchanged");
}

}  // namespace
