// inireg-reg query and export of a small tree, in the platform's own forms,
// its usage, and its messages for missing keys, bad arguments and damaged
// stores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "reg_tool.h"
#include "snapshot.h"
#include "terminal.h"

namespace {

// command on key, and /f for a delete, which would ask first.
std::vector<std::string> on(const char *command, const std::string &key)
{
    std::vector<std::string> args = {command, key};
    // The conversion makes == compare the characters; between two const char pointers it would
    // compare addresses.
    if (std::string(command) == "delete")
        args.push_back("/f");
    return args;
}

// The same tree is exported three ways: to standard output, to a file and from a subkey. The first
// two must give the same bytes, whichever name of the root is typed.
TEST_F(IniregRegTool, ExportWritesTheSubtreeAsARegedit4File)
{
    // The short root HKLM is typed, yet the key lines in EXPORTED's form carry the full
    // HKEY_LOCAL_MACHINE, which a registration file needs.
    ProcessResult run = run_inireg_reg(prefix_.path(), {"export", "HKLM\\Software\\Export"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, EXPORTED);

    // The same bytes into a file, nothing on standard output.
    std::string file = prefix_ / "export.reg";
    run = run_inireg_reg(prefix_.path(), {"export", "HKEY_LOCAL_MACHINE\\Software\\Export", file});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    // Compared as raw bytes, so a CRLF changed on the way to the file would fail.
    EXPECT_EQ(read_file(file), EXPORTED);

    // A subkey's export holds that subtree only.
    run = run_inireg_reg(prefix_.path(), {"export", "HKLM\\Software\\Export\\sub b"});
    // The key was typed as "sub b" and comes back as "Sub B", the stored spelling. Each key's
    // block ends with an empty line, even for a key without values.
    EXPECT_EQ(run.out, "REGEDIT4\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B]\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep]\r\n\"x\"=\"y\"\r\n\r\n");
}

// A raw line break in a name would split its line in the file, so it has to be written as an
// escape. The import reads the same escapes back.
TEST_F(IniregRegTool, ExportEscapesLineBreaksInValueNamesAsRegeditDoes)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Names", &key), ERROR_SUCCESS);
    set(key, "two\r\nlines", REG_SZ, "a");
    set(key, "cr\ronly", REG_SZ, "b");
    set(key, "lf\nonly \"q\\", REG_SZ, "c");
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    ProcessResult exported = run({"export", "HKLM\\Software\\Names"});
    EXPECT_EQ(exported.exit_status, 0) << exported.err;
    // The values come in the order of their names, not in the order they were set: cr, lf, two. In
    // the second name the line feed becomes \n, the quote \" and the backslash \\, so the name of
    // 11 characters takes 14 between its quotes.
    EXPECT_EQ(exported.out, "REGEDIT4\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\Names]\r\n"
                       "\"cr\\ronly\"=\"b\"\r\n"
                       "\"lf\\nonly \\\"q\\\\\"=\"c\"\r\n"
                       "\"two\\r\\nlines\"=\"a\"\r\n"
                       "\r\n");
}

// A [key] line has no escapes, so such a name cannot be written at all. One key of this kind deep
// in the tree makes the whole export fail instead of being left out.
TEST_F(IniregRegTool, AKeyNameWithALineBreakIsNotExported)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Export\\Sub B\\two\r\nlines", &key), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    std::string file = prefix_ / "broken.reg";
    // Run once to standard output and once to a file, as both must refuse with the same message.
    // The vectors are spelled out because the loop cannot deduce a type from nested braces.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"export", KEY},
                                                 std::vector<std::string>{"export", KEY, file}}) {
        // The message gives the full path of the offending key, with its line break as it is, and
        // not just the key that was asked for.
        expect_error(run(args), std::string("cannot export ") + KEY + ": the name of key " + KEY_SHOWN +
                                    "\\Sub B\\two\r\nlines holds a line break, which a registration file cannot "
                                    "carry" +
                                    where(prefix_.path()));
    }
    // Keys that come before the bad one could already have been written by then, so this also
    // rules out half a file.
    EXPECT_FALSE(path_exists(file));
}

