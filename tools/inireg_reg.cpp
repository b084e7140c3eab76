// inireg-reg: shows what the stand-in's registry holds, in the platform's
// own conventions.
//
//   inireg-reg query KEY          the key's values (name, type, data) and its
//                                 subkeys, listed as the platform's reg query
//                                 lists them (lines end in LF)
//   inireg-reg export KEY [FILE]  the key and its subtree as a REGEDIT4
//                                 registration file (CRLF line ends), to FILE
//                                 or to standard output
//
// KEY is written as on the platform: a root, HKLM, HKCU, HKCR or HKU, or
// its long name (HKEY_LOCAL_MACHINE, ...), in any case, then '\' and the
// path, e.g. HKLM\Software\Quendaris\Klavorn.
//
// The registry is the one in the stand-in's prefix (see windows.h). It is
// opened read-only: nothing is created where there is no registry, and
// nothing in it is changed.
//
// Exit status 0; or 1 with a one-line message on standard error for a bad
// argument, a missing key or a registry that cannot be read.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "os/prefix.h"
#include "os/status.h"
#include "registry/store.h"
#include "text/ascii.h"

using compat::registry::Access;
using compat::registry::KeyId;
using compat::registry::Store;
using compat::registry::Subkey;
using compat::registry::Value;

namespace {

const char USAGE[] = "usage: inireg-reg query KEY | inireg-reg export KEY [FILE]";

// A predefined root: its short name, its long name and its id.
struct Root {
    const char *short_name;
    const char *long_name;
    KeyId id;
};

const Root ROOTS[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", compat::registry::ROOT_CLASSES_ROOT},
    {"HKCU", "HKEY_CURRENT_USER", compat::registry::ROOT_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", compat::registry::ROOT_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", compat::registry::ROOT_USERS},
};

// Print "inireg-reg: message" on standard error; returns the exit status 1.
int fail(const std::string &message)
{
    fprintf(stderr, "inireg-reg: %s\n", message.c_str());
    return 1;
}

// Split KEY into its root and the path below it. Returns NULL when KEY does
// not start with a root's name.
const Root *parse_key(const std::string &key, std::string &path)
{
    size_t slash = key.find('\\');
    std::string root = key.substr(0, slash);
    for (const Root &candidate : ROOTS) {
        if (compat::ascii_equal_ignoring_case(root, candidate.short_name) ||
            compat::ascii_equal_ignoring_case(root, candidate.long_name)) {
            path = slash == std::string::npos ? "" : key.substr(slash + 1);
            return &candidate;
        }
    }
    return nullptr;
}

// The platform's name of a value type.
std::string type_name(DWORD type)
{
    static const char *const NAMES[] = {"REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY",
                                        "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ",
                                        "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR",
                                        "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD"};
    if (type < sizeof NAMES / sizeof NAMES[0])
        return NAMES[type];
    char name[32];
    snprintf(name, sizeof name, "REG_0x%X", static_cast<unsigned>(type));
    return name;
}

// The little-endian number in the size bytes of data (size at most 8).
unsigned long long little_endian(const std::string &data)
{
    unsigned long long number = 0;
    for (size_t i = data.size(); i > 0; --i)
        number = number << 8 | static_cast<unsigned char>(data[i - 1]);
    return number;
}

// data up to its first NUL.
std::string up_to_nul(const std::string &data)
{
    return data.substr(0, data.find('\0'));
}

// A value's data as reg query shows it: text as it is (up to a NUL), the
// strings of a REG_MULTI_SZ joined by "\0", numbers in hexadecimal, and
// other data as hexadecimal digits.
std::string query_data(const Value &value)
{
    char number[32];
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return up_to_nul(value.data);
    case REG_MULTI_SZ: {
        std::string shown;
        size_t at = 0;
        while (at < value.data.size() && value.data[at] != '\0') {
            size_t end = value.data.find('\0', at);
            if (end == std::string::npos)
                end = value.data.size();
            if (!shown.empty())
                shown += "\\0";
            shown.append(value.data, at, end - at);
            at = end + 1;
        }
        return shown;
    }
    case REG_DWORD:
    case REG_QWORD:
        if (value.data.size() == (value.type == REG_DWORD ? 4u : 8u)) {
            snprintf(number, sizeof number, "0x%llx", little_endian(value.data));
            return number;
        }
        break;
    default:
        break;
    }
    std::string hex;
    for (unsigned char byte : value.data) {
        snprintf(number, sizeof number, "%02X", byte);
        hex += number;
    }
    return hex;
}

// text as a quoted string of a registration file: '\' and '"' escaped.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Append line, which starts with the value's name and '=', then data as
// comma-separated hexadecimal bytes after tag ("hex:", "hex(2):", ...),
// continued on lines indented by two spaces ending in ",\" so that no line
// is longer than 80 characters, as regedit writes it.
void append_hex(std::string &out, std::string line, const char *tag, const std::string &data)
{
    line += tag;
    for (size_t i = 0; i < data.size(); ++i) {
        char piece[4];
        snprintf(piece, sizeof piece, i + 1 < data.size() ? "%02x," : "%02x", static_cast<unsigned char>(data[i]));
        if (line.size() + strlen(piece) > 79) {
            out += line + "\\\r\n";
            line = "  ";
        }
        line += piece;
    }
    out += line + "\r\n";
}

