// inireg-reg: shows and changes what the stand-in's registry holds, with
// the commands, options and forms of the platform's reg tool. USAGE below
// says what each command does; registration_file.h, what export writes and
// import reads.
//
// query and export open the registry read-only and never create anything;
// delete opens it read-write, but a registry that is not there has no key
// to delete and is not made; import makes the prefix and the registry when
// they are missing. An import is one store transaction: after a bad line or
// a failed write, nothing has changed. export writes its FILE only where no
// other user can have arranged what stands there (output_file.h).
//
// Exit status 0; or 1 after one line on standard error, which names the
// prefix and the registry used when the error concerns them. An import that
// put '?' for characters outside the ANSI code page says so in one warning
// line on standard error, and exits with 0.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "os/io.h"
#include "os/prefix.h"
#include "os/status.h"
#include "output_file.h"
#include "registration_file.h"
#include "registry/store.h"
#include "text/ascii.h"
#include "text/registry_record.h"

using compat::registry::Access;
using compat::registry::Change;
using compat::registry::KeyId;
using compat::registry::KeyView;
using compat::registry::Store;
using compat::registry::SubkeyView;
using compat::registry::Value;
using inireg_reg::Root;

namespace {

const char USAGE[] =
    "usage: inireg-reg query KEY [/v NAME | /ve] [/s]\n"
    "       inireg-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "       inireg-reg export KEY [FILE [/y]]\n"
    "       inireg-reg import FILE\n"
    "       inireg-reg --help | /?\n"
    "\n"
    "Shows and changes the registry of the stand-in's prefix, as the platform's\n"
    "reg tool does.\n"
    "\n"
    "  query   list the values (name, type, data) and subkeys of KEY; /v NAME\n"
    "          shows the value NAME only, /ve the default value; /s lists every\n"
    "          key below KEY too (with /v or /ve: each key below that has it)\n"
    "  delete  delete KEY with every key and value below it; /v NAME deletes the\n"
    "          value NAME only, /ve the default value, /va every value of KEY;\n"
    "          asks first on the terminal, unless /f\n"
    "  export  write KEY and everything below it as a REGEDIT4 file to FILE, or\n"
    "          to standard output; an existing FILE is replaced only after a yes\n"
    "          on the terminal, or with /y. Refused: a FILE that is a symbolic\n"
    "          link, or not a regular file of yours, or in a folder that another\n"
    "          user may write (a sticky one, as /tmp, takes a file of yours)\n"
    "  import  make the keys and values of FILE, a REGEDIT4 file or regedit's\n"
    "          UTF-16 \"Version 5.00\" file: all of them, or none after a bad line;\n"
    "          a character outside the ANSI code page (Windows-1252) becomes '?'\n"
    "\n"
    "KEY is a root, HKLM, HKCU, HKCR, HKU or HKCC (or HKEY_LOCAL_MACHINE, ...),\n"
    "then '\\' and a path: HKLM\\Software\\Quendaris\\Klavorn. Names match in any case.\n"
    "HKCR shows HKCU\\Software\\Classes over HKLM\\Software\\Classes; HKCC is\n"
    "HKLM\\System\\CurrentControlSet\\Hardware Profiles\\Current.\n"
    "Options may start with '/' or '-', in any case.\n"
    "\n"
    "The registry is <prefix>/registry; the prefix is $INIREG_PREFIX, else\n"
    "${XDG_DATA_HOME:-$HOME/.local/share}/inireg. Only import creates them.\n"
    "Exit status 0, or 1 after a one-line message on standard error.\n";

// The registry used, for messages.
struct Registry {
    std::string prefix;
    std::string folder;    // prefix + "/registry"
    bool missing = false;  // it holds no store yet
};

// " (registry of prefix P: P/registry)", which ends every message on a
// registry or a file once the registry is known.
std::string where(const Registry &registry)
{
    return " (registry of prefix " + registry.prefix + ": " + registry.folder +
           (registry.missing ? ", not created yet)" : ")");
}

// Print "inireg-reg: message" on standard error; returns the exit status 1.
int fail(const std::string &message)
{
    fprintf(stderr, "inireg-reg: %s\n", message.c_str());
    return 1;
}

// Print "inireg-reg: warning: message" on standard error, for what was done
// all the same.
void warn(const std::string &message)
{
    fprintf(stderr, "inireg-reg: warning: %s\n", message.c_str());
}

int syntax_error(const std::string &problem)
{
    return fail(problem + " (usage: inireg-reg --help)");
}

std::string message_of(LONG status)
{
    return compat::os::status_message(status);
}

// The arguments after the command.
struct Options {
    std::vector<std::string> operands;  // KEY, FILE
    bool v = false;                     // /v NAME
    std::string name;
    bool ve = false;
    bool va = false;
    bool s = false;
    bool f = false;
    bool y = false;
};

struct OptionName {
    const char *name;  // without its '/' or '-'
    bool Options::*flag;
};

const OptionName OPTION_NAMES[] = {
    {"v", &Options::v}, {"ve", &Options::ve}, {"va", &Options::va},
    {"s", &Options::s}, {"f", &Options::f},   {"y", &Options::y},
};

struct Command {
    const char *name;
    const char *options;  // the names it takes, each followed by a space
    const char *operand;  // what it needs first
    size_t min_operands;
    size_t max_operands;
    int (*run)(const Options &);
};

bool is_help(const std::string &arg)
{
    return arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?";
}

// Fill options from the arguments args after command. An argument is an
// option when it is '/' or '-' and one of OPTION_NAMES, in any case; any
// other is an operand (so /tmp/x.reg is a file). Returns "" or the problem.
std::string parse_options(const Command &command, const std::vector<std::string> &args, Options &options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const OptionName *option = nullptr;
        if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-')) {
            for (const OptionName &candidate : OPTION_NAMES) {
                if (compat::ascii_equal_ignoring_case(arg.substr(1), candidate.name))
                    option = &candidate;
            }
        }
        if (!option) {
            options.operands.push_back(arg);
            continue;
        }
        if (!strstr(command.options, (std::string(option->name) + " ").c_str()))
            return arg + " is not an option of " + command.name;
        if (options.*(option->flag))
            return arg + " is given twice";
        options.*(option->flag) = true;
        if (option->flag == &Options::v) {
            if (i + 1 == args.size())
                return arg + " needs the value's name";
            options.name = args[++i];
        }
    }
    if (options.operands.size() < command.min_operands)
        return std::string(command.name) + " needs " + command.operand;
    if (options.operands.size() > command.max_operands)
        return "unexpected argument " + options.operands[command.max_operands];
    if (int(options.v) + int(options.ve) + int(options.va) > 1)
        return "/v, /ve and /va exclude each other";
    if (options.y && options.operands.size() < 2)
        return "/y needs a FILE to replace";
    return "";
}