// An existing file is replaced in two cases: with /y on the command line, or with a yes typed on a
// terminal. Each attempt starts from the same old bytes and mode.
TEST_F(IniregRegTool, ExportReplacesAFileOnlyWhenToldTo)
{
    std::string file = prefix_ / "old.reg";
    const std::string question = "The file '" + file + "' already exists. Do you want to overwrite it? (Yes|No) ";
    // Puts the old contents and the mode 0640 back. A failed assertion in a lambda leaves the
    // lambda only, and the test would go on.
    auto reset = [&] {
        write_file(file, "old bytes");
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    };
    reset();
    // Without a terminal to ask on, only /y (or -Y) replaces it.
    expect_error(run({"export", KEY, file}), file + " already exists: /y replaces it" + where(prefix_.path()));
    // The refusal must come before the file is opened for writing, which could already have
    // emptied it.
    EXPECT_EQ(read_file(file), "old bytes");
    for (const char *yes : {"/y", "-Y"}) {
        // Silent, so with /y the question is not printed either.
        expect_silent_success(run({"export", KEY, file, yes}));
        EXPECT_EQ(read_file(file), EXPORTED) << yes;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits. The odd mode 0640 is chosen
        // in reset so that a new file with ordinary rights, such as 0644, would be noticed.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's mode is kept";
        // The next round needs the old file back, and after the last round so does the terminal
        // part below.
        reset();
    }
    // On a terminal, the answer decides.
    EnvChanges env = prefix_env(prefix_.path());
    // The program's path is part of the arguments here and the environment is passed separately,
    // since this run goes through a terminal and not through run_inireg_reg.
    ProcessResult no = run_on_terminal({inireg_reg_path, "export", KEY, file}, env, "n\n");
    // Saying no is a valid answer, not an error: the status is 0, and the notice goes to standard
    // error.
    EXPECT_EQ(no.exit_status, 0);
    EXPECT_EQ(no.out, "");
    // The question goes to standard error too, which keeps standard output free of anything but an
    // export.
    EXPECT_EQ(no.err, question + "inireg-reg: the registry operation was cancelled: nothing written to " + file + "\n");
    EXPECT_EQ(read_file(file), "old bytes");
    // The full word is taken here, where the refusal above used the single letter n.
    ProcessResult yes = run_on_terminal({inireg_reg_path, "export", KEY, file}, env, "yes\n");
    EXPECT_EQ(yes.exit_status, 0);
    EXPECT_EQ(yes.err, question);
    EXPECT_EQ(read_file(file), EXPORTED);
    // Nothing of the replacement is left beside it.
    EXPECT_EQ(folder_entries(prefix_.path()), "drive_c old.reg registry");

    // With /y given, a folder in the file's place is still refused. The folder here is the store's
    // own, so replacing it would destroy the registry.
    expect_error(run({"export", KEY, prefix_ / "registry", "/y"}),
                 "cannot write " + prefix_ / "registry" + ": it is a folder" + where(prefix_.path()));
}

// The lines of query's listing of KEY's values.
const char VALUE_LINES[] =
    "    (Default)    REG_SZ    top level\n"
    "    Blob    REG_BINARY    000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D\n"
    "    Count    REG_DWORD    0x1234abcd\n"
    "    Empty    REG_SZ    \n"
    "    Lines    REG_SZ    one\r\ntwo\n"
    "    Multi    REG_MULTI_SZ    a\\0bc\n"
    "    Path    REG_EXPAND_SZ    %HOME%\\x\n"
    "    Quote \"q\" \\ back    REG_SZ    say \"hi\" C:\\path\n"
    "    Short    REG_DWORD    0102\n"
    "    Wide    REG_QWORD    0x102030405060708\n";

