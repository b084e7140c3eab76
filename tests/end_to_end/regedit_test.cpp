// inireg-reg beside the platform's regedit and reg, under Wine in the Wine
// prefix that windows.prefix.create made for this test run. A round trip:
// a key exported by inireg-reg, imported by regedit, exported again by
// regedit /E (which writes a UTF-16 "Version 5.00" file) and imported back
// by inireg-reg holds the same values, byte for byte. An export by regedit
// of names and texts that Windows-1252 has no bytes for imports, with '?'
// for them. And query prints what reg query prints for the same file.
//
// The values are of every kind that export writes and that regedit keeps as
// it is. Wine's regedit changes some others, so they are left out: a
// REG_DWORD of another size than 4 bytes (it reads 4 bytes all the same), a
// REG_SZ holding a NUL (it writes the text up to the NUL), and REG_SZ,
// REG_EXPAND_SZ or REG_MULTI_SZ data without a final NUL given as hex (it
// adds one), which export writes for a text that reads without one (cut
// from a longer buffer; Wine's regedit exports such a REG_SZ without its
// last character). A quoted text comes back without a NUL, as the program
// writes its texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "registry/store.h"

using compat::registry::Access;
using compat::registry::KeyId;
using compat::registry::Store;
using compat::registry::Subkey;
using compat::registry::Value;

namespace {

const char KEY[] = "HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip";
const char PATH[] = "Software\\Quendaris\\RoundTrip";

// Wine's ANSI code page follows the locale: this one's is Windows-1252.
const EnvChanges WINE_LOCALE = {{"LC_ALL", "C.UTF-8"}};

// Run Windows program with args under Wine in the test run's prefix.
ProcessResult run_windows(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/bin/sh", WINE_PREFIX_SCRIPT, "run", WINE_PREFIX, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, WINE_LOCALE);
}

struct Stored {
    std::string path;  // below the key, "" for the key itself
    std::string name;
    DWORD type;
    std::string data;
};

const Stored VALUES[] = {
    {"", "", REG_SZ, "top level"},
    {"", "Named Value 7", REG_SZ, "Value number 7"},
    {"", "Quote \"q\" \\ back", REG_SZ, "say \"hi\" C:\\path"},
    {"", "two\r\nlines", REG_SZ, "name with a line break"},
    {"", "Lines", REG_SZ, "one\r\ntwo"},
    {"", "Empty", REG_SZ, ""},
    {"", "Latin", REG_SZ, "caf\xe9 \x80 \x9f"},
    {"", "Count", REG_DWORD, "\xcd\xab\x34\x12"},
    {"", "Wide", REG_QWORD, "\x08\x07\x06\x05\x04\x03\x02\x01"},
    {"", "Path", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9)},
    {"", "Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
    {"", "None", REG_NONE, ""},
    {"", "Other type", 0x63, "\x01\x02"},
    {"Sub B\\Deep", "x", REG_SZ, "y"},
};

// The values below PATH in the store of prefix, each as "path|name|type|data".
std::map<std::string, std::string> values_in(const std::string &prefix, std::vector<std::string> &keys)
{
    std::map<std::string, std::string> found;
    std::unique_ptr<Store> store;
    KeyId key = 0;
    EXPECT_EQ(Store::open(prefix + "/registry", Access::read_only, compat::registry::DEFAULT_MAP_SIZE, store),
              ERROR_SUCCESS);
    if (!store || store->find_key(compat::registry::ROOT_LOCAL_MACHINE, PATH, key) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no " << PATH << " in " << prefix;
        return found;
    }
    std::vector<Subkey> pending = {{key, ""}};
    while (!pending.empty()) {
        Subkey at = pending.back();
        pending.pop_back();
        keys.push_back(at.name);
        std::vector<Value> values;
        std::vector<Subkey> subkeys;
        EXPECT_EQ(store->list_values(at.id, values), ERROR_SUCCESS);
        EXPECT_EQ(store->list_subkeys(at.id, subkeys), ERROR_SUCCESS);
        for (const Value &value : values)
            found[at.name + "|" + value.name] = std::to_string(value.type) + "|" + value.data;
        for (size_t i = subkeys.size(); i > 0; --i)
            pending.push_back({subkeys[i - 1].id, (at.name.empty() ? "" : at.name + "\\") + subkeys[i - 1].name});
    }
    return found;
}

TEST(Regedit, ARoundTripThroughTheRegeditOfWineKeepsEveryValue)
{
    const std::string drive_c = std::string(WINE_PREFIX) + "/drive_c";
    ASSERT_TRUE(path_exists(drive_c + "/windows/system32")) << "no Wine prefix at " << WINE_PREFIX;
    const std::string exported = drive_c + "/inireg-roundtrip-in.reg";
    const std::string reexported = drive_c + "/inireg-roundtrip-out.reg";
    remove_tree(exported);
    remove_tree(reexported);
    run_windows("reg", {"delete", KEY, "/f"});

    std::map<std::string, std::string> expected;
    {
        // The values, set through the stand-in's calls.
        TempPrefix source;
        for (const Stored &value : VALUES) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string(PATH) + "\\" + value.path).c_str(), &key),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegSetValueExA(key, value.name.c_str(), 0, value.type,
                                     reinterpret_cast<const BYTE *>(value.data.data()),
                                     static_cast<DWORD>(value.data.size())),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            expected[value.path + "|" + value.name] = std::to_string(value.type) + "|" + value.data;
        }
        HKEY empty = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string(PATH) + "\\sub a").c_str(), &empty), ERROR_SUCCESS);
        ASSERT_EQ(RegCloseKey(empty), ERROR_SUCCESS);
        ProcessResult out = run_inireg_reg(source.path(), {"export", KEY, exported});
        ASSERT_EQ(out.exit_status, 0) << out.err;
    }

    ProcessResult imported = run_windows("regedit", {"C:\\inireg-roundtrip-in.reg"});
    EXPECT_EQ(imported.exit_status, 0) << imported.out << imported.err;
    ProcessResult out = run_windows("regedit", {"/E", "C:\\inireg-roundtrip-out.reg", KEY});
    EXPECT_EQ(out.exit_status, 0) << out.out << out.err;
    // What import must read: regedit writes UTF-16 with a byte-order mark.
    std::string file = read_file(reexported);
    ASSERT_EQ(file.substr(0, 12), std::string("\xff\xfeW\0i\0n\0d\0o\0w\0", 12)) << "not what regedit was seen to write";

    TempDir back;
    ProcessResult in = run_inireg_reg(back.path(), {"import", reexported});
    EXPECT_EQ(in.exit_status, 0) << in.err;
    EXPECT_EQ(in.err, "");
    std::vector<std::string> keys;
    std::map<std::string, std::string> found = values_in(back.path(), keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "sub a", "Sub B", "Sub B\\Deep"}));
    for (const auto &value : expected) {
        auto at = found.find(value.first);
        if (at == found.end())
            ADD_FAILURE() << "lost: " << value.first;
        else
            EXPECT_EQ(at->second, value.second) << value.first;
    }
    EXPECT_EQ(found.size(), expected.size());

    run_windows("reg", {"delete", KEY, "/f"});
    remove_tree(exported);
    remove_tree(reexported);
}

