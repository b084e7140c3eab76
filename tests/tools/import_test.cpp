// inireg-reg import: what export writes comes back byte for byte; every
// form of line that the platform's regedit writes, in REGEDIT4 and in its
// UTF-16 version 5.00 files, whose characters outside Windows-1252 become
// '?'; and a bad line, two names that become one, or a store that cannot
// take the changes, imports nothing at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "reg_tool.h"
#include "snapshot.h"

namespace {

// Declared as an array, not a pointer, so that sizeof HEAD4 - 1 gives its length, 45 bytes, where
// a good line is put in later. It ends with an open [key] line, so a value line can follow at
// once. A line more or less here would move every line number that the error tests expect.
const char HEAD4[] = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\n";

// Import file in prefix; returns the run.
ProcessResult import(const std::string &prefix, const std::string &file)
{
    // The result comes back unchecked: callers pass it to expect_silent_success or expect_error,
    // or compare its streams themselves.
    return run_inireg_reg(prefix, {"import", file});
}

// The tree goes from the fixture's store to a file, then into a second store. Comparing the second
// export with EXPORTED is not enough, as two stores that differ in a final NUL can give the same
// text, so the stored bytes are looked at too.
TEST_F(IniregRegTool, WhatExportWritesImportsAsItWas)
{
    std::string file = prefix_ / "tree.reg";
    expect_silent_success(run({"export", KEY, file}));
    // A folder apart from the fixture's prefix, so whatever is found there later can have come
    // from the file alone.
    TempDir other;
    expect_silent_success(import(other.path(), file));
    EXPECT_EQ(run_inireg_reg(other.path(), {"export", KEY}).out, EXPORTED);
    // Each value's bytes: a quoted text is imported without a NUL, as the
    // program writes its texts; "Quote..." had one, which export leaves out.
    EXPECT_EQ(stored(other.path(), "Software\\Export\\Sub B"), "[Software\\Export\\Sub B]\n[Software\\Export\\Sub B\\Deep]\n  x|1|79\n");
    // The dump has a line "  name|type|bytes in hexadecimal" for each value, so "x"="y" reads "
    // x|1|79". The searches below take in the line break on both sides: a longer name, another
    // type or one more byte at the end fails them.
    std::string top = stored(other.path(), "Software\\Export");
    // The default value has an empty name, hence the '|' right after the blanks. The nine bytes
    // are "top level" with no 00 after them.
    EXPECT_NE(top.find("\n  |1|746f70206c6576656c\n"), std::string::npos) << top;
    // The name and the data are back without the file's escapes: 22 is a plain quote and 5c a
    // single backslash.
    EXPECT_NE(top.find("\n  Quote \"q\" \\ back|1|736179202268692220433a5c70617468\n"), std::string::npos) << top;
    // A REG_DWORD of two bytes instead of four stays two bytes long; it must not be filled up to
    // 01020000 on the way through the file.
    EXPECT_NE(top.find("\n  Short|4|0102\n"), std::string::npos) << top;
    // Here the final 00 is kept, and the line break inside the text is the bytes 0d 0a.
    EXPECT_NE(top.find("\n  Lines|1|6f6e650d0a74776f00\n"), std::string::npos) << top;

    // Imported again over itself, nothing changes.
    expect_silent_success(import(prefix_.path(), file));
    EXPECT_EQ(exported(), EXPORTED);
}

// Values are set through the registry calls, exported, imported into a new store and exported
// again. What matters is whether a NUL followed the counted bytes when the value was set: that
// difference has to survive the file, or the second export would differ from the first.
TEST(ImportExport, TextsOfEveryKindComeBackAsTheyRead)
{
    // This stands before the first registry call because the calls below must write to the store
    // that source.path() names, which the tool then exports.
    TempPrefix source;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Texts", &key), ERROR_SUCCESS);
    // Each as given to RegSetValueExA: the data, then the byte after it.
    const struct {
        const char *name;
        DWORD type;
        // One byte longer than size, and that last byte is what tells the two groups apart: a NUL
        // in the first three rows, an X in the others. Strings with a NUL inside are built with an
        // explicit length, as the plain constructor would stop at the first NUL.
        std::string buffer;
        // The count given to the call, 3 in each row, which leaves the fourth byte of buffer
        // uncounted.
        DWORD size;
    } texts[] = {
        {"counted", REG_SZ, std::string("abc\0", 4), 3},
        {"counted list", REG_MULTI_SZ, std::string("a\0b\0", 4), 3},
        {"counted path", REG_EXPAND_SZ, std::string("%a%\0", 4), 3},
        {"cut", REG_SZ, "abcX", 3},
        {"cut list", REG_MULTI_SZ, std::string("a\0bX", 4), 3},
        {"cut path", REG_EXPAND_SZ, "%a%X", 3},
    };
    // The call gets a pointer into the whole buffer, so the byte after the counted ones is there
    // to be read. An assertion, since the comparisons below make no sense with a value missing.
    for (const auto &text : texts)
        ASSERT_EQ(RegSetValueExA(key, text.name, 0, text.type, reinterpret_cast<const BYTE *>(text.buffer.data()),
                                 text.size),
                  ERROR_SUCCESS)
            << text.name;
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The data as a read gives it: with the NUL counted after it, or
    // without one for a text cut short, which a quoted text cannot say.
    const std::string expected = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Texts]\r\n"
                                 "\"counted\"=\"abc\"\r\n"
                                 "\"counted list\"=hex(7):61,00,62,00\r\n"
                                 "\"counted path\"=hex(2):25,61,25,00\r\n"
                                 "\"cut\"=hex(1):61,62,63\r\n"
                                 "\"cut list\"=hex(7):61,00,62\r\n"
                                 "\"cut path\"=hex(2):25,61,25\r\n"
                                 "\r\n";
    ProcessResult out = run_inireg_reg(source.path(), {"export", "HKLM\\Software\\Texts"});
    EXPECT_EQ(out.exit_status, 0) << out.err;
    EXPECT_EQ(out.out, expected);