// Append the line of value to a registration file. A REG_SZ is a quoted
// string, unless it holds a NUL before its last byte or a line break, which
// a quoted string cannot carry: then it is written as hex(1). A REG_DWORD of
// 4 bytes is dword:; a REG_BINARY is hex:; every other type, or a REG_DWORD
// of another size, is hex(type).
void append_value(std::string &out, const Value &value)
{
    std::string line = value.name.empty() ? "@=" : quoted(value.name) + "=";
    if (value.type == REG_SZ) {
        std::string text = value.data;
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (text.find_first_of(std::string("\0\r\n", 3)) == std::string::npos) {
            out += line + quoted(text) + "\r\n";
            return;
        }
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        char number[16];
        snprintf(number, sizeof number, "dword:%08llx", little_endian(value.data));
        out += line + number + "\r\n";
        return;
    }
    if (value.type == REG_BINARY) {
        append_hex(out, line, "hex:", value.data);
        return;
    }
    char tag[24];
    snprintf(tag, sizeof tag, "hex(%x):", static_cast<unsigned>(value.type));
    append_hex(out, line, tag, value.data);
}

// Append the REGEDIT4 sections of key, named name, and of every key below it,
// each subtree in the order of the subkeys' names. Returns a store result.
LONG append_tree(Store &store, KeyId key, const std::string &name, std::string &out)
{
    // Keys still to write, the next one last.
    std::vector<Subkey> pending = {{key, name}};
    std::vector<Value> values;
    std::vector<Subkey> subkeys;
    while (!pending.empty()) {
        Subkey at = pending.back();
        pending.pop_back();
        LONG status = store.list_values(at.id, values);
        if (status == ERROR_SUCCESS)
            status = store.list_subkeys(at.id, subkeys);
        if (status != ERROR_SUCCESS)
            return status;
        out += "[" + at.name + "]\r\n";
        for (const Value &value : values)
            append_value(out, value);
        out += "\r\n";
        for (size_t i = subkeys.size(); i > 0; --i)
            pending.push_back({subkeys[i - 1].id, at.name + "\\" + subkeys[i - 1].name});
    }
    return ERROR_SUCCESS;
}

// The reg query listing of key, named name. Returns a store result.
LONG query_listing(Store &store, KeyId key, const std::string &name, std::string &out)
{
    std::vector<Value> values;
    std::vector<Subkey> subkeys;
    LONG status = store.list_values(key, values);
    if (status == ERROR_SUCCESS)
        status = store.list_subkeys(key, subkeys);
    if (status != ERROR_SUCCESS)
        return status;
    out = "\n" + name + "\n";
    for (const Value &value : values)
        out += "    " + (value.name.empty() ? std::string("(Default)") : value.name) + "    " +
               type_name(value.type) + "    " + query_data(value) + "\n";
    if (!subkeys.empty()) {
        out += "\n";
        for (const Subkey &subkey : subkeys)
            out += name + "\\" + subkey.name + "\n";
    }
    return ERROR_SUCCESS;
}

// Write bytes to the file at path, or to standard output when path is NULL.
// Returns 0 or the exit status after a message.
int write_out(const std::string &bytes, const char *path)
{
    FILE *file = path ? fopen(path, "wb") : stdout;
    if (!file)
        return fail(std::string("cannot write ") + path + ": " + strerror(errno));
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int err = errno;
    if (path) {
        if (fclose(file) != 0 && written) {
            written = false;
            err = errno;
        }
    } else if (fflush(file) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written)
        return fail(std::string("cannot write ") + (path ? path : "standard output") + ": " + strerror(err));
    return 0;
}

// Run command on KEY with the optional FILE. Returns the exit status.
int run(const std::string &command, const std::string &key_arg, const char *file)
{
    std::string path;
    const Root *root = parse_key(key_arg, path);
    if (!root)
        return fail("not a registry key: " + key_arg);
    std::string prefix = compat::os::prefix_path();
    if (prefix.empty())
        return fail("no home folder, so no registry");
    std::string folder = prefix + "/registry";

    std::unique_ptr<Store> store;
    LONG status = Store::open(folder, Access::read_only, compat::registry::DEFAULT_MAP_SIZE, store);
    if (status == ERROR_FILE_NOT_FOUND)
        return fail("no such key: " + key_arg);
    if (status != ERROR_SUCCESS)
        return fail("cannot open the registry in " + folder + ": " + compat::os::status_message(status));

    KeyId key = 0;
    std::string name = root->long_name;
    status = store->find_key(root->id, path.c_str(), key, &name);
    if (status == ERROR_FILE_NOT_FOUND)
        return fail("no such key: " + key_arg);
    if (status == ERROR_BAD_PATHNAME || status == ERROR_INVALID_PARAMETER)
        return fail("not a registry key: " + key_arg);

    std::string out;
    if (status == ERROR_SUCCESS) {
        if (command == "query") {
            status = query_listing(*store, key, name, out);
        } else {
            out = "REGEDIT4\r\n\r\n";
            status = append_tree(*store, key, name, out);
        }
    }
    if (status != ERROR_SUCCESS)
        return fail("cannot read the registry in " + folder + ": " + compat::os::status_message(status));
    return write_out(out, file);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if ((command == "query" && argc == 3) || (command == "export" && (argc == 3 || argc == 4))) {
        try {
            return run(command, argv[2], argc == 4 ? argv[3] : nullptr);
        } catch (const std::bad_alloc &) {
            return fail("out of memory");
        }
    }
    fprintf(stderr, "%s\n", USAGE);
    return 1;
}