// The order is an empty line, the key, its values, another empty line and the direct subkeys. Sub
// B\Deep is missing from the listing, as going further down takes /s.
TEST_F(IniregRegTool, QueryListsTheValuesAndSubkeysAsRegQueryDoes)
{
    // VALUE_LINES shows how the data are printed: a REG_DWORD of four bytes as 0x and its number,
    // but "Short" with two bytes as plain bytes, 0102; the NUL between two strings of a list as
    // the two characters \0.
    const std::string expected = std::string("\n") + KEY_SHOWN + "\n" + VALUE_LINES +
                                 "\n"
                                 "HKEY_LOCAL_MACHINE\\Software\\Export\\sub a\n"
                                 "HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\n";
    // The key as typed in any case, by either name of its root, with or
    // without a final '\', separators in a row or not: the names as first
    // spelled come back.
    for (const char *typed : {"HKLM\\Software\\Export", "hklm\\SOFTWARE\\export", "HKEY_LOCAL_MACHINE\\Software\\Export\\",
                              "HKLM\\Software\\\\Export"}) {
        ProcessResult run = run_inireg_reg(prefix_.path(), {"query", typed});
        EXPECT_EQ(run.exit_status, 0) << typed;
        EXPECT_EQ(run.err, "") << typed;
        // Whatever the spelling typed, the output is the same byte for byte.
        EXPECT_EQ(run.out, expected) << typed;
    }
    ProcessResult root = run_inireg_reg(prefix_.path(), {"query", "HKLM"});
    // A key without values of its own is not printed itself: after the empty line come its
    // subkeys.
    EXPECT_EQ(root.out, "\nHKEY_LOCAL_MACHINE\\Software\n");
}

// Options after the key narrow the listing to one value (/v or /ve) or widen it to the whole
// subtree (/s). Both together make a search, which ends with a count of the matches.
TEST_F(IniregRegTool, QueryShowsOneValueOrEveryKeyBelowAsRegQueryDoes)
{
    // The key line that most rows begin with, in the spelling the tool prints.
    const std::string k = std::string(KEY_SHOWN) + "\n";
    struct Case {
        // What follows "query" and the key on the command line; each row has at least one.
        std::vector<std::string> args;
        std::string out;
    };
    // Option letters work in either case and with '/' or '-', and a value's name in any case:
    // count finds Count. An empty name after /v means the default value, the same as /ve. A search
    // prints just the keys that hold the value, so X with /s shows Deep alone, and a search
    // without a match still succeeds and reports 0.
    const Case cases[] = {
        {{"/v", "count"}, "\n" + k + "    Count    REG_DWORD    0x1234abcd\n\n"},
        {{"-V", "Quote \"q\" \\ back"}, "\n" + k + "    Quote \"q\" \\ back    REG_SZ    say \"hi\" C:\\path\n\n"},
        {{"/ve"}, "\n" + k + "    (Default)    REG_SZ    top level\n\n"},
        {{"/v", ""}, "\n" + k + "    (Default)    REG_SZ    top level\n\n"},
        {{"/s"}, "\n" + k + VALUE_LINES +
                     "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Export\\sub a\n"
                     "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\n"
                     "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep\n"
                     "    x    REG_SZ    y\n"
                     "\n"},
        {{"/S", "/v", "X"}, "\n"
                            "HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep\n"
                            "    x    REG_SZ    y\n"
                            "\n"
                            "Search complete. Number of matches found: 1\n"},
        {{"/ve", "/s"}, "\n" + k + "    (Default)    REG_SZ    top level\n\nSearch complete. Number of matches found: 1\n"},
        {{"/v", "nothing", "/s"}, "\nSearch complete. Number of matches found: 0\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"query", KEY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult listed = run(args);
        // Index 2 is the row's first option, after "query" and the key.
        SCOPED_TRACE(args[2]);
        EXPECT_EQ(listed.exit_status, 0);
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.out, c.out);
    }
    // A default value that is not set, as reg shows it; any other missing
    // value is an error.
    ProcessResult unset = run({"query", "HKLM\\Software\\Export\\sub a", "/ve"});
    // A default value that is not set counts as an answer and not as a failure, so the status is
    // 0. The output also lacks the empty line that follows a value that was found.
    EXPECT_EQ(unset.exit_status, 0);
    EXPECT_EQ(unset.out, "\nHKEY_LOCAL_MACHINE\\Software\\Export\\sub a\n    (Default)    REG_SZ    (value not set)\n");
    // The name is repeated as typed, and the key in its full form.
    expect_error(run({"query", KEY, "/v", "Missing"}),
                 std::string("no such value: Missing in ") + KEY_SHOWN + where(prefix_.path()));
}

