// inireg-reg delete: a key with its subtree, one value, the default value or
// every value of a key; asked first on a terminal, refused without one
// unless /f; never anything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "reg_tool.h"
#include "snapshot.h"
#include "terminal.h"

namespace {

// EXPORTED without the given pieces.
std::string exported_without(std::vector<std::string> pieces)
{
    // Cuts the first match of each piece out of a copy, one after the other. A piece must
    // therefore be spelled byte for byte as the export writes it, line ends included, and its
    // first match must be the one meant.
    std::string text = EXPORTED;
    for (const std::string &piece : pieces) {
        size_t at = text.find(piece);
        EXPECT_NE(at, std::string::npos) << piece;
        // EXPECT_NE lets the function go on after a missing piece, and erase at npos would throw,
        // so the piece is skipped; the test has failed by then.
        if (at != std::string::npos)
            text.erase(at, piece.size());
    }
    return text;
}

// Both sections in one piece, because deleting Sub B takes Deep with it. They have to follow each
// other in EXPORTED just like this, blank lines included, or the search finds nothing.
const char SUB_B[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep]\r\n\"x\"=\"y\"\r\n\r\n";

// Every value line of KEY itself.
const std::vector<std::string> KEY_VALUES = {
    "@=\"top level\"\r\n",
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
    "  16,17,18,19,1a,1b,1c,1d\r\n",
    "\"Count\"=dword:1234abcd\r\n",
    "\"Empty\"=\"\"\r\n",
    "\"Lines\"=hex(1):6f,6e,65,0d,0a,74,77,6f,00\r\n",
    "\"Multi\"=hex(7):61,00,62,63,00,00\r\n",
    "\"Path\"=hex(2):25,48,4f,4d,45,25,5c,78,00\r\n",
    "\"Quote \\\"q\\\" \\\\ back\"=\"say \\\"hi\\\" C:\\\\path\"\r\n",
    "\"Short\"=hex(4):01,02\r\n",
    "\"Wide\"=hex(b):08,07,06,05,04,03,02,01\r\n",
};

// One deletion that must succeed. An empty gone means that the command succeeds and leaves the
// export as it was.
struct Deletion {
    std::vector<std::string> args;  // after "delete"
    std::vector<std::string> gone;  // the pieces of EXPORTED that go
};

class Deletions : public IniregRegTool, public ::testing::WithParamInterface<Deletion> {};

// Compares the whole export of KEY with the edited text, so a value or subkey lost beyond the
// named pieces fails the test, as does one that stayed.
TEST_P(Deletions, RemoveWhatTheyNameAndNothingElse)
{
    std::vector<std::string> args = {"delete"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    expect_silent_success(run(args));
    EXPECT_EQ(exported(), exported_without(GetParam().gone));
}

// The rows vary the spelling as well as the target: root names long and short, other letter case,
// a closing backslash, -F for /f, and /f before or after /v. An empty name after /v means the
// default value, as /ve does. The quoted name is given plain on the command line, while its piece,
// KEY_VALUES[7], has the escapes of the export. /va on Sub B, which has no values, succeeds and
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Delete, Deletions,
    ::testing::Values(Deletion{{"HKLM\\Software\\Export\\Sub B", "/f"}, {SUB_B}},
                      Deletion{{"hkey_local_machine\\SOFTWARE\\export\\sub b\\DEEP\\", "-F"},
                               {"[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep]\r\n\"x\"=\"y\"\r\n\r\n"}},
                      Deletion{{"HKLM\\Software\\Export\\sub a", "/f"},
                               {"[HKEY_LOCAL_MACHINE\\Software\\Export\\sub a]\r\n\r\n"}},
                      Deletion{{KEY, "/v", "COUNT", "/f"}, {"\"Count\"=dword:1234abcd\r\n"}},
                      Deletion{{KEY, "/f", "/v", "Quote \"q\" \\ back"}, {KEY_VALUES[7]}},
                      Deletion{{KEY, "/ve", "/f"}, {"@=\"top level\"\r\n"}},
                      Deletion{{KEY, "/v", "", "/f"}, {"@=\"top level\"\r\n"}},
                      Deletion{{KEY, "/va", "/f"}, KEY_VALUES},
                      Deletion{{"HKLM\\Software\\Export\\Sub B", "/va", "/f"}, {}}));

TEST_F(IniregRegTool, DeletingAKeyRemovesItsWholeSubtree)
{
    expect_silent_success(run({"delete", KEY, "/f"}));
    // The key above stays, empty: reg shows such a key as a blank line.
    ProcessResult above = run({"query", "HKLM\\Software"});
    // Asked of the parent, since KEY itself is gone and there is nothing left to export.
    EXPECT_EQ(above.exit_status, 0);
    EXPECT_EQ(above.out, "\n");
    // Deep lies two levels below the deleted key, so this looks past the direct subkeys.
    const std::string deep = std::string(KEY) + "\\Sub B\\Deep";
    expect_error(run({"query", deep}), "no such key: " + deep + where(prefix_.path()));
}

// Covers two kinds of refusal: a target that is missing or is a root key, with /f given, and a
// valid target without /f when standard input is no terminal. Unlike /va on a key without values,
// /ve on a key without a default value is an error.
TEST_F(IniregRegTool, ADeletionThatCannotBeMadeChangesNothing)
{
    struct Case {
        std::vector<std::string> args;  // after "delete"
        std::string message;
    };
    const std::string here = where(prefix_.path());
    const std::string no_terminal =
        "nothing deleted: standard input is no terminal to ask on; /f deletes without asking" + here;
    // The root key's message is the one without the closing part that names the prefix.
    const Case cases[] = {
        {{"HKLM\\Software\\Missing", "/f"}, "no such key: HKLM\\Software\\Missing" + here},
        {{KEY, "/v", "Missing", "/f"}, std::string("no such value: Missing in ") + KEY_SHOWN + here},
        {{"HKLM\\Software\\Export\\sub a", "/ve", "/f"},
         "no such value: (Default) in HKEY_LOCAL_MACHINE\\Software\\Export\\sub a" + here},
        {{"HKLM", "/f"}, "a root key cannot be deleted: HKLM (/va deletes its values)"},
        {{KEY}, no_terminal},
        {{KEY, "/va"}, no_terminal},
        {{KEY, "/v", "Count"}, no_terminal},
    };
    // Opening the store may note readers in LMDB's lock file; nothing else changes.
    SnapshotRules rules;
    rules.ignore_bytes = {"lock.mdb"};
    // Taken once before the loop and compared after it, so it covers all the cases together. The
    // export inside the loop ties a changed key or value to the case that caused it.
    Snapshot before = snapshot(prefix_.path(), rules);
    for (const Case &c : cases) {
        std::vector<std::string> args = {"delete"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        expect_error(run(args), c.message);
        // Exporting after each case shows at once which one changed the tree, with its message as
        // the trace.
        EXPECT_EQ(exported(), EXPORTED);
    }
    EXPECT_EQ(snapshot(prefix_.path(), rules), before);
}

TEST_F(IniregRegTool, OnATerminalDeleteAsksFirst)
{
    const std::string sub_b = "HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B";
    const std::string key_question =
        "Are you sure you want to delete the registry key '" + sub_b + "' and everything below it? (Yes|No) ";
    const std::string cancelled = "inireg-reg: the registry operation was cancelled: nothing deleted\n";
    struct Case {
        std::vector<std::string> args;  // after "delete"
        std::string typed;
        std::string err;                // what it prints on standard error
        std::vector<std::string> gone;  // the pieces of EXPORTED that go
    };
    // An answer may be short or whole, in either case. Anything else repeats the question:
    // "maybe", an empty line and "yes" make three questions and then a deletion. The value typed
    // as count is shown as Count, the name as stored. With /f the typed "n" is never asked for, so
    // the key goes and standard error stays empty.
    const Case cases[] = {
        {{"HKLM\\Software\\Export\\Sub B"}, "y\n", key_question, {SUB_B}},
        {{"HKLM\\Software\\Export\\Sub B"}, "Yes\n", key_question, {SUB_B}},
        {{"HKLM\\Software\\Export\\Sub B"}, "n\n", key_question + cancelled, {}},
        {{"HKLM\\Software\\Export\\Sub B"}, "NO\n", key_question + cancelled, {}},
        {{"HKLM\\Software\\Export\\Sub B"}, "maybe\n\nyes\n", key_question + key_question + key_question, {SUB_B}},
        // The end of the input is a no.
        {{"HKLM\\Software\\Export\\Sub B"}, "\x04", key_question + "\n" + cancelled, {}},
        {{KEY, "/v", "count"},
         "y\n",
         std::string("Are you sure you want to delete the registry value 'Count' of '") + KEY_SHOWN + "'? (Yes|No) ",
         {"\"Count\"=dword:1234abcd\r\n"}},
        {{KEY, "/ve"},
         "y\n",
         std::string("Are you sure you want to delete the registry value '(Default)' of '") + KEY_SHOWN +
             "'? (Yes|No) ",
         {"@=\"top level\"\r\n"}},
        {{KEY, "/va"},
         "n\n",
         std::string("Are you sure you want to delete all registry values in '") + KEY_SHOWN + "'? (Yes|No) " + cancelled,
         {}},
        // /f asks nothing.
        {{"HKLM\\Software\\Export\\Sub B", "/f"}, "n\n", "", {SUB_B}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " typing " + c.typed);
        // A fresh copy of the fixture's tree for each case, in a prefix of
        // its own while this one lives.
        TempPrefix prefix;
        // GoogleTest has already run SetUp once for the fixture's own prefix. Calling it again
        // fills the one just made, so a key deleted in one case is there again for the next.
        ASSERT_NO_FATAL_FAILURE(SetUp());
        std::vector<std::string> argv = {inireg_reg_path, "delete"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult asked = run_on_terminal(argv, prefix_env(prefix.path()), c.typed);
        // A refusal at the question is no error: the cancelled cases exit with 0 too, and only the
        // message and the export tell them from a deletion.
        EXPECT_EQ(asked.exit_status, 0);
        // The question goes to standard error, which leaves standard output empty in every case.
        EXPECT_EQ(asked.out, "");
        EXPECT_EQ(asked.err, c.err);
        // Reads the prefix of this case by its path, since the fixture's prefix_ holds another
        // copy that no case here touches.
        EXPECT_EQ(run_inireg_reg(prefix.path(), {"export", KEY}).out, exported_without(c.gone));
    }
}

}  // namespace