// A KEY argument: its root, the path below it and the key as typed.
struct KeyArgument {
    const Root *root = nullptr;
    std::string path;
    std::string typed;
};

// Returns false when typed is not a key.
bool parse_key(const std::string &typed, KeyArgument &key)
{
    key.typed = typed;
    key.root = inireg_reg::split_key(typed, key.path);
    return key.root && compat::registry::check_path(key.path.c_str()) == ERROR_SUCCESS;
}

// Set registry to the one of the prefix in effect. Returns 0 or the exit
// status after a message.
int locate(Registry &registry)
{
    registry.prefix = compat::os::prefix_path();
    if (registry.prefix.empty())
        return fail("no home folder, so no prefix and no registry: set INIREG_PREFIX");
    registry.folder = registry.prefix + "/registry";
    return 0;
}

// Open registry read-only, for key. Returns 0 or the exit status after a message.
int open_to_read(Registry &registry, const KeyArgument &key, std::unique_ptr<Store> &store)
{
    LONG status = Store::open(registry.folder, Access::read_only, compat::registry::DEFAULT_MAP_SIZE, store);
    if (status == ERROR_FILE_NOT_FOUND) {
        registry.missing = true;
        return fail("no such key: " + key.typed + where(registry));
    }
    if (status != ERROR_SUCCESS)
        return fail("cannot open the registry: " + message_of(status) + where(registry));
    return 0;
}

// Open registry to change it. Returns 0 or the exit status after a message
// ending in tail.
int open_to_change(const Registry &registry, std::unique_ptr<Store> &store, const std::string &tail = "")
{
    LONG status = Store::open(registry.folder, Access::read_write, compat::registry::DEFAULT_MAP_SIZE, store);
    if (status != ERROR_SUCCESS)
        return fail("cannot open the registry to change it: " + message_of(status) + tail + where(registry));
    return 0;
}

