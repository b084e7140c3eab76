/*
 * Runs the two programs named at build time as child processes under a chosen INIREG_PREFIX and
 * turns what they print and leave on disk into values a test can compare. The expected side is
 * built from value_text, so the INI text and the checks of both stores agree on what item i holds.
 * The probe's "dump" output is parsed into a StoreView, which full_data_problems then holds
 * against those values. A folder tree can also be flattened into a map, so that two states of it
 * compare with a plain ==. The checks that return text return an empty string when nothing is
 * wrong.
 */
#include "stores.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

const char *const inireg_path = INIREG_PATH;
const char *const probe_path = INIREG_PROBE_PATH;
const char *const inireg_reg_path = INIREG_REG_PATH;

const char INI_RESULT_LINE[] = "N seconds required to read and write 1,250 INI file values.\n";

std::string value_text(long item)
{
    return "Value number " + std::to_string(item);
}

std::string expected_ini(long count)
{
    // No entries means no section line either: a count of 0 gives an empty string, a count of 1
    // gives "[test]", "Key0=Value number 0", each ended by CRLF.
    std::string bytes = count > 0 ? "[test]\r\n" : "";
    for (long i = 0; i < count; ++i)
        bytes += "Key" + std::to_string(i) + "=" + value_text(i) + "\r\n";
    return bytes;
}

std::string figures_as_n(const std::string &out)
{
    // A figure counts at the start, after a newline, or straight after '.' or '!', so one printed
    // right behind an error message is replaced too; $1 puts that leading character back.
    static const std::regex figure("(^|\n|[.!])-?[0-9]+ seconds required");
    return std::regex_replace(out, figure, "$1N seconds required");
}

bool is_two_result_lines(const std::string &out)
{
    return figures_as_n(out) == std::string(INI_RESULT_LINE) +
                                    "N seconds required to retrieve 1,250 registry values.\n";
}

std::string profile_errors(const char *verb, long from, long to)
{
    // The range is half open: from 3 to 5 gives the lines for Key3 and Key4.
    std::string lines;
    for (long i = from; i < to; ++i)
        lines += std::string("Error ") + verb + " key Key" + std::to_string(i) + ".\n";
    return lines;
}

std::string first_difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    // When one text is a prefix of the other, the scan stops at the shorter one's size, and that
    // is the offset reported.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    size_t line_start = got.rfind('\n', at == 0 ? 0 : at - 1);
    line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
    long line = 1;
    for (size_t i = 0; i < line_start; ++i)
        line += got[i] == '\n';
    auto line_of = [line_start](const std::string &text) {
        // Reached when this text stops where the differing line begins, as "a\n" does against
        // "a\nb".
        if (line_start >= text.size())
            return std::string("(end)");
        size_t end = text.find('\n', line_start);
        std::string part = text.substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
        return "\"" + part.substr(0, 120) + (part.size() > 120 ? "...\"" : "\"");
    };
    return "at byte " + std::to_string(at) + ", line " + std::to_string(line) + ": got " + line_of(got) +
           ", want " + line_of(want) + " (" + std::to_string(got.size()) + " bytes, want " +
           std::to_string(want.size()) + ")";
}

EnvChanges prefix_env(const std::string &path)
{
    // The tests' own process may have a prefix set by a fixture; children get
    // exactly the one named here.
    return {{"INIREG_PREFIX", path.c_str()}};
}

ProcessResult run_inireg(const std::string &prefix, ChildOptions options)
{
    // This copy lives until run_child has returned, so the pointer placed in options.env stays
    // valid throughout.
    std::string path = prefix;
    options.env.emplace_back("INIREG_PREFIX", path.c_str());
    return run_child({inireg_path}, options);
}

ProcessResult run_probe(const std::string &prefix, const std::vector<std::string> &args, ChildOptions options)
{
    std::string path = prefix;
    options.env.emplace_back("INIREG_PREFIX", path.c_str());
    std::vector<std::string> argv = {probe_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, options);
}