    TempDir dir;
    std::string other = dir / "prefix";
    // The export's standard output becomes the file unchanged, CRLF line ends included.
    write_file(dir / "texts.reg", out.out);
    expect_silent_success(import(other, dir / "texts.reg"));
    // "counted" and "cut" hold the same bytes, 616263; the mark "as stored" alone tells them
    // apart. The two lists differ in their bytes as well: 61006200 with the NUL that followed the
    // data, 610062 without it.
    EXPECT_EQ(stored(other, "Software\\Texts"), "[Software\\Texts]\n"
                                                       "  counted|1|616263\n"
                                                       "  counted list|7|61006200\n"
                                                       "  counted path|2|25612500\n"
                                                       "  cut|1|616263|as stored\n"
                                                       "  cut list|7|610062|as stored\n"
                                                       "  cut path|2|256125|as stored\n");
    // The mark has to be acted on as well as kept: without it "cut" would come back as "abc" in
    // quotes instead of hex(1):61,62,63.
    EXPECT_EQ(run_inireg_reg(other, {"export", "HKLM\\Software\\Texts"}).out, expected);
}

struct Form {
    // Also the source of the generated test's name, so two rows must still differ once their
    // punctuation has become '_'.
    const char *what;
    std::string lines;   // after HEAD4
    // Values stand in the order of their names, not of the file: n, x, t, q in the hex(N) row come
    // back as n, q, t, x. Subkeys follow the key's own values, each under its own bracketed line.
    std::string stored;  // what the store then holds below HKLM\Software\T
};

class ImportForms : public ::testing::TestWithParam<Form> {};

// Each row is imported into a prefix of its own, so no value of another row can show up in the
// dump. Success must be silent, which rules out a warning for an unusual but valid form.
TEST_P(ImportForms, BecomeTheValuesTheyDescribe)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    write_file(dir / "in.reg", HEAD4 + GetParam().lines);
    expect_silent_success(import(prefix, dir / "in.reg"));
    // The first line is the same for every row because HEAD4's key line alone makes the key, even
    // where no value is left in it.
    EXPECT_EQ(stored(prefix, "Software\\T"), "[Software\\T]\n" + GetParam().stored);
}