// Find key in store: sets view, and shown to its name as first spelled,
// under the root's long name. Returns 0 or the exit status after a message.
int find(Store &store, const Registry &registry, const KeyArgument &key, KeyView &view, std::string &shown)
{
    shown = key.root->long_name;
    KeyId root = key.root->id;
    LONG status = ERROR_SUCCESS;
    if (*key.root->below)
        status = store.find_key(root, key.root->below, root);
    if (status == ERROR_SUCCESS)
        status = store.find_view(root, key.path.c_str(), view, &shown);
    if (status == ERROR_FILE_NOT_FOUND)
        return fail("no such key: " + key.typed + where(registry));
    if (status != ERROR_SUCCESS)
        return fail("cannot read the registry: " + message_of(status) + where(registry));
    return 0;
}

// The opening of the commands that read a key: parse typed as a key, open
// the registry of the prefix in effect read-only and find the key in it
// (view, and shown, its name as first spelled). Returns 0 or the exit
// status after a message.
int open_key(const std::string &typed, KeyArgument &key, Registry &registry, std::unique_ptr<Store> &store,
             KeyView &view, std::string &shown)
{
    if (!parse_key(typed, key))
        return fail("not a registry key: " + key.typed);
    if (int status = locate(registry))
        return status;
    if (int status = open_to_read(registry, key, store))
        return status;
    return find(*store, registry, key, view, shown);
}

// Set found to value name of key ("" the default value), when it has one.
LONG find_value(Store &store, const KeyView &key, const std::string &name, Value &found, bool &has)
{
    std::vector<Value> values;
    LONG status = store.list_values(key, values);
    has = false;
    for (Value &value : values) {
        if (store.names_match(value.name, name)) {
            found = std::move(value);
            has = true;
            break;
        }
    }
    return status;
}