StoreView view_stores(const std::string &prefix)
{
    StoreView view;
    ProcessResult dumped = run_probe(prefix, {"dump"});
    // Anything on the error stream counts as a failed run, even with exit status 0.
    view.ran = dumped.exit_status == 0 && dumped.err.empty();
    std::istringstream lines(dumped.out);
    std::string line;
    while (std::getline(lines, line)) {
        long item = -1;
        unsigned long type = 0;
        // %n is not counted in sscanf's result, so used tells whether the whole pattern matched
        // and where the value starts. "ini 5 Value number 5" sets used to 6, leaving "Value number
        // 5".
        int used = 0;
        if (sscanf(line.c_str(), "ini %ld %n", &item, &used) == 1 && used > 0) {
            view.ini[item] = line.substr(static_cast<size_t>(used));
        } else if (sscanf(line.c_str(), "key %ld", &view.key_status) == 1) {
        } else if (sscanf(line.c_str(), "reg %ld %lu %n", &item, &type, &used) == 2 && used > 0) {
            view.reg[item] = {type, line.substr(static_cast<size_t>(used))};
        } else {
            // Unrecognised lines are kept, so that full_data_problems reports them instead of
            // losing them.
            view.other.push_back(line);
        }
    }
    // A failed run adds a line here too, so it shows up as a problem even if the entries parsed
    // are complete.
    if (!view.ran)
        view.other.push_back("probe exit " + std::to_string(dumped.exit_status) + " signal " +
                             std::to_string(dumped.signal) + ": " + dumped.err);
    return view;
}

std::string full_data_problems(const StoreView &view)
{
    std::string problems;
    for (const auto &line : view.other)
        problems += "probe: " + line + "\n";
    if (view.key_status != 0)
        problems += "RegCreateKeyA returned " + std::to_string(view.key_status) + "\n";
    for (long i = 0; i < ITEMS; ++i) {
        auto ini = view.ini.find(i);
        if (ini == view.ini.end() || ini->second != value_text(i))
            problems += "Key" + std::to_string(i) + " missing or wrong\n";
        auto reg = view.reg.find(i);
        if (reg == view.reg.end() || reg->second.first != 1 || reg->second.second != value_text(i))
            problems += "Named Value " + std::to_string(i) + " missing or wrong\n";
    }
    // The loop looks up only items 0 to ITEMS - 1; comparing the sizes is what catches surplus
    // entries.
    if (view.ini.size() != ITEMS || view.reg.size() != ITEMS)
        problems += "entries: " + std::to_string(view.ini.size()) + " ini, " + std::to_string(view.reg.size()) +
                    " registry\n";
    return problems;
}

namespace {

// FNV-1a over bytes: enough to tell two versions of a store file apart.
unsigned long long fingerprint(const std::string &bytes)
{
    unsigned long long hash = 1469598103934665603ull;
    // The bytes are taken as unsigned, since a negative char would be sign-extended and flip the
    // hash's upper bits as well.
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// Add the entries below root/relative to out.
void add_entries(const std::string &root, const std::string &relative, const std::vector<std::string> &skip,
                 std::map<std::string, std::string> &out)
{
    std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        // The trailing slash keeps this key apart from the folder's own "dir" entry, which the
        // caller has already stored.
        out[relative + "/"] = std::string("unreadable: ") + strerror(errno);
        return;
    }
    // The names are gathered and the folder closed before descending, so deep trees don't hold one
    // open stream per level.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // A skipped name is left out at every depth, along with all that lies below it.
        if (name != "." && name != ".." && std::find(skip.begin(), skip.end(), name) == skip.end())
            names.push_back(name);
    }
    closedir(dir);
    for (const auto &name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string path = root + "/" + rel;
        struct stat st;
        // lstat doesn't follow symbolic links: they are recorded as "other", so a link to a parent
        // folder can't cause endless recursion.
        if (lstat(path.c_str(), &st) != 0) {
            out[rel] = "vanished";
            continue;
        }
        char owner[64];
        snprintf(owner, sizeof owner, " mode %o owner %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
        if (S_ISDIR(st.st_mode)) {
            out[rel] = std::string("dir") + owner;
            add_entries(root, rel, skip, out);
        } else if (S_ISREG(st.st_mode)) {
            std::string bytes = read_file(path);
            char file[96];
            // Size and content are recorded but no times, so a file rewritten with the same bytes
            // looks unchanged.
            snprintf(file, sizeof file, "file %zu bytes %016llx", bytes.size(), fingerprint(bytes));
            out[rel] = file + std::string(owner);
        } else {
            out[rel] = std::string("other") + owner;
        }
    }
}

}  // namespace

std::map<std::string, std::string> snapshot(const std::string &root, const std::vector<std::string> &skip)
{
    std::map<std::string, std::string> out;
    add_entries(root, "", skip, out);
    return out;
}

void make_folders(const std::string &path)
{
    // Starting at 1 passes over a leading slash. "/a/b" makes "/a", then the whole path once no
    // slash is left; folders that already exist are accepted.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << part << ": " << strerror(errno);
        if (at == std::string::npos)
            return;
    }
}