// A tree with each layout that query shows: values and subkeys, subkeys
// only, values only, neither; and lists of strings with an empty string
// inside, without their final NULs and empty.
const char LAYOUT_FILE[] =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Layout]\r\n"
    "\"Multi\"=hex(7):61,00,62,62,00,00,63,00,00\r\n"
    "\"Open\"=hex(7):61,00,62\r\n"
    "\"One\"=hex(7):61,00,62,00\r\n"
    "\"Empty\"=hex(7):00\r\n"
    "\"None\"=hex(7):\r\n"
    "\"Two\"=hex(7):00,00\r\n"
    "\"s\"=\"x\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Layout\\Def]\r\n"
    "@=\"top\"\r\n"
    "\"B\"=hex:01,02\r\n"
    "\"Q\"=hex(b):05,00,00,00,00,00,00,00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Leaf]\r\n"
    "\"v\"=\"1\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Bare]\r\n\r\n";

// The values of HKEY_LOCAL_MACHINE\Software\Layout.
const char LAYOUT_VALUES[] =
    "HKEY_LOCAL_MACHINE\\Software\\Layout\n"
    "    Empty    REG_MULTI_SZ    \n"
    "    Multi    REG_MULTI_SZ    a\\0bb\\0\\0c\n"
    "    None    REG_MULTI_SZ    \n"
    "    One    REG_MULTI_SZ    a\\0b\n"
    "    Open    REG_MULTI_SZ    a\\0b\n"
    "    s    REG_SZ    x\n"
    "    Two    REG_MULTI_SZ    \n";

// In "Multi" the bytes 61 00 62 62 00 00 63 00 00 are a, bb, an empty string and c, printed as
// a\0bb\0\0c: NULs at the end are dropped and those inside are kept. So "Empty", "None" and "Two",
// with one, no and two NULs, look alike, and so do "One" and "Open". With /s a key without values
// gets its own line when it lies below the key asked for, as NoValues does under Layout, but not
// when it is that key itself.
TEST(IniregRegQuery, LaysOutEachKeyAsRegQueryDoes)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    write_file(dir / "layout.reg", LAYOUT_FILE);
    // The import has to succeed first, as the tree exists in this store through it alone.
    expect_silent_success(run_inireg_reg(prefix, {"import", dir / "layout.reg"}));
    struct Case {
        std::vector<std::string> args;  // after "query"
        std::string out;
    };
    // Each text is what Wine's reg query printed for the same file imported
    // by its regedit, its CRLF line ends made LF: the layout is reg's. But
    // for the lists without their two final NULs ("One", "Open"), where reg
    // under Wine printed "a\0", leaving the last string out, and the
    // REG_QWORD, which it printed as "(null)".
    const Case cases[] = {
        {{"HKLM\\Software\\Layout"}, std::string("\n") + LAYOUT_VALUES +
                                         "\n"
                                         "HKEY_LOCAL_MACHINE\\Software\\Layout\\Def\n"
                                         "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\n"},
        {{"HKLM\\Software\\Layout\\NoValues"}, "\n"
                                               "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Bare\n"
                                               "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Leaf\n"},
        {{"HKLM\\Software\\Layout\\NoValues\\Leaf"}, "\nHKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Leaf\n"
                                                     "    v    REG_SZ    1\n\n"},
        {{"HKLM\\Software\\Layout\\NoValues\\Bare"}, "\n"},
        {{"HKLM\\Software\\Layout\\Def"}, "\nHKEY_LOCAL_MACHINE\\Software\\Layout\\Def\n"
                                          "    (Default)    REG_SZ    top\n"
                                          "    B    REG_BINARY    0102\n"
                                          "    Q    REG_QWORD    0x5\n\n"},
        {{"HKLM\\Software\\Layout", "/s"}, std::string("\n") + LAYOUT_VALUES +
                                               "\n"
                                               "HKEY_LOCAL_MACHINE\\Software\\Layout\\Def\n"
                                               "    (Default)    REG_SZ    top\n"
                                               "    B    REG_BINARY    0102\n"
                                               "    Q    REG_QWORD    0x5\n"
                                               "\n"
                                               "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\n"
                                               "\n"
                                               "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Bare\n"
                                               "\n"
                                               "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Leaf\n"
                                               "    v    REG_SZ    1\n"
                                               "\n"},
        {{"HKLM\\Software\\Layout\\NoValues", "/s"}, "\n"
                                                     "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Bare\n"
                                                     "\n"
                                                     "HKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Leaf\n"
                                                     "    v    REG_SZ    1\n"
                                                     "\n"},
        {{"HKLM\\Software\\Layout\\NoValues\\Bare", "/s"}, "\n"},
        {{"HKLM\\Software\\Layout", "/ve"}, "\nHKEY_LOCAL_MACHINE\\Software\\Layout\n"
                                            "    (Default)    REG_SZ    (value not set)\n"},
        {{"HKLM\\Software\\Layout\\Def", "/ve"}, "\nHKEY_LOCAL_MACHINE\\Software\\Layout\\Def\n"
                                                 "    (Default)    REG_SZ    top\n\n"},
        {{"HKLM\\Software\\Layout", "/v", "Multi"}, "\nHKEY_LOCAL_MACHINE\\Software\\Layout\n"
                                                    "    Multi    REG_MULTI_SZ    a\\0bb\\0\\0c\n\n"},
        {{"HKLM\\Software\\Layout", "/ve", "/s"}, "\nHKEY_LOCAL_MACHINE\\Software\\Layout\\Def\n"
                                                  "    (Default)    REG_SZ    top\n\n"
                                                  "Search complete. Number of matches found: 1\n"},
        {{"HKLM\\Software\\Layout", "/v", "v", "/s"}, "\nHKEY_LOCAL_MACHINE\\Software\\Layout\\NoValues\\Leaf\n"
                                                      "    v    REG_SZ    1\n\n"
                                                      "Search complete. Number of matches found: 1\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"query"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The whole argument list labels the row, because many rows share the same key and differ
        // in their options.
        std::string traced;
        for (const std::string &arg : c.args)
            traced += arg + " ";
        SCOPED_TRACE(traced);
        // Runs against the one store made above; queries change nothing, so the order of the rows
        // does not matter.
        ProcessResult listed = run_inireg_reg(prefix, args);
        EXPECT_EQ(listed.exit_status, 0);
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.out, c.out);
    }
}