// A dword is stored with its lowest byte first: 1234abcd becomes cdab3412, and the short form 1
// becomes 01000000. The N of hex(N) is itself hexadecimal, so hex(63) is type 99 and hex(b) type
// 11. Names match in any case, and the first spelling stays with the last data: "a"="1" then
// "A"="2" leaves a with 32. Deleting a value or key that does not exist is no error. A key name
// ends at the last ']' of its line, as in a]b.
INSTANTIATE_TEST_SUITE_P(
    Lines, ImportForms,
    ::testing::Values(
        Form{"a quoted text", "\"a\"=\"text\"\r\n", "  a|1|74657874\n"},
        Form{"escapes", "\"q \\\"x\\\" \\\\ \\r\\n\"=\"\\\"\\\\\\r\\n\"\r\n", "  q \"x\" \\ \r\n|1|225c0d0a\n"},
        Form{"the default value", "@=\"d\"\r\n", "  |1|64\n"},
        Form{"an empty text", "\"e\"=\"\"\r\n", "  e|1|\n"},
        Form{"dword", "\"a\"=dword:1234abcd\r\n\"b\"=dword:1\r\n\"c\"=dword:FFFFFFFF\r\n",
             "  a|4|cdab3412\n  b|4|01000000\n  c|4|ffffffff\n"},
        Form{"hex", "\"b\"=hex:00,7f,FF\r\n\"e\"=hex:\r\n", "  b|3|007fff\n  e|3|\n"},
        Form{"hex(N)", "\"n\"=hex(0):\r\n\"x\"=hex(2):25,41,25,00\r\n\"t\"=hex(63):01\r\n\"q\"=hex(b):01,02,03,04,05,06,07,08\r\n",
             "  n|0|\n  q|11|0102030405060708\n  t|99|01\n  x|2|25412500\n"},
        Form{"hex texts without a final NUL, which read as they are",
             "\"a\"=hex(1):61,62\r\n\"b\"=hex(2):25,41\r\n\"c\"=hex(7):61,00,62\r\n\"d\"=hex(1):61,00\r\n",
             "  a|1|6162|as stored\n  b|2|2541|as stored\n  c|7|610062|as stored\n  d|1|6100\n"},
        Form{"bytes that go on over lines", "\"c\"=hex:01,\\\r\n  02,\\\r\n\t03\r\n\"d\"=hex(7):\\\r\n  61,00,00\r\n",
             "  c|3|010203\n  d|7|610000\n"},
        Form{"blanks, comments and LF line ends", "\n; a comment\n  \"a\" = \"b\"  \n\t\"c\"=dword:2 ; why\n\n",
             "  a|1|62\n  c|4|02000000\n"},
        Form{"a later line wins", "\"a\"=\"1\"\r\n\"A\"=\"2\"\r\n", "  a|1|32\n"},
        Form{"deletions", "\"a\"=\"1\"\r\n\"b\"=\"2\"\r\n@=\"3\"\r\n\"a\"=-\r\n@=-\r\n\"missing\"=-\r\n"
                          "[HKEY_LOCAL_MACHINE\\Software\\T\\Gone\\Deep]\r\n\"x\"=\"y\"\r\n"
                          "[-HKEY_LOCAL_MACHINE\\Software\\T\\Gone]\r\n[-HKEY_LOCAL_MACHINE\\Software\\T\\Never]\r\n",
             "  b|1|32\n"},
        Form{"keys without values, by short root names too", "[HKLM\\Software\\T\\Empty]\r\n[hklm\\software\\t\\more\\]\r\n",
             "[Software\\T\\Empty]\n[Software\\T\\more]\n"},
        Form{"a key name holding ']'", "[HKEY_LOCAL_MACHINE\\Software\\T\\a]b]\r\n\"v\"=\"w\"\r\n",
             "[Software\\T\\a]b]\n  v|1|77\n"}),
    [](const ::testing::TestParamInfo<Form> &info) {
        // gtest takes only letters, digits and '_' in a parameterized test's name and wants each
        // name once in its suite. "hex(N)" becomes hex_N_.
        std::string name;
        // The cast matters because isalnum is undefined for a negative char, which a byte above 7F
        // can be.
        for (const char *c = info.param.what; *c; ++c)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// In a UTF-16 file the data of text types are UTF-16 too, so they shrink on import: hex(7) with
// 61,00 00,00 ac,20 00,00 00,00 is "a", a NUL, the euro sign and two NULs, stored as 61 00 80 00
// 00. The value "b" has the bytes 41,00 under plain hex: and keeps both. U+0081, which
// Windows-1252 gives no character, still goes through as the byte 81.
TEST(ImportVersion5, ReadsRegeditsUtf16FilesIntoTheAnsiCodePage)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    write_file(dir / "in.reg",
               utf16_file(u"Windows Registry Editor Version 5.00\r\n\r\n"
                          u"[HKEY_LOCAL_MACHINE\\Software\\T\\caf\u00e9]\r\n"
                          u"\"\u20ac \u0178 \u0081\"=\"\u00ff\\r\\n\"\r\n"
                          u"\"e\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                          u"\"m\"=hex(7):61,00,00,00,ac,20,00,00,00,00\r\n"
                          u"\"s\"=hex(1):41,00,00,00\r\n"
                          u"\"b\"=hex:41,00\r\n"
                          u"\"d\"=dword:00000010\r\n"
                          u"\"x\"=hex(3):01\r\n"));
    // Silence is part of the result: had a character here been replaced by '?', a warning would
    // stand on standard error.
    expect_silent_success(import(prefix, dir / "in.reg"));
    // The texts and the data of hex(1), hex(2) and hex(7) in Windows-1252;
    // other data as they are.
    EXPECT_EQ(stored(prefix, "Software\\T\\caf\xe9"), "[Software\\T\\caf\xe9]\n"
                                                     "  b|3|4100\n"
                                                     "  d|4|10000000\n"
                                                     "  e|2|25412500\n"
                                                     "  m|7|6100800000\n"
                                                     "  s|1|4100\n"
                                                     "  x|3|01\n"
                                                     "  \x80 \x9f \x81|1|ff0d0a\n");
}

// The head of the UTF-16 files below: their lines 1 to 3.
const char16_t HEAD5[] = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\n";

// A row for characters that Windows-1252 lacks where the import still succeeds: the loss is
// reported in a warning and is not an error.
struct Replaced {
    const char *what;
    std::u16string lines;  // after HEAD5
    std::string stored;    // what the store then holds below HKLM\Software\T
    size_t count;          // the characters imported as '?'
    size_t first_line;     // the line of the first
};

class ImportReplaced : public ::testing::TestWithParam<Replaced> {};

// The whole of standard error is compared, so there must be one warning with the total, not one
// for each character or line.
TEST_P(ImportReplaced, ImportsTheCharactersAsTheAnsiCallsGiveThemAndSaysSo)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    // HEAD5 is a char16_t array, and the sum is a std::u16string because lines is one.
    write_file(dir / "in.reg", utf16_file(HEAD5 + GetParam().lines));
    ProcessResult run = import(prefix, dir / "in.reg");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    const Replaced &c = GetParam();
    EXPECT_EQ(run.err, "inireg-reg: warning: " + dir / "in.reg" + ": " + std::to_string(c.count) +
                           (c.count == 1 ? " character" : " characters") +
                           " outside the ANSI code page (Windows-1252) imported as '?', the first on line " +
                           std::to_string(c.first_line) + "\n");
    // The warning alone proves little; the dump shows that the values went in, with '?' in the
    // right places.
    EXPECT_EQ(stored(prefix, "Software\\T"), "[Software\\T]\n" + c.stored);
}

