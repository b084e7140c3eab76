// inireg-reg on HKEY_CLASSES_ROOT, the view of the user's classes over the
// machine's, and on HKEY_CURRENT_CONFIG, the current hardware profile: what
// an import puts under the machine's classes is queried and exported
// through HKCR, and the classes tree of a store an earlier build left is
// shown read-only and moved by the first import.
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "raw_store.h"
#include "reg_tool.h"

namespace {

// Import the REGEDIT4 lines (after the first line) into prefix; fails the
// case unless it succeeds silently.
void import_lines(const std::string &prefix, const std::string &lines)
{
    // The folder must outlive the run below, which reads the file from it.
    TempDir dir;
    // The header and its blank line are added here, so callers pass only key sections.
    write_file(dir / "in.reg", "REGEDIT4\r\n\r\n" + lines);
    expect_silent_success(run_inireg_reg(prefix, {"import", dir / "in.reg"}));
}

// The subkey has a value of its own so that the cases can tell output that descends into subkeys
// from output that only names them.
const char MACHINE_AVI[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.avi]\r\n"
    "@=\"avifile\"\r\n"
    "\"Content Type\"=\"video/avi\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.avi\\OpenWithList]\r\n"
    "\"x\"=\"1\"\r\n";

TEST(RegRoots, QueryAndExportOfHkcrShowWhatAnImportPutUnderTheMachinesClasses)
{
    TempPrefix prefix;
    import_lines(prefix.path(), MACHINE_AVI);
    // The key is typed as .AVI but printed with its stored spelling. Without /s the subkey is only
    // named, so its value x does not appear.
    ProcessResult query = run_inireg_reg(prefix.path(), {"query", "HKCR\\.AVI"});
    EXPECT_EQ(query.exit_status, 0) << query.err;
    EXPECT_EQ(query.out,
              "\nHKEY_CLASSES_ROOT\\.avi\n"
              "    (Default)    REG_SZ    avifile\n"
              "    Content Type    REG_SZ    video/avi\n"
              "\nHKEY_CLASSES_ROOT\\.avi\\OpenWithList\n");
    // With /v only the one value is printed, and its name too is matched without regard to case.
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKEY_CLASSES_ROOT\\.avi", "/v", "content type"}).out,
              "\nHKEY_CLASSES_ROOT\\.avi\n    Content Type    REG_SZ    video/avi\n\n");
    // Export descends without being asked, so here x is written, and HKCR is spelled out in full.
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"export", "HKCR\\.avi"}).out,
              "REGEDIT4\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.avi]\r\n"
              "@=\"avifile\"\r\n"
              "\"Content Type\"=\"video/avi\"\r\n"
              "\r\n"
              "[HKEY_CLASSES_ROOT\\.avi\\OpenWithList]\r\n"
              "\"x\"=\"1\"\r\n"
              "\r\n");
    // The message repeats the key as typed, with the short root name.
    expect_error(run_inireg_reg(prefix.path(), {"query", "HKCR\\.mpg"}),
                 "no such key: HKCR\\.mpg" + where(prefix.path()));

    // The user's classes come first, key by key and value by value.
    import_lines(prefix.path(),
                 "[HKEY_CURRENT_USER\\Software\\Classes\\.avi]\r\n@=\"mine\"\r\n"
                 "[HKEY_CURRENT_USER\\Software\\Classes\\.avi\\Mine]\r\n");
    // The user's default "mine" hides "avifile", while Content Type, which the user's key lacks,
    // still shows from the machine's. Subkeys of both sides are merged in order of name.
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKCR\\.avi", "/s"}).out,
              "\nHKEY_CLASSES_ROOT\\.avi\n"
              "    (Default)    REG_SZ    mine\n"
              "    Content Type    REG_SZ    video/avi\n"
              "\nHKEY_CLASSES_ROOT\\.avi\\Mine\n"
              "\nHKEY_CLASSES_ROOT\\.avi\\OpenWithList\n"
              "    x    REG_SZ    1\n\n");
}

TEST(RegRoots, ChangesThroughHkcrGoWhereThePlatformPutsThem)
{
    TempPrefix prefix;
    // The order of the sections matters: the first makes .mine among the user's classes, so the
    // write through HKCR that follows lands there. Neither side has .new, so that one goes to the
    // machine's.
    import_lines(prefix.path(),
                 "[HKEY_CURRENT_USER\\Software\\Classes\\.mine]\r\n"
                 "[HKEY_CLASSES_ROOT\\.mine]\r\n\"to\"=\"the user's key\"\r\n"
                 "[HKEY_CLASSES_ROOT\\.new]\r\n\"to\"=\"the machine's\"\r\n");
    // No .mine may turn up under the machine's classes. The hexadecimal is the 13 characters of
    // "the machine's", type 1 being REG_SZ.
    EXPECT_EQ(stored(prefix.path(), "Software\\Classes"),
              "[Software\\Classes]\n[Software\\Classes\\.new]\n  to|1|746865206d616368696e652773\n");
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKCU\\Software\\Classes\\.mine"}).out,
              "\nHKEY_CURRENT_USER\\Software\\Classes\\.mine\n    to    REG_SZ    the user's key\n\n");

    // A deletion takes the key or value from the user's classes and the machine's.
    import_lines(prefix.path(), "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.mine]\r\n\"to\"=\"below\"\r\n");
    // Both sides now hold "to". Were only the user's removed, the machine's "below" would show
    // through in the next query; the lone line end means the key is still there but has nothing to
    // print.
    expect_silent_success(run_inireg_reg(prefix.path(), {"delete", "HKCR\\.mine", "/v", "to", "/f"}));
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKCR\\.mine"}).out, "\n");
    // The same holds for the key itself: a .mine left on either side would still be found through
    // HKCR.
    expect_silent_success(run_inireg_reg(prefix.path(), {"delete", "HKCR\\.mine", "/f"}));
    expect_error(run_inireg_reg(prefix.path(), {"query", "HKCR\\.mine"}),
                 "no such key: HKCR\\.mine" + where(prefix.path()));
    // The user's Classes key stays, now empty.
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKCU\\Software\\Classes"}).out, "\n");
    // Even /f does not get past the refusal to delete a root, and this message carries no ending
    // about the prefix.
    expect_error(run_inireg_reg(prefix.path(), {"delete", "HKCR", "/f"}),
                 "a root key cannot be deleted: HKCR (/va deletes its values)");
}