// /v finds a value by its name in any case of every letter of the code
// page, as the store does.
TEST(IniregRegQuery, FindsAValueInAnyCaseOfTheCodePagesLetters)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    write_file(dir / "fold.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Fold\\Sub]\r\n\"\xC4\xC9\"=\"x\"\r\n");
    expect_silent_success(run_inireg_reg(prefix, {"import", dir / "fold.reg"}));
    // The small letters go on the command line as single bytes of the code page, not as UTF-8.
    ProcessResult one = run_inireg_reg(prefix, {"query", "HKLM\\Software\\Fold\\Sub", "/v", "\xE4\xE9"});
    EXPECT_EQ(one.exit_status, 0) << one.err;
    // The value is printed in its stored spelling, not in the one typed.
    EXPECT_EQ(one.out, "\nHKEY_LOCAL_MACHINE\\Software\\Fold\\Sub\n    \xC4\xC9    REG_SZ    x\n\n");
    // One letter small and one capital, and a search from the parent key: /s must match names by
    // the same rule as a direct query.
    ProcessResult found = run_inireg_reg(prefix, {"query", "HKLM\\Software\\Fold", "/v", "\xE4\xC9", "/s"});
    EXPECT_EQ(found.exit_status, 0) << found.err;
    EXPECT_EQ(found.out, "\nHKEY_LOCAL_MACHINE\\Software\\Fold\\Sub\n    \xC4\xC9    REG_SZ    x\n\n"
                         "Search complete. Number of matches found: 1\n");
}

// The three commands that take a key give the same message, with the key as typed and the place of
// the store.
TEST_F(IniregRegTool, AMissingKeyIsOneLineOnStandardErrorThatSaysWhereItLooked)
{
    for (const char *command : {"query", "export", "delete"}) {
        SCOPED_TRACE(command);
        // Three ways to miss: a key that does not exist, one that exists under another root (the
        // tree is in HKLM, not HKCU), and a missing subkey of a key that does exist.
        for (const char *key : {"HKLM\\Software\\Missing", "HKCU\\Software\\Export", "HKLM\\Software\\Export\\Sub B\\x"})
            expect_error(run(on(command, key)), std::string("no such key: ") + key + where(prefix_.path()));
    }
}