// Windows-1252 has no byte for CJK, Greek or Cyrillic letters, nor for a
// lone surrogate; a character beyond U+FFFF (the emoji, U+1F600) is two
// UTF-16 code units, so two '?'.
INSTANTIATE_TEST_SUITE_P(
    Files, ImportReplaced,
    ::testing::Values(
        Replaced{"a value name", u"\"\u540d\u524d\"=\"x\"\r\n", "  ??|1|78\n", 2, 4},
        Replaced{"a string value", u"\"s\"=\"\u03a9\u03bc\u03ad\u03b3\u03b1 \U0001F600!\"\r\n",
                 "  s|1|3f3f3f3f3f203f3f21\n", 7, 4},
        Replaced{"a multi-string and an expandable string",
                 u"\"m\"=hex(7):14,04,30,04,00,00,3d,d8,00,de,00,00,00,d8,00,00,00,00\r\n"
                 u"\"e\"=hex(2):25,00,2d,4e,25,00,00,00\r\n",
                 "  e|2|253f2500\n  m|7|3f3f003f3f003f0000\n", 6, 4},
        Replaced{"a key path", u"[HKEY_LOCAL_MACHINE\\Software\\T\\\u041a\u043b\u044e\u0447\\\u4e2d]\r\n\"a\"=\"b\"\r\n",
                 "[Software\\T\\????]\n[Software\\T\\????\\?]\n  a|1|62\n", 5, 4},
        Replaced{"several lines, and comments that are not imported",
                 u"; \u4e2d\u6587\r\n\"caf\u00e9 \u20ac\"=\"1\" ; \u4e2d\r\n\"a\"=\"\u4e2d\"\r\n"
                 u"\"b\"=\"c\"\r\n\"\u65e5\"=hex(1):2d,4e,00,00\r\n",
                 "  ?|1|3f00\n  a|1|3f\n  b|1|63\n  caf\xe9 \x80|1|31\n", 3, 6},
        Replaced{"the same name twice: the later wins",
                 u"\"\u4e2d\"=\"1\"\r\n\"\u4e2d\"=\"2\"\r\n[HKEY_LOCAL_MACHINE\\Software\\T\\\u4e2d]\r\n"
                 u"[hklm\\software\\t\\\u4e2d]\r\n",
                 "  ?|1|32\n[Software\\T\\?]\n", 4, 4},
        // The platform matches names in any case, Cyrillic's too.
        Replaced{"names that differ in case only",
                 u"\"A\u4e2d\"=\"1\"\r\n\"a\u4e2d\"=\"2\"\r\n[HKEY_LOCAL_MACHINE\\Software\\T\\\u041a\u043b\u044e\u0447]\r\n"
                 u"\"x\"=\"1\"\r\n[HKEY_LOCAL_MACHINE\\Software\\T\\\u041a\u041b\u042e\u0427]\r\n\"y\"=\"2\"\r\n",
                 "  A?|1|32\n[Software\\T\\????]\n  x|1|31\n  y|1|32\n", 10, 4},
        Replaced{"one name in two keys", u"[HKEY_LOCAL_MACHINE\\Software\\T\\a]\r\n\"\u4e2d\"=\"1\"\r\n"
                                          u"[HKEY_LOCAL_MACHINE\\Software\\T\\b]\r\n\"\u65e5\"=\"2\"\r\n",
                 "[Software\\T\\a]\n  ?|1|31\n[Software\\T\\b]\n  ?|1|32\n", 2, 5},
        // As the platform's regedit writes an export from a Japanese system.
        Replaced{"a CJK export",
                 u"\r\n[HKEY_LOCAL_MACHINE\\Software\\T\\\u8a2d\u5b9a]\r\n"
                 u"\"\u540d\u524d\"=\"\u5c71\u7530 \u592a\u90ce\"\r\n"
                 u"\"Path\"=hex(2):43,00,3a,00,5c,00,e6,65,f8,66,00,00\r\n"
                 u"\"Count\"=dword:00000003\r\n"
                 u"\"List\"=hex(7):71,67,ac,4e,00,00,27,59,2a,96,00,00,00,00\r\n\r\n"
                 u"[HKEY_LOCAL_MACHINE\\Software\\T\\\u8a2d\u5b9a\\\u5c65\u6b74]\r\n"
                 u"@=\"\u6700\u65b0\"\r\n\r\n",
                 "[Software\\T\\??]\n  ??|1|3f3f203f3f\n  Count|4|03000000\n  List|7|3f3f003f3f0000\n"
                 "  Path|2|433a5c3f3f00\n[Software\\T\\??\\??]\n  |1|3f3f\n",
                 20, 5}),
    [](const ::testing::TestParamInfo<Replaced> &info) {
        // The same rule as for ImportForms. A colon and the blank after it give two '_', as in
        // the_same_name_twice__the_later_wins.
        std::string name;
        for (const char *c = info.param.what; *c; ++c)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// A row where the file is refused as a whole, unlike those of Replaced: with '?' in place, the
// second name would silently overwrite or delete what the first one stands for.
struct Collision {
    const char *what;
    std::u16string lines;  // after HEAD5
    // The line of the second name, where the clash shows; the line of the first is part of
    // what_wrong.
    size_t line;
    // The middle of the message, from the name as it would be stored to the end of "that of line N
    // (...)". The codes in brackets are the characters behind each '?', with U+003F for a real
    // question mark. The path and line before it and the reason after it are the same for each row
    // and are added by the test.
    std::string what_wrong;
};

// Two names that the platform tells apart but that are one with '?' for
// what Windows-1252 lacks: the store could keep only one of them.
const Collision COLLISIONS[] = {
    {"two value names", u"\"\u4e2d\"=\"1\"\r\n\"\u65e5\"=\"2\"\r\n", 5,
     "the value name ? (U+65E5) becomes the same as that of line 4 (U+4E2D)"},
    {"a value name and one with '?'", u"\"a?\"=\"1\"\r\n\"A\u4e2d\"=\"2\"\r\n", 5,
     "the value name A? (U+4E2D) becomes the same as that of line 4 (U+003F)"},
    {"a value deleted", u"\"\u4e2d\u6587\"=-\r\n\"\u65e5\u6587\"=\"x\"\r\n", 5,
     "the value name ?? (U+65E5 U+6587) becomes the same as that of line 4 (U+4E2D U+6587)"},
    {"two keys", u"[HKEY_LOCAL_MACHINE\\Software\\T\\\u4e2d\\x]\r\n\"a\"=\"1\"\r\n[HKLM\\Software\\T\\\u65e5]\r\n", 6,
     "the key HKEY_LOCAL_MACHINE\\Software\\T\\? (U+65E5) becomes the same as that of line 4 (U+4E2D)"},
    {"keys further down", u"[HKEY_LOCAL_MACHINE\\Software\\T\\\u4e2d\\\u65e5]\r\n[HKEY_LOCAL_MACHINE\\Software\\T\\\u4e2d\\\u6587\\x]\r\n", 5,
     "the key HKEY_LOCAL_MACHINE\\Software\\T\\?\\? (U+6587) becomes the same as that of line 4 (U+65E5)"},
    {"a key deleted", u"[-HKEY_LOCAL_MACHINE\\Software\\T\\\u4e2d]\r\n[HKEY_LOCAL_MACHINE\\Software\\T\\\u65e5]\r\n", 5,
     "the key HKEY_LOCAL_MACHINE\\Software\\T\\? (U+65E5) becomes the same as that of line 4 (U+4E2D)"},
};

// The store starts with two values, one of them really named "?". A collision that was noticed too
// late would have changed that value, so the snapshot would tell.
TEST(ImportCollisions, TwoNamesThatBecomeOneImportNothing)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    // The std::string conversion is needed because two char arrays cannot be joined with +.
    write_file(dir / "good.reg", std::string(HEAD4) + "\"kept\"=\"as it was\"\r\n\"?\"=\"a question mark\"\r\n");
    expect_silent_success(import(prefix, dir / "good.reg"));
    SnapshotRules rules;
    // bad.reg is written anew for each row, so it has to stay out of the comparison; everything
    // else in the folder, the store included, is compared.
    rules.leave_out = {"bad.reg"};
    // Taken once, after the good import and before the first bad one. Since each row is compared
    // with this same state, small changes cannot add up unseen.
    Snapshot before = snapshot(dir.path(), rules);
    for (const Collision &c : COLLISIONS) {
        SCOPED_TRACE(c.what);
        write_file(dir / "bad.reg", utf16_file(HEAD5 + c.lines));
        // The operator / binds before +, so dir / "bad.reg" is joined to a path first and the text
        // is added to it.
        expect_error(import(prefix, dir / "bad.reg"),
                     dir / "bad.reg" + ", line " + std::to_string(c.line) + ": " + c.what_wrong +
                         " with '?' for the characters outside the ANSI code page (Windows-1252), and the store "
                         "could keep only one; nothing was imported" +
                         where(prefix));
        EXPECT_EQ(snapshot(dir.path(), rules), before);
    }
    // A name that the store holds already is no other name of the file: a
    // file imported again changes what it made before.
    write_file(dir / "again.reg", utf16_file(std::u16string(HEAD5) + u"\"\u4e2d\"=\"new\"\r\n"));
    // The store already has a "?" from good.reg, and this file has a single name that becomes "?",
    // so nothing clashes within the file.
    ProcessResult again = import(prefix, dir / "again.reg");
    EXPECT_EQ(again.exit_status, 0);
    // Only the start is checked, as ImportReplaced compares the whole warning.
    EXPECT_EQ(again.err.find("inireg-reg: warning: "), 0u) << again.err;
    // The value "?" went from "a question mark" to "new" (6e6577), while "kept", which the file
    // does not name, still reads "as it was".
    EXPECT_EQ(stored(prefix, "Software\\T"), "[Software\\T]\n  ?|1|6e6577\n  kept|1|617320697420776173\n");
}

struct BadFile {
    // A plain byte string, so that it can hold UTF-16 with its zero bytes, a byte-order mark or an
    // odd number of bytes.
    std::string bytes;
    // The line as counted in bytes above. The test adds one where it puts a good line in front.
    size_t line;
    // The message between "line N: " and "; nothing was imported"; it also labels the row when a
    // check fails.
    std::string what;
};

// text, count times over.
std::string repeated(const std::string &text, int count)
{
    std::string all;
    // A count of zero gives an empty text. Called with "\\k" and 513 it makes a path one level
    // deeper than the 512 allowed.
    for (int i = 0; i < count; ++i)
        all += text;
    return all;
}

// Everything after the header lines of HEAD4 is on line 4 and later.
const BadFile BAD_FILES[] = {
    {"", 1, "not a registration file: no REGEDIT4 (or UTF-16 version 5.00) first line"},
    {"REGEDIT5\r\n", 1, "not a registration file: no REGEDIT4 (or UTF-16 version 5.00) first line"},
    {"\xef\xbb\xbfREGEDIT4\r\n", 1, "not a registration file: no REGEDIT4 (or UTF-16 version 5.00) first line"},
    {"Windows Registry Editor Version 5.00\r\n", 1,
     "a version 5.00 file must be UTF-16 with a byte-order mark, as regedit writes it"},
    {utf16_file(u"REGEDIT4\r\n"), 1, "a UTF-16 file that does not start with \"Windows Registry Editor Version 5.00\""},
    {utf16_file(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_USERS\\x]\r\n\"a\"=hex(2):41,00,42\r\n"), 4,
     "UTF-16 text data of an odd number of bytes"},
    {utf16_file(u"Windows Registry Editor Version 5.00\r\n\r\n") + "x", 3,
     "a UTF-16 file of an odd number of bytes, cut short"},
    {"REGEDIT4\r\n\r\n\"a\"=\"b\"\r\n", 3, "a value before any [key] line"},
    {std::string(HEAD4) + "\"a\"=\"b\"\r\nbad line\r\n", 5, "neither a [key], a value nor a comment"},
    {std::string(HEAD4) + "[HKEY_LOCAL_MACHINE\\Software\\T\r\n", 4, "a key line without its closing ']'"},
    {std::string(HEAD4) + "[HKEY_LOCAL_MACHINE\\Software\\T] x\r\n", 4, "text after the key's ']'"},
    {std::string(HEAD4) + "[HKEY_DYN_DATA\\Software]\r\n", 4,
     "not a key of this registry, which has HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, "
     "HKEY_USERS and HKEY_CURRENT_CONFIG: HKEY_DYN_DATA\\Software"},
    {std::string(HEAD4) + "[HKEY_LOCAL_MACHINE\\\\Software]\r\n", 4, "not a key path: HKEY_LOCAL_MACHINE\\\\Software"},
    {std::string(HEAD4) + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\r\n", 4,
     "a key name longer than 255 bytes"},
    // The platform's tree goes 512 levels deep.
    {std::string(HEAD4) + "[HKEY_LOCAL_MACHINE" + repeated("\\k", 513) + "]\r\n", 4,
     "a key more than 512 levels below its root"},
    {std::string(HEAD4) + "[-HKEY_LOCAL_MACHINE]\r\n", 4, "a root key cannot be deleted: HKEY_LOCAL_MACHINE"},
    {std::string(HEAD4) + "[-HKEY_LOCAL_MACHINE\\Software\\T]\r\n\"a\"=\"b\"\r\n", 5,
     "a value under a [-key] line, which deletes that key"},
    {std::string(HEAD4) + "\"a\"\r\n", 4, "no '=' after the value's name"},
    {std::string(HEAD4) + "\"a=\"b\"\r\n", 4, "no '=' after the value's name"},
    {std::string(HEAD4) + "\"a\"=\"b\r\n", 4, "a quoted text without its closing '\"'"},
    {std::string(HEAD4) + "\"a\\t\"=\"b\"\r\n", 4, "an unknown escape \\t in a quoted text"},
    {std::string(HEAD4) + "\"" + std::string(256, 'n') + "\"=\"b\"\r\n", 4, "a value name longer than 255 bytes"},
    {std::string(HEAD4) + "\"a\"=\"b\" c\r\n", 4, "text after the value's data"},
    {std::string(HEAD4) + "\"a\"=text\r\n", 4, "not a value's data: \"text\", dword:, hex:, hex(N): or -"},
    {std::string(HEAD4) + "\"a\"=DWORD:1\r\n", 4, "not a value's data: \"text\", dword:, hex:, hex(N): or -"},
    {std::string(HEAD4) + "\"a\"=dword:\r\n", 4, "dword: takes 1 to 8 hexadecimal digits"},
    {std::string(HEAD4) + "\"a\"=dword:123456789\r\n", 4, "dword: takes 1 to 8 hexadecimal digits"},
    {std::string(HEAD4) + "\"a\"=dword:12x\r\n", 4, "text after the value's data"},
    {std::string(HEAD4) + "\"a\"=hex(q):01\r\n", 4, "hex(N): takes a type N of 1 to 8 hexadecimal digits"},
    {std::string(HEAD4) + "\"a\"=hex(2)01\r\n", 4, "hex(N): takes a type N of 1 to 8 hexadecimal digits"},
    {std::string(HEAD4) + "\"a\"=hex:1,2\r\n", 4, "not a byte of two hexadecimal digits: 1,2"},
    {std::string(HEAD4) + "\"a\"=hex:012\r\n", 4, "not a byte of two hexadecimal digits: 012"},
    {std::string(HEAD4) + "\"a\"=hex:01 02\r\n", 4, "no ',' after a byte"},
    {std::string(HEAD4) + "\"a\"=hex:01,\r\n", 4, "a ',' at the end of the line without a '\\' to go on"},
    {std::string(HEAD4) + "\"a\"=hex:01,\\ 02\r\n", 4, "text after the '\\' that goes on to the next line"},
    {std::string(HEAD4) + "\"a\"=hex:01,\\\r\n\r\n", 5, "no bytes on the line that the last one goes on to"},
    {std::string(HEAD4) + "\"a\"=hex:01,\\", 4, "the bytes go on past the end of the file"},
    {std::string(HEAD4) + "\"a\"=hex:01,\\\r\n  zz\r\n", 5, "not a byte of two hexadecimal digits: zz"},
};

