/*
 * Builds the sample registry tree that the tests of inireg-reg work on, and checks what runs of
 * the tool print and what ends up stored. SetUp writes the tree through the registry calls, and
 * EXPORTED is the text expected from an export of that same tree, so a change to one needs the
 * matching change in the other. stored uses neither the calls nor the tool: it opens the store
 * under the prefix itself and lists keys and raw bytes as text that a test can compare.
 */
#include "reg_tool.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "registry/store.h"

using compat::registry::Access;
using compat::registry::KeyId;
using compat::registry::Store;
using compat::registry::Subkey;
using compat::registry::Value;

const char KEY[] = "HKLM\\Software\\Export";
const char KEY_SHOWN[] = "HKEY_LOCAL_MACHINE\\Software\\Export";

// Names stand in order without regard to case, not in the order SetUp makes them: "sub a" precedes
// "Sub B" though it is created last. Blob's 30 bytes break after the 22nd, and Short, a REG_DWORD
// of only two bytes, appears as hex(4) instead of dword.
const char EXPORTED[] =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export]\r\n"
    "@=\"top level\"\r\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
    "  16,17,18,19,1a,1b,1c,1d\r\n"
    "\"Count\"=dword:1234abcd\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"Lines\"=hex(1):6f,6e,65,0d,0a,74,77,6f,00\r\n"
    "\"Multi\"=hex(7):61,00,62,63,00,00\r\n"
    "\"Path\"=hex(2):25,48,4f,4d,45,25,5c,78,00\r\n"
    "\"Quote \\\"q\\\" \\\\ back\"=\"say \\\"hi\\\" C:\\\\path\"\r\n"
    "\"Short\"=hex(4):01,02\r\n"
    "\"Wide\"=hex(b):08,07,06,05,04,03,02,01\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\sub a]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Export\\Sub B\\Deep]\r\n"
    "\"x\"=\"y\"\r\n"
    "\r\n";

void set(HKEY key, const char *name, DWORD type, const std::string &data)
{
    // The size passed is the string's own, so a closing NUL goes along only when the caller
    // counted it in.
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE *>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS)
        << name;
}

void IniregRegTool::SetUp()
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Export", &key), ERROR_SUCCESS);
    // Data with a NUL inside needs its length spelled out, since std::string would otherwise stop
    // at the first one: 6 keeps both strings of Multi and its final NUL.
    std::string blob;
    for (int i = 0; i < 30; ++i)
        blob += static_cast<char>(i);
    set(key, nullptr, REG_SZ, "top level");
    set(key, "Quote \"q\" \\ back", REG_SZ, std::string("say \"hi\" C:\\path\0", 17));
    set(key, "Count", REG_DWORD, "\xcd\xab\x34\x12");
    set(key, "Blob", REG_BINARY, blob);
    set(key, "Empty", REG_SZ, "");
    set(key, "Lines", REG_SZ, "one\r\ntwo");
    set(key, "Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6));
    set(key, "Path", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9));
    set(key, "Wide", REG_QWORD, "\x08\x07\x06\x05\x04\x03\x02\x01");
    set(key, "Short", REG_DWORD, "\x01\x02");
    HKEY sub = nullptr;
    // One call makes both Sub B and Deep.
    ASSERT_EQ(RegCreateKeyA(key, "Sub B\\Deep", &sub), ERROR_SUCCESS);
    set(sub, "x", REG_SZ, "y");
    ASSERT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(key, "sub a", &sub), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

std::string where(const std::string &prefix, bool missing)
{
    return " (registry of prefix " + prefix + ": " + prefix + "/registry" + (missing ? ", not created yet)" : ")");
}

void expect_error(const ProcessResult &run, const std::string &message)
{
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "inireg-reg: " + message + "\n");
}

void expect_silent_success(const ProcessResult &run)
{
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

namespace {

std::string hex(const std::string &bytes)
{
    std::string out;
    char digits[4];
    for (unsigned char byte : bytes) {
        // The unsigned byte matters: a negative char such as 0xcd would widen to ffffffcd and
        // overrun the two digits expected here.
        snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

}  // namespace

std::string stored(const std::string &prefix, const std::string &path)
{
    std::unique_ptr<Store> store;
    LONG status = Store::open(prefix + "/registry", Access::read_only, compat::registry::DEFAULT_MAP_SIZE, store);
    KeyId key = 0;
    if (status == ERROR_SUCCESS)
        status = store->find_key(compat::registry::ROOT_LOCAL_MACHINE, path.c_str(), key);
    if (status != ERROR_SUCCESS)
        return "<error " + std::to_string(status) + ">";
    std::string out;
    // Keys still to list, used as a stack; each name holds the whole path, not just the last part.
    std::vector<Subkey> pending = {{key, path}};
    while (!pending.empty()) {
        Subkey at = pending.back();
        pending.pop_back();
        std::vector<Value> values;
        std::vector<Subkey> subkeys;
        if (store->list_values(at.id, values) != ERROR_SUCCESS || store->list_subkeys(at.id, subkeys) != ERROR_SUCCESS)
            return "<error listing " + at.name + ">";
        out += "[" + at.name + "]\n";
        for (const Value &value : values)
            out += "  " + value.name + "|" + std::to_string(value.type) + "|" + hex(value.data) +
                   (value.as_stored ? "|as stored" : "") + "\n";
        // Pushing from last to first makes the first subkey the next one popped, so its whole
        // subtree is printed before its sibling.
        for (size_t i = subkeys.size(); i > 0; --i)
            pending.push_back({subkeys[i - 1].id, at.name + "\\" + subkeys[i - 1].name});
    }
    return out;
}