// Help is asked for in several spellings, alone or after a command. Behind a command it wins over
// the missing KEY or FILE, which would otherwise be an error.
TEST_F(IniregRegTool, HelpPrintsTheUsageOnStandardOutput)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"/?"}, {"-?"}, {"-h"}, {"query", "/?"}, {"delete", "--help"}, {"import", "-?"},
    };
    for (const auto &args : cases) {
        // The second word is added only where there is one, since args[1] does not exist in the
        // short rows.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ProcessResult help = run(args);
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_EQ(help.err, "");
        // A find that returns 0 means that the output starts with this text; more may follow it.
        EXPECT_EQ(help.out.find("usage: inireg-reg query KEY [/v NAME | /ve] [/s]\n"
                                "       inireg-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
                                "       inireg-reg export KEY [FILE [/y]]\n"
                                "       inireg-reg import FILE\n"),
                  0u)
            << help.out;
    }
}

// Three kinds of mistake are told apart: a command line that cannot be read, a key that cannot be
// one, and a file that cannot be written. They end differently: the first points to --help, the
// last says where the store is.
TEST_F(IniregRegTool, BadArgumentsAreOneLineOnStandardError)
{
    struct Case {
        // The complete command line after the program's name; the first row has none.
        std::vector<std::string> args;
        // The message without its end, which is the same for each row.
        std::string problem;
    };
    // An option that another command knows is named as such ("/f is not an option of query"),
    // while an unknown one like /x is an unexpected argument. In "delete /f" the option is not
    // taken for the key. Options are repeated as typed: /s followed by -S complains about -S.
    const Case cases[] = {
        {{}, "no command"},
        {{"list", KEY}, "unknown command list"},
        {{"query"}, "query needs a KEY"},
        {{"export"}, "export needs a KEY"},
        {{"delete", "/f"}, "delete needs a KEY"},
        {{"import"}, "import needs a FILE"},
        {{"query", KEY, "extra"}, "unexpected argument extra"},
        {{"query", KEY, "/x"}, "unexpected argument /x"},
        {{"export", KEY, "file", "extra"}, "unexpected argument extra"},
        {{"import", "a.reg", "b.reg"}, "unexpected argument b.reg"},
        {{"query", KEY, "/v"}, "/v needs the value's name"},
        {{"query", KEY, "/v", "a", "/ve"}, "/v, /ve and /va exclude each other"},
        {{"delete", KEY, "/ve", "/va"}, "/v, /ve and /va exclude each other"},
        {{"query", KEY, "/s", "-S"}, "-S is given twice"},
        {{"query", KEY, "/f"}, "/f is not an option of query"},
        {{"query", KEY, "/va"}, "/va is not an option of query"},
        {{"delete", KEY, "/s"}, "/s is not an option of delete"},
        {{"export", KEY, "/f"}, "/f is not an option of export"},
        {{"import", "a.reg", "/y"}, "/y is not an option of import"},
        {{"export", KEY, "/y"}, "/y needs a FILE to replace"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.problem);
        // The registry is not mentioned here, as the arguments are wrong whatever the store holds.
        expect_error(run(c.args), c.problem + " (usage: inireg-reg --help)");
    }
    // An unknown root, no root, an empty text, two separators right after the root, and a root
    // this registry does not have. Separators in a row are accepted further down the path, as in
    // HKLM\Software\\Export, but not here. The delete is given without /f on purpose: the key is
    // refused before any question is asked.
    for (const char *key : {"HKXX\\Software", "Software\\Export", "", "HKLM\\\\Software", "HKDD\\Software"})
        for (const char *command : {"query", "export", "delete"})
            expect_error(run({command, key}), std::string("not a registry key: ") + key);
    // The rule holds for the short and the full name, in any case and with a final '\'. The
    // message repeats the root as typed and points to /va, which empties a root key of its values
    // instead.
    for (const char *root : {"HKLM", "hkey_users\\"})
        expect_error(run({"delete", root, "/f"}),
                     std::string("a root key cannot be deleted: ") + root + " (/va deletes its values)");
    // The folder "missing" does not exist, and the export does not make it.
    std::string missing = prefix_ / "missing/folder.reg";
    expect_error(run({"export", KEY, missing}), "cannot write " + missing + ": No such file or directory" +
                                                    where(prefix_.path()));
}