// Call visit(shown, values) for key, shown as shown, and for each key
// below it: parents first, each one's subkeys in the order of their names.
// Stops at visit's first failure. Returns a store result or visit's.
template <typename Visit>
LONG each_key(Store &store, const KeyView &key, const std::string &shown, Visit visit)
{
    // Keys still to visit, the next one last.
    std::vector<SubkeyView> pending = {{key, shown}};
    std::vector<Value> values;
    std::vector<SubkeyView> subkeys;
    while (!pending.empty()) {
        SubkeyView at = pending.back();
        pending.pop_back();
        LONG status = store.list_values(at.view, values);
        if (status == ERROR_SUCCESS)
            status = store.list_subkeys(at.view, subkeys);
        if (status == ERROR_SUCCESS)
            status = visit(at.name, values);
        if (status != ERROR_SUCCESS)
            return status;
        for (size_t i = subkeys.size(); i > 0; --i)
            pending.push_back({subkeys[i - 1].view, at.name + "\\" + subkeys[i - 1].name});
    }
    return ERROR_SUCCESS;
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

// The little-endian number in the bytes of data (at most 8).
unsigned long long little_endian(const std::string &data)
{
    unsigned long long number = 0;
    for (size_t i = data.size(); i > 0; --i)
        number = number << 8 | static_cast<unsigned char>(data[i - 1]);
    return number;
}

// A value's data as reg query shows it: text as it is (up to a NUL), the
// strings of a REG_MULTI_SZ with "\0" for each NUL between them, numbers in
// hexadecimal, and other data as hexadecimal digits.
std::string query_data(const Value &value)
{
    char number[32];
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return value.data.substr(0, value.data.find('\0'));
    case REG_MULTI_SZ: {
        // Two NULs end the list: the last string's and the list's own. An
        // empty string inside it shows as a "\0" of its own; a list cut
        // short of its NULs still shows every string.
        std::string list = value.data;
        for (int i = 0; i < 2 && !list.empty() && list.back() == '\0'; ++i)
            list.pop_back();
        std::string shown;
        for (char c : list) {
            if (c == '\0')
                shown += "\\0";
            else
                shown += c;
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

std::string shown_name(const std::string &name)
{
    return name.empty() ? "(Default)" : name;
}

// A value's line in reg query's listing.
std::string value_line(const Value &value)
{
    return "    " + shown_name(value.name) + "    " + type_name(value.type) + "    " + query_data(value) + "\n";
}

// Write bytes to standard output. Returns 0 or the exit status after a message.
int write_out(const std::string &bytes, const Registry &registry)
{
    if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0)
        return fail(std::string("cannot write to standard output: ") + strerror(errno) + where(registry));
    return 0;
}

enum class Answer { yes, no, no_terminal };

// Ask question on the terminal, as reg does, until the answer is yes or no
// (in any case, or their first letters); the end of the input is a no.
// Standard input must be a terminal: without one, nobody can answer.
Answer confirm(const std::string &question)
{
    if (!isatty(STDIN_FILENO))
        return Answer::no_terminal;
    for (;;) {
        fprintf(stderr, "%s (Yes|No) ", question.c_str());
        fflush(stderr);
        std::string line;
        int c;
        while ((c = getchar()) != EOF && c != '\n')
            line += static_cast<char>(c);
        std::string answer = compat::ascii_lower(line);
        while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t' || answer.back() == '\r'))
            answer.pop_back();
        if (answer == "y" || answer == "yes")
            return Answer::yes;
        if (answer == "n" || answer == "no")
            return Answer::no;
        if (c == EOF) {
            fputc('\n', stderr);
            return Answer::no;
        }
    }
}

// What a no to a question prints; the exit status is 0, as reg's.
int cancelled(const char *nothing_done)
{
    fprintf(stderr, "inireg-reg: the registry operation was cancelled: %s\n", nothing_done);
    return 0;
}

int query(const Options &options)
{
    KeyArgument key;
    Registry registry;
    std::unique_ptr<Store> store;
    KeyView id;
    std::string shown;
    if (int status = open_key(options.operands[0], key, registry, store, id, shown))
        return status;

    LONG status = ERROR_SUCCESS;
    bool one_value = options.v || options.ve;
    std::string name = options.ve ? "" : options.name;
    // The layout is reg's: a blank line first; then a key's line, its values
    // and a blank line, where the key has values (or, with /s, is below the
    // one queried).
    std::string out = "\n";
    if (!one_value && !options.s) {
        // The key's values, then its subkeys' lines.
        std::vector<Value> values;
        std::vector<SubkeyView> subkeys;
        status = store->list_values(id, values);
        if (status == ERROR_SUCCESS)
            status = store->list_subkeys(id, subkeys);
        if (!values.empty()) {
            out += shown + "\n";
            for (const Value &value : values)
                out += value_line(value);
            out += "\n";
        }
        for (const SubkeyView &subkey : subkeys)
            out += shown + "\\" + subkey.name + "\n";
    } else if (!one_value) {
        // Each key in turn, the one queried (shown as shown) first.
        status = each_key(*store, id, shown, [&](const std::string &at, const std::vector<Value> &values) -> LONG {
            if (at == shown && values.empty())
                return ERROR_SUCCESS;
            out += at + "\n";
            for (const Value &value : values)
                out += value_line(value);
            out += "\n";
            return ERROR_SUCCESS;
        });
    } else if (!options.s) {
        Value found;
        bool has = false;
        status = find_value(*store, id, name, found, has);
        if (status == ERROR_SUCCESS && !has && !options.ve)
            return fail("no such value: " + shown_name(name) + " in " + shown + where(registry));
        // A default value that is not set shows as reg shows it, without the
        // blank line after it.
        out += shown + "\n" + (has ? value_line(found) + "\n" : "    (Default)    REG_SZ    (value not set)\n");
    } else {
        // Each key that has the value, then the count.
        size_t matches = 0;
        status = each_key(*store, id, shown, [&](const std::string &at, const std::vector<Value> &values) -> LONG {
            for (const Value &value : values) {
                if (store->names_match(value.name, name)) {
                    out += at + "\n" + value_line(value) + "\n";
                    ++matches;
                }
            }
            return ERROR_SUCCESS;
        });
        out += "Search complete. Number of matches found: " + std::to_string(matches) + "\n";
    }
    if (status != ERROR_SUCCESS)
        return fail("cannot read the registry: " + message_of(status) + where(registry));
    return write_out(out, registry);
}

int delete_command(const Options &options)
{
    KeyArgument key;
    if (!parse_key(options.operands[0], key))
        return fail("not a registry key: " + key.typed);
    bool whole_key = !options.v && !options.ve && !options.va;
    if (whole_key && key.path.find_first_not_of('\\') == std::string::npos)
        return fail("a root key cannot be deleted: " + key.typed + " (/va deletes its values)");
    Registry registry;
    if (int status = locate(registry))
        return status;
    {
        // A registry that is not there has no key to delete: it is not made.
        std::unique_ptr<Store> reader;
        if (int status = open_to_read(registry, key, reader))
            return status;
    }
    std::unique_ptr<Store> store;
    KeyView id;
    std::string shown;
    if (int status = open_to_change(registry, store))
        return status;
    if (int status = find(*store, registry, key, id, shown))
        return status;

    std::string name = options.ve ? "" : options.name;
    std::string question;
    if (options.v || options.ve) {
        Value found;
        bool has = false;
        LONG status = find_value(*store, id, name, found, has);
        if (status != ERROR_SUCCESS)
            return fail("cannot read the registry: " + message_of(status) + where(registry));
        if (!has)
            return fail("no such value: " + shown_name(name) + " in " + shown + where(registry));
        name = found.name;
        question = "Are you sure you want to delete the registry value '" + shown_name(name) + "' of '" + shown + "'?";
    } else if (options.va) {
        question = "Are you sure you want to delete all registry values in '" + shown + "'?";
    } else {
        question = "Are you sure you want to delete the registry key '" + shown + "' and everything below it?";
    }
    if (!options.f) {
        Answer answer = confirm(question);
        if (answer == Answer::no_terminal)
            return fail("nothing deleted: standard input is no terminal to ask on; /f deletes without asking" +
                        where(registry));
        if (answer == Answer::no)
            return cancelled("nothing deleted");
    }

    // A key of HKEY_CLASSES_ROOT goes from the view, from the user's classes
    // and from the machine's, as the store deletes it through the view.
    bool view = key.root->id == compat::registry::ROOT_CLASSES_ROOT;
    std::string path = inireg_reg::store_path(*key.root, key.path);
    LONG status;
    if ((options.v || options.ve) && !view) {
        status = store->delete_value(id.keys[0], name.c_str());
    } else if (options.v || options.ve || options.va) {
        Change change;
        change.kind = options.va ? Change::Kind::delete_values : Change::Kind::delete_value;
        change.parent = view ? key.root->id : id.keys[0];
        change.path = view ? path : "";
        change.name = name;
        status = store->apply({change});
    } else {
        status = store->delete_key(key.root->id, path.c_str());
    }
    if (status == ERROR_SUCCESS)
        status = store->flush();
    // Another process may have deleted it meanwhile.
    if (status == ERROR_FILE_NOT_FOUND && (options.v || options.ve))
        return fail("no such value: " + shown_name(name) + " in " + shown + where(registry));
    if (status == ERROR_FILE_NOT_FOUND)
        return fail("no such key: " + key.typed + where(registry));
    if (status != ERROR_SUCCESS)
        return fail("cannot delete: " + message_of(status) + where(registry));
    return 0;
}

// Write bytes as the file at path, as output_file.h says: refused where
// another user may have arranged what stands there; a new file made whole
// or not at all; an existing one replaced whole, only when replace is set
// or the terminal says yes. Returns 0 or the exit status after a message.
int write_file(const std::string &path, const std::string &bytes, bool replace, const Registry &registry)
{
    std::string cannot = "cannot write " + path + ": ";
    inireg_reg::OutputFile file;
    std::string refusal = inireg_reg::find_output(path, file);
    if (!refusal.empty())
        return fail(cannot + refusal + where(registry));
    if (file.exists && !replace) {
        Answer answer = confirm("The file '" + path + "' already exists. Do you want to overwrite it?");
        if (answer == Answer::no_terminal)
            return fail(path + " already exists: /y replaces it" + where(registry));
        if (answer == Answer::no)
            return cancelled(("nothing written to " + path).c_str());
    }
    bool unsynced = false;
    if (int err = inireg_reg::write_output(file, bytes, unsynced)) {
        if (unsynced)
            return fail("written to " + path + ", but not yet to the disk: " + strerror(err) + where(registry));
        return fail(cannot + strerror(err) + where(registry));
    }
    return 0;
}

int export_command(const Options &options)
{
    KeyArgument key;
    Registry registry;
    std::unique_ptr<Store> store;
    KeyView id;
    std::string shown;
    if (int status = open_key(options.operands[0], key, registry, store, id, shown))
        return status;

    std::string out = inireg_reg::REGEDIT4_HEAD;
    std::string unwritable;  // a key's name that no line can carry
    LONG status = each_key(*store, id, shown, [&](const std::string &at, const std::vector<Value> &values) -> LONG {
        if (!inireg_reg::append_key_line(out, at)) {
            unwritable = at;
            return ERROR_INVALID_PARAMETER;
        }
        for (const Value &value : values)
            inireg_reg::append_value(out, value);
        out += "\r\n";
        return ERROR_SUCCESS;
    });
    if (!unwritable.empty())
        return fail("cannot export " + key.typed + ": the name of key " + unwritable +
                    " holds a line break, which a registration file cannot carry" + where(registry));
    if (status != ERROR_SUCCESS)
        return fail("cannot read the registry: " + message_of(status) + where(registry));
    if (options.operands.size() == 1)
        return write_out(out, registry);
    return write_file(options.operands[1], out, options.y, registry);
}

int import_command(const Options &options)
{
    const std::string &path = options.operands[0];
    const std::string nothing = "; nothing was imported";
    Registry registry;
    if (int status = locate(registry))
        return status;

    std::string bytes;
    struct stat st;
    compat::os::Fd file(compat::os::open_file(path, O_RDONLY | O_NOCTTY));
    if (!file.valid() || !compat::os::stat_fd(file.get(), st) || !compat::os::read_all(file.get(), st.st_size, bytes))
        return fail("cannot read " + path + ": " + strerror(errno) + nothing + where(registry));
    file.reset();
    inireg_reg::Import import;
    inireg_reg::ImportProblem problem;
    if (!inireg_reg::read_registration_file(bytes, import, problem))
        return fail(path + ", line " + std::to_string(problem.line) + ": " + problem.what + nothing + where(registry));

    std::string prefix;
    if (int err = compat::os::ready_prefix(prefix))
        return fail("cannot set up the prefix " + registry.prefix + ": " + strerror(err) + nothing);
    std::unique_ptr<Store> store;
    if (int status = open_to_change(registry, store, nothing))
        return status;
    size_t failed = 0;
    LONG status = store->apply(import.changes, &failed);
    // A line is to blame for what its own content caused; a store that is
    // full, damaged or cannot be written fails the import as a whole.
    bool line_at_fault = status == ERROR_INVALID_PARAMETER || status == ERROR_BAD_PATHNAME;
    if (status != ERROR_SUCCESS && line_at_fault && failed < import.lines.size())
        return fail(path + ", line " + std::to_string(import.lines[failed]) + ": " + message_of(status) + nothing +
                    where(registry));
    if (status != ERROR_SUCCESS)
        return fail("cannot import " + path + ": " + message_of(status) + nothing + where(registry));
    status = store->flush();
    if (status != ERROR_SUCCESS)
        return fail("imported, but not yet written to the disk: " + message_of(status) + where(registry));
    if (import.replaced > 0)
        warn(path + ": " + std::to_string(import.replaced) + (import.replaced == 1 ? " character" : " characters") +
             " outside the ANSI code page (Windows-1252) imported as '?', the first on line " +
             std::to_string(import.first_replaced_line));
    return 0;
}

const Command COMMANDS[] = {
    {"query", "v ve s ", "a KEY", 1, 1, query},
    {"delete", "v ve va f ", "a KEY", 1, 1, delete_command},
    {"export", "y ", "a KEY", 1, 2, export_command},
    {"import", "", "a FILE", 1, 1, import_command},
};

}  // namespace

int main(int argc, char **argv)
{
    try {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        if ((args.size() == 1 && is_help(args[0])) || (args.size() == 2 && is_help(args[1]))) {
            fputs(USAGE, stdout);
            return fflush(stdout) == 0 ? 0 : fail(std::string("cannot write to standard output: ") + strerror(errno));
        }
        if (args.empty())
            return syntax_error("no command");
        for (const Command &command : COMMANDS) {
            if (!compat::ascii_equal_ignoring_case(args[0], command.name))
                continue;
            Options options;
            std::string problem = parse_options(command, std::vector<std::string>(args.begin() + 1, args.end()), options);
            if (!problem.empty())
                return syntax_error(problem);
            return command.run(options);
        }
        return syntax_error("unknown command " + args[0]);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
}