TEST(RegRoots, HkccIsTheCurrentHardwareProfile)
{
    TempPrefix prefix;
    import_lines(prefix.path(), "[HKEY_CURRENT_CONFIG\\Software\\Fonts]\r\n\"LogPixels\"=dword:00000060\r\n");
    // The import went through HKCC, but the key is found under HKLM. The dword 00000060 is stored
    // lowest byte first, hence 60000000.
    EXPECT_EQ(stored(prefix.path(), "System\\CurrentControlSet\\Hardware Profiles\\Current\\Software"),
              "[System\\CurrentControlSet\\Hardware Profiles\\Current\\Software]\n"
              "[System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts]\n"
              "  LogPixels|4|60000000\n");
    // Software has no values of its own, so /s prints no block for it and starts at Fonts.
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "hkcc\\SOFTWARE", "/s"}).out,
              "\nHKEY_CURRENT_CONFIG\\Software\\Fonts\n    LogPixels    REG_DWORD    0x60\n\n");
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"export", "HKEY_CURRENT_CONFIG\\Software\\Fonts"}).out,
              "REGEDIT4\r\n\r\n[HKEY_CURRENT_CONFIG\\Software\\Fonts]\r\n\"LogPixels\"=dword:00000060\r\n\r\n");
    expect_error(run_inireg_reg(prefix.path(), {"delete", "HKCC", "/f"}),
                 "a root key cannot be deleted: HKCC (/va deletes its values)");
    // Deleting Fonts must leave its parent Software in place, as the listing below shows.
    expect_silent_success(run_inireg_reg(prefix.path(), {"delete", "HKCC\\Software\\Fonts", "/f"}));
    EXPECT_EQ(stored(prefix.path(), "System\\CurrentControlSet\\Hardware Profiles\\Current"),
              "[System\\CurrentControlSet\\Hardware Profiles\\Current]\n"
              "[System\\CurrentControlSet\\Hardware Profiles\\Current\\Software]\n");
}

TEST(RegRoots, AnEarlierStoresClassesAreQueriedReadOnlyAndMovedByTheFirstImport)
{
    TempPrefix prefix;
    make_folders(prefix / "drive_c/windows");
    // A fatal failure inside the helper would only return from the helper; the macro ends this
    // case as well.
    ASSERT_NO_FATAL_FAILURE(write_earlier_classes_store(prefix / "registry"));
    // The store's bytes are kept from before the first run, to show below that a query leaves them
    // as they were.
    std::string data = read_file(prefix / "registry/data.mdb");
    // Expected both before and after the move, so one string serves both queries. It mixes the two
    // sides: "user" is absent from the machine's own key further down.
    const std::string avi =
        "\nHKEY_CLASSES_ROOT\\.avi\n"
        "    (Default)    REG_SZ    avifile\n"
        "    Content Type    REG_SZ    video/avi\n"
        "    machine    REG_SZ    m\n"
        "    Same    REG_SZ    same\n"
        "    user    REG_SZ    u\n"
        "\nHKEY_CLASSES_ROOT\\.avi\\OpenWithList\n"
        "HKEY_CLASSES_ROOT\\.avi\\Other\n";
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKCR\\.avi"}).out, avi);
    EXPECT_EQ(read_file(prefix / "registry/data.mdb"), data) << "a query changes nothing";

    // The imported key has nothing to do with .avi: an import of any such key is enough to move
    // the old tree.
    import_lines(prefix.path(), "[HKEY_CLASSES_ROOT\\.new]\r\n");
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKCR\\.avi"}).out, avi);
    // Read directly, the machine's key is spelled .AVI and lacks the value "user", which the
    // merged view above shows.
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKLM\\Software\\Classes\\.avi"}).out,
              "\nHKEY_LOCAL_MACHINE\\Software\\Classes\\.AVI\n"
              "    (Default)    REG_SZ    avifile\n"
              "    Content Type    REG_SZ    video/avi\n"
              "    machine    REG_SZ    m\n"
              "    Same    REG_SZ    same\n"
              "\nHKEY_LOCAL_MACHINE\\Software\\Classes\\.AVI\\OpenWithList\n"
              "HKEY_LOCAL_MACHINE\\Software\\Classes\\.AVI\\Other\n");
    // The machine's classes now have "avifile" as the default of this key, and the differing
    // "machine default" is kept here instead of being lost.
    EXPECT_EQ(run_inireg_reg(prefix.path(), {"query", "HKLM\\Software\\inireg\\Classes set aside\\.avi"}).out,
              "\nHKEY_LOCAL_MACHINE\\Software\\inireg\\Classes set aside\\.AVI\n"
              "    (Default)    REG_SZ    machine default\n\n");
}

}  // namespace