// Commands that read or delete must not make a store where there is none. The prefix is built up
// step by step, and at each step the answer is the same "no such key" and nothing is added.
TEST(IniregRegStores, WithoutARegistryNothingIsCreated)
{
    TempDir dir;
    // No prefix at all, then a prefix without a registry, then a registry
    // folder with an empty data file.
    std::string prefix = dir / "prefix";
    // The second argument selects the wording for a registry that does not exist; the same text is
    // expected at each step below.
    const std::string missing = where(prefix, true);
    for (const char *command : {"query", "export", "delete"})
        expect_error(run_inireg_reg(prefix, on(command, "HKLM\\Software")), "no such key: HKLM\\Software" + missing);
    // With /v too it is the key that is reported, not the value, since the key is what is missing
    // first.
    expect_error(run_inireg_reg(prefix, {"delete", "HKLM\\Software", "/v", "x", "/f"}),
                 "no such key: HKLM\\Software" + missing);
    EXPECT_FALSE(path_exists(prefix));
    ASSERT_EQ(mkdir(prefix.c_str(), 0700), 0);
    // Without a registry even a root key is reported as missing.
    expect_error(run_inireg_reg(prefix, {"export", "HKLM"}), "no such key: HKLM" + missing);
    expect_error(run_inireg_reg(prefix, {"delete", "HKLM", "/va", "/f"}), "no such key: HKLM" + missing);
    // An empty string means no entries: neither registry nor drive_c was made.
    EXPECT_EQ(folder_entries(prefix), "");
    ASSERT_EQ(mkdir((prefix + "/registry").c_str(), 0700), 0);
    write_file(prefix + "/registry/data.mdb", "");
    // A data file of zero bytes counts as no registry yet, not as a damaged one.
    expect_error(run_inireg_reg(prefix, {"query", "HKLM"}), "no such key: HKLM" + missing);
    expect_error(run_inireg_reg(prefix, {"delete", "HKLM\\Software", "/f"}), "no such key: HKLM\\Software" + missing);
    // The data file is still alone in its folder, so no lock file or the like was left beside it.
    EXPECT_EQ(folder_entries(prefix + "/registry"), "data.mdb");
}

// Damage must be reported as such and not mistaken for an empty registry, since a new store
// written over it would lose whatever could still be saved. Two kinds are tried: a data file with
// foreign contents, and a plain file where the registry folder belongs.
TEST(IniregRegStores, ADamagedStoreIsReportedAndLeftAsItWas)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "registry").c_str(), 0700), 0);
    // 8192 bytes that are no store: half of them x, half zeros. The file is not empty, which would
    // count as no registry.
    write_file(dir / "registry/data.mdb", std::string(4096, 'x') + std::string(4096, '\0'));
    Snapshot before = snapshot(dir.path());
    const std::string damaged = "cannot open the registry: it is damaged or not a registry" + where(dir.path());
    // delete is among them, so a command that writes must leave the file alone as well. The key
    // does not matter, because opening the store fails first.
    for (const char *command : {"export", "query", "delete"})
        expect_error(run_inireg_reg(dir.path(), on(command, "HKLM\\Software")), damaged);
    EXPECT_EQ(snapshot(dir.path()), before);

    // The folder has to go before a file can take its name. The quotes keep a path with blanks in
    // one piece for the shell.
    ASSERT_EQ(system(("rm -rf '" + dir / "registry" + "'").c_str()), 0);
    write_file(dir / "registry", "a file");
    // The folder has changed on purpose, so the comparison needs a new starting point.
    before = snapshot(dir.path());
    // The same message as for a damaged data file, though here there is no folder to look into.
    expect_error(run_inireg_reg(dir.path(), {"query", "HKLM"}), damaged);
    EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