// text without its CRs: a Windows program's lines as a Linux one ends them.
std::string without_cr(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

TEST(Regedit, AnExportOfCharactersOutsideTheCodePageImportsWithQuestionMarks)
{
    const std::string drive_c = std::string(WINE_PREFIX) + "/drive_c";
    ASSERT_TRUE(path_exists(drive_c + "/windows/system32")) << "no Wine prefix at " << WINE_PREFIX;
    const std::string file = drive_c + "/inireg-characters-in.reg";
    const std::string exported = drive_c + "/inireg-characters-out.reg";
    run_windows("reg", {"delete", KEY, "/f"});
    // Japanese and Russian names and texts, an emoji (two UTF-16 code units)
    // and a list of strings.
    write_file(file, utf16_file(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                u"[HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip\\\u8a2d\u5b9a]\r\n"
                                u"\"\u540d\u524d\"=\"\u5c71\u7530 \U0001F600\"\r\n"
                                u"\"List\"=hex(7):71,67,ac,4e,00,00,00,00\r\n"
                                u"[HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip\\\u041a\u043b\u044e\u0447]\r\n"
                                u"@=\"caf\u00e9\"\r\n"));
    ProcessResult imported = run_windows("regedit", {"C:\\inireg-characters-in.reg"});
    EXPECT_EQ(imported.exit_status, 0) << imported.out << imported.err;
    ProcessResult out = run_windows("regedit", {"/E", "C:\\inireg-characters-out.reg", KEY});
    EXPECT_EQ(out.exit_status, 0) << out.out << out.err;
    std::string bytes = read_file(exported);
    ASSERT_EQ(bytes.substr(0, 12), std::string("\xff\xfeW\0i\0n\0d\0o\0w\0", 12)) << "not what regedit was seen to write";
    // The first line of the export that holds a character beyond U+00FF:
    // regedit's order of keys and values decides it.
    size_t first_line = 0;
    for (size_t at = 2, line = 1; first_line == 0 && at + 1 < bytes.size(); at += 2) {
        if (bytes[at] == '\n' && bytes[at + 1] == '\0')
            ++line;
        else if (bytes[at + 1] != '\0')
            first_line = line;
    }

    TempDir back;
    ProcessResult in = run_inireg_reg(back.path(), {"import", exported});
    EXPECT_EQ(in.exit_status, 0);
    EXPECT_EQ(in.out, "");
    // In the key lines 4 and 2; the name and text 2 and 4, the list 2.
    EXPECT_EQ(in.err, "inireg-reg: warning: " + exported + ": 14 characters outside the ANSI code page "
                      "(Windows-1252) imported as '?', the first on line " + std::to_string(first_line) + "\n");
    std::vector<std::string> keys;
    std::map<std::string, std::string> found = values_in(back.path(), keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "??", "????"}));
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"??|??", "1|?? ??"},
                                                          {"??|List", "7|" + std::string("??\0\0", 4)},
                                                          {"????|", "1|caf\xe9"}}));

    run_windows("reg", {"delete", KEY, "/f"});
    remove_tree(file);
    remove_tree(exported);
}