// Each row runs against the same filled store. The error has to name the file, the line and the
// problem, and the folder has to look as it did before.
TEST(ImportBadFiles, GiveTheLineAndImportNothing)
{
    TempDir dir;
    // A store that holds something already, and good lines before the bad
    // one in each file: none of them is imported.
    std::string prefix = dir / "prefix";
    write_file(dir / "good.reg", std::string(HEAD4) + "\"kept\"=\"as it was\"\r\n");
    expect_silent_success(import(prefix, dir / "good.reg"));
    SnapshotRules rules;
    rules.leave_out = {"bad.reg"};
    Snapshot before = snapshot(dir.path(), rules);
    for (const BadFile &bad : BAD_FILES) {
        SCOPED_TRACE(bad.what);
        // A good line first, where there is a key for it.
        std::string bytes = bad.bytes;
        // Copies, because the table is const and the line may have to move.
        size_t line = bad.line;
        // HEAD4 without its final NUL must match at the start. A file shorter than that, even the
        // empty one, simply compares unequal, and files with another head or in UTF-16 go through
        // unchanged.
        if (bytes.compare(0, sizeof HEAD4 - 1, HEAD4) == 0) {
            bytes.insert(sizeof HEAD4 - 1, "\"good\"=\"line\"\r\n");
            ++line;
        }
        write_file(dir / "bad.reg", bytes);
        expect_error(import(prefix, dir / "bad.reg"), dir / "bad.reg" + ", line " + std::to_string(line) + ": " +
                                                          bad.what + "; nothing was imported" + where(prefix));
        EXPECT_EQ(snapshot(dir.path(), rules), before);
    }
    // Without a prefix, a bad file makes none.
    write_file(dir / "bad.reg", BAD_FILES[1].bytes);
    // Row 1 is the REGEDIT5 file, refused on its first line. The prefix is a path where nothing
    // exists yet.
    EXPECT_EQ(import(dir / "new", dir / "bad.reg").exit_status, 1);
    EXPECT_FALSE(path_exists(dir / "new"));
}