// A tree in each layout that query shows: a key with values and subkeys,
// with subkeys only, with values only and with neither; a list of strings
// with an empty string inside. None of what inireg-reg shows otherwise on
// purpose (README): a REG_QWORD, a list without its two final NULs, a name
// typed otherwise than stored.
const char LAYOUT_FILE[] =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip]\r\n"
    "\"Multi\"=hex(7):61,00,62,62,00,00,63,00,00\r\n"
    "\"Empty\"=hex(7):00,00\r\n"
    "\"Text\"=\"x\"\r\n"
    "\"Count\"=dword:0000002a\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip\\Def]\r\n"
    "@=\"top\"\r\n"
    "\"Blob\"=hex:01,02\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip\\NoValues]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip\\NoValues\\Leaf]\r\n"
    "\"v\"=\"1\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Quendaris\\RoundTrip\\NoValues\\Bare]\r\n\r\n";

TEST(Regedit, QueryPrintsWhatTheRegOfWinePrintsForTheSameFile)
{
    const std::string drive_c = std::string(WINE_PREFIX) + "/drive_c";
    ASSERT_TRUE(path_exists(drive_c + "/windows/system32")) << "no Wine prefix at " << WINE_PREFIX;
    const std::string file = drive_c + "/inireg-layout.reg";
    run_windows("reg", {"delete", KEY, "/f"});
    write_file(file, LAYOUT_FILE);
    ProcessResult imported = run_windows("regedit", {"C:\\inireg-layout.reg"});
    EXPECT_EQ(imported.exit_status, 0) << imported.out << imported.err;
    TempDir native;
    ProcessResult in = run_inireg_reg(native.path(), {"import", file});
    EXPECT_EQ(in.exit_status, 0) << in.err;

    const std::string key = KEY;
    const std::vector<std::vector<std::string>> queries = {
        {key}, {key + "\\NoValues"}, {key + "\\NoValues\\Leaf"}, {key + "\\NoValues\\Bare"},
        {key, "/s"}, {key + "\\NoValues", "/s"}, {key + "\\NoValues\\Bare", "/s"},
        {key, "/ve"}, {key + "\\Def", "/ve"}, {key, "/v", "Multi"}, {key, "/ve", "/s"}, {key, "/v", "v", "/s"},
        {key, "/v", "Nothing", "/s"},
    };
    for (const std::vector<std::string> &query : queries) {
        std::vector<std::string> args = {"query"};
        args.insert(args.end(), query.begin(), query.end());
        std::string traced;
        for (const std::string &arg : query)
            traced += arg + " ";
        SCOPED_TRACE(traced);
        ProcessResult theirs = run_windows("reg", args);
        ProcessResult ours = run_inireg_reg(native.path(), args);
        EXPECT_EQ(theirs.exit_status, 0) << theirs.out << theirs.err;
        EXPECT_EQ(ours.exit_status, 0) << ours.err;
        EXPECT_EQ(ours.out, without_cr(theirs.out));
    }

    run_windows("reg", {"delete", KEY, "/f"});
    remove_tree(file);
}

}  // namespace