TEST(ImportBadFiles, AGoodLineBeforeABadOneIsNotImported)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    std::string file = std::string(HEAD4);
    for (int i = 0; i < 2000; ++i)
        file += "\"v" + std::to_string(i) + "\"=\"text\"\r\n";
    file += "[HKEY_LOCAL_MACHINE\\Software\\T\\Sub]\r\n\"w\"=hex:0g\r\n";
    write_file(dir / "in.reg", file);
    expect_error(import(prefix, dir / "in.reg"), dir / "in.reg" + ", line 2005: not a byte of two hexadecimal digits: 0g" +
                                                     "; nothing was imported" + where(prefix));
    // No store existed before, so even an empty prefix left behind would be a trace of the failed
    // import.
    EXPECT_FALSE(path_exists(prefix));
}

// Here the file is good and the writing fails. The file first changes "kept" and then adds far too
// much, so an import applied in part would show in the old value.
TEST(ImportStores, AnImportTheStoreCannotTakeChangesNothing)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    write_file(dir / "small.reg", std::string(HEAD4) + "\"kept\"=\"as it was\"\r\n");
    expect_silent_success(import(prefix, dir / "small.reg"));
    // A megabyte of values, and a file size limit that the store's data file
    // reaches long before: the commit fails.
    std::string file = std::string(HEAD4) + "\"kept\"=\"changed\"\r\n[HKEY_LOCAL_MACHINE\\Software\\Big]\r\n";
    // A thousand values of 1000 bytes each, about a million bytes against the 65536 that the limit
    // leaves.
    for (int i = 0; i < 1000; ++i)
        file += "\"v" + std::to_string(i) + "\"=\"" + std::string(1000, 'x') + "\"\r\n";
    write_file(dir / "big.reg", file);
    struct stat st;
    // The size is read after the small import, so the limit below fits the store as it is now and
    // not a size guessed in advance.
    ASSERT_EQ(stat((prefix + "/registry/data.mdb").c_str(), &st), 0);
    ChildOptions limited;
    // The present size and 64 KiB more: the store as it stands lies within the limit, and the new
    // values do not.
    limited.file_size = st.st_size + 65536;
    // Called directly, because the import helper has no way to pass options for the child process.
    ProcessResult run = run_inireg_reg(prefix, {"import", dir / "big.reg"}, limited);
    // The store's result for a write past the limit is its own affair.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    // The start and the end of the message are fixed; what stands between them is the store's own
    // text and is left open.
    const std::string start = "inireg-reg: cannot import " + dir / "big.reg" + ": ";
    const std::string end = "; nothing was imported" + where(prefix) + "\n";
    EXPECT_EQ(run.err.find(start), 0u) << run.err;
    // The first line break is also the last character, so the message is one line whatever the
    // store's text is.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    // The size is compared first, since the subtraction after it would wrap around for a message
    // shorter than end.
    EXPECT_TRUE(run.err.size() > end.size() && run.err.compare(run.err.size() - end.size(), end.size(), end) == 0)
        << run.err;
    EXPECT_EQ(stored(prefix, "Software\\T"), "[Software\\T]\n  kept|1|617320697420776173\n");
    // The key from the same file must be missing too, not merely empty.
    expect_error(run_inireg_reg(prefix, {"query", "HKLM\\Software\\Big"}), "no such key: HKLM\\Software\\Big" + where(prefix));
    // Without the limit, the same file imports.
    expect_silent_success(run_inireg_reg(prefix, {"import", dir / "big.reg"}));
    // Proves that the limit, and nothing in the file, made the first attempt fail.
    EXPECT_EQ(run_inireg_reg(prefix, {"query", "HKLM\\Software\\T", "/v", "kept"}).out,
              "\nHKEY_LOCAL_MACHINE\\Software\\T\n    kept    REG_SZ    changed\n\n");
}

// An unreadable input file must be noticed before anything is made; a good file then makes the
// prefix, its registry and its drive_c in one go.
TEST(ImportStores, AMissingPrefixAndRegistryAreMadeAMissingFileMakesNothing)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    expect_error(import(prefix, dir / "missing.reg"), "cannot read " + dir / "missing.reg" +
                                                          ": No such file or directory; nothing was imported" +
                                                          where(prefix));
    // A folder given as the file is refused with a reason of its own, not taken for an empty file.
    expect_error(import(prefix, dir.path()), "cannot read " + dir.path() + ": Is a directory; nothing was imported" +
                                                 where(prefix));
    // Checked after both failures and before the good import, which makes the prefix.
    EXPECT_FALSE(path_exists(prefix));
    write_file(dir / "in.reg", std::string(HEAD4) + "\"a\"=\"b\"\r\n");
    expect_silent_success(import(prefix, dir / "in.reg"));
    EXPECT_EQ(folder_entries(prefix), "drive_c registry");
    struct stat st;
    ASSERT_EQ(stat(prefix.c_str(), &st), 0);
    // Open to its owner alone. The mask leaves out the bits that say it is a folder, and the u
    // keeps the comparison between unsigned numbers.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stored(prefix, "Software\\T"), "[Software\\T]\n  a|1|62\n");
}

}  // namespace
