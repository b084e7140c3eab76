#include "ini_text_property.h"

#include <cstring>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "text/ini_text.h"

namespace {

using compat::IniIndex;
using compat::IniSection;
using compat::IniSplice;

// ---- A second, plain reading of the line grammar, to check the index by ----

// True for the bytes that count as white space around names and texts.
bool is_space(char c)
{
    // '\n' is left out because lines are already cut at their ends before names and texts are
    // trimmed.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// text without white space on either side.
std::string trimmed(const std::string &text)
{
    size_t start = 0, end = text.size();
    // The start < end test stops the scan on a text that is all white space; the second loop then
    // has nothing to do and the result is "".
    while (start < end && is_space(text[start]))
        ++start;
    while (end > start && is_space(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

// text without the white space it starts with.
std::string trimmed_left(const std::string &text)
{
    size_t start = 0;
    while (start < text.size() && is_space(text[start]))
        ++start;
    return text.substr(start);
}

// name with ASCII capitals made small.
std::string lowered(std::string name)
{
    // Done by hand on the ASCII range so that the locale plays no part and bytes above 127 stay as
    // they are.
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// What a name in the file reads as: trimmed, then up to its first NUL.
std::string named(const std::string &raw)
{
    std::string name = trimmed(raw);
    size_t nul = name.find('\0');
    return nul == std::string::npos ? name : name.substr(0, nul);
}

// What a text reads as: up to its first NUL, trimmed, one pair of matching
// quotes removed.
std::string read_as(std::string raw)
{
    // The cut comes before the trimming, so white space in front of the NUL goes too: "a \0b"
    // becomes "a " and then "a".
    size_t nul = raw.find('\0');
    if (nul != std::string::npos)
        raw.erase(nul);
    std::string text = trimmed(raw);
    // The length test keeps a lone quote as a text of its own. One pair only goes, and nothing is
    // trimmed afterwards, so "' x '" in single quotes reads as " x " with its spaces.
    if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0])
        text = text.substr(1, text.size() - 2);
    return text;
}

// Offsets count from the start of the file, byte-order mark included. text_end lies before the
// line end but after trailing white space, and line_end lies past the line end. For "a= b \r\n" at
// 0 they are line_start 0, text_start 3, text_end 5 and line_end 7, while text is "b".
struct Entry {
    std::string name;  // as spelled
    std::string text;  // as read
    size_t line_start, text_start, text_end, line_end;
};

struct Section {
    std::string name;  // as spelled
    bool has_header;
    size_t header_start, end, insert_at;
    bool insert_needs_eol;
    std::vector<Entry> entries;
    std::map<std::string, size_t> first;  // lower-case key -> its first entry
    // Comment lines holding '=': read by their key (";k"), but no entries.
    std::vector<Entry> comments;
};

// sections[0] is the top section in every Reading, even for an empty file, so a lookup of ""
// succeeds and sections is never empty.
struct Reading {
    std::vector<Section> sections;
    std::map<std::string, size_t> first;  // lower-case name -> its first section
    // Stays CR LF when the file has no line end to copy; otherwise the file's first line end
    // replaces it.
    std::string eol = "\r\n";
    bool has_eol = false, ends_open = false;
};

// Read bytes line by line, as the grammar in ini_text.h describes.
Reading read_lines(const std::string &bytes)
{
    Reading out;
    size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A byte-order mark alone is no line, so nothing is left open.
    out.ends_open = bytes.size() > at && bytes.back() != '\n' && bytes.back() != '\r';
    // The top section: every line above the first header, named "".
    out.sections.push_back({"", false, at, bytes.size(), at, false, {}, {}, {}});
    while (at < bytes.size()) {
        // A line ends at CR LF, LF or CR.
        size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = bytes.size();
        size_t line_end = end;
        if (end < bytes.size())
            line_end = bytes.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
        if (!out.has_eol && end < bytes.size()) {
            out.eol = bytes.substr(end, line_end - end);
            out.has_eol = true;
        }
        std::string content = bytes.substr(at, end - at);
        std::string line = trimmed_left(content);
        size_t start = at + (content.size() - line.size());
        size_t close = line.empty() || line[0] != '[' ? std::string::npos : line.rfind(']');
        if (close == 0)
            close = std::string::npos;
        size_t eq = line.find('=');
        if (!line.empty() && line[0] == '[' && close != std::string::npos) {
            Section &above = out.sections.back();
            above.end = at;
            if (!above.has_header && above.entries.empty())
                above.insert_at = at;
            out.sections.push_back(
                {named(line.substr(1, close - 1)), true, at, bytes.size(), line_end, line_end == end, {}, {}, {}});
        } else if (!line.empty() && line[0] != '[' && eq != std::string::npos) {
            size_t text_start = start + eq + 1;
            while (text_start < end && is_space(bytes[text_start]))
                ++text_start;
            Section &section = out.sections.back();
            Entry entry{named(line.substr(0, eq)), read_as(bytes.substr(text_start, end - text_start)), at,
                        text_start, end, line_end};
            if (line[0] == ';') {
                section.comments.push_back(entry);
            } else {
                section.entries.push_back(entry);
                section.insert_at = line_end;
                section.insert_needs_eol = line_end == end;
            }
        }
        at = line_end;
    }
    Section &last = out.sections.back();
    if (!last.has_header && last.entries.empty()) {
        last.insert_at = bytes.size();
        last.insert_needs_eol = out.ends_open;
    }
    for (size_t i = 0; i < out.sections.size(); ++i) {
        Section &section = out.sections[i];
        out.first.emplace(lowered(section.name), i);
        for (size_t e = 0; e < section.entries.size(); ++e)
            section.first.emplace(lowered(section.entries[e].name), e);
    }
    return out;
}

// The first section named name (any case), or -1; skip passes over that many
// such sections first.
long find_section(const Reading &reading, const std::string &name, int skip = 0)
{
    for (size_t i = 0; i < reading.sections.size(); ++i) {
        // skip goes down only on a matching name, since && stops before it otherwise. With
        // sections A, b, a and name "a", skip 0 gives 0 and skip 1 gives 2.
        if (lowered(reading.sections[i].name) == lowered(name) && skip-- == 0)
            return static_cast<long>(i);
    }
    return -1;
}

// The first entry named key (any case) of section, or -1; skip as above.
long find_entry(const Section &section, const std::string &key, int skip = 0)
{
    for (size_t i = 0; i < section.entries.size(); ++i) {
        if (lowered(section.entries[i].name) == lowered(key) && skip-- == 0)
            return static_cast<long>(i);
    }
    return -1;
}

// Every readable (section, key) -> text: the first section of each name and
// the first entry of each key within it.
using View = std::map<std::pair<std::string, std::string>, std::string>;

// True when a name of the file's can be asked for: the calls trim the names
// they are given, so that one left ending in white space by a NUL after it
// ("k \0x") is reached by none.
bool reachable(const std::string &name)
{
    return trimmed(name) == name;
}

// Add what section, named name (lower case), gives to read to view: the
// first entry of each key, and the first comment line of each ';' key.
void add_readable(View &view, const std::string &name, const Section &section)
{
    for (const auto &entry : section.entries) {
        if (reachable(entry.name))
            view.emplace(std::make_pair(name, lowered(entry.name)), entry.text);
    }
    for (const auto &comment : section.comments) {
        if (reachable(comment.name))
            view.emplace(std::make_pair(name, lowered(comment.name)), comment.text);
    }
}

View readable(const Reading &reading)
{
    View view;
    for (const auto &first : reading.first) {
        if (reachable(first.first))
            add_readable(view, first.first, reading.sections[first.second]);
    }
    return view;
}

// True when bytes start with a byte-order mark, UTF-8's or UTF-16's.
bool starts_with_mark(const std::string &bytes)
{
    return bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 || bytes.compare(0, 2, "\xFF\xFE") == 0 ||
           bytes.compare(0, 2, "\xFE\xFF") == 0;
}

// ---- Comparisons; each returns "" or what differs ----

std::string printable(const std::string &bytes)
{
    std::string out;
    // unsigned char keeps bytes above 127 from turning negative and printing as long hex numbers.
    // The backslash is escaped as well, so that an escape in a message can't be mistaken for the
    // file's own characters.
    for (unsigned char c : bytes.substr(0, 60)) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + (bytes.size() > 60 ? "..." : "");
}

// The index that ini_parse gave, against the plain reading of the same bytes.
std::string index_against_reading(const std::string &bytes, const IniIndex &index, const Reading &reading)
{
    std::ostringstream why;
    if (index.size != bytes.size())
        why << "index size " << index.size << " for " << bytes.size() << " bytes";
    else if (index.eol != reading.eol || index.has_eol != reading.has_eol || index.ends_open != reading.ends_open)
        why << "line end facts differ: eol " << printable(index.eol) << " has_eol " << index.has_eol << " ends_open "
            << index.ends_open;
    else if (index.sections.size() != reading.sections.size())
        why << index.sections.size() << " sections indexed, " << reading.sections.size() << " in the file";
    for (size_t i = 0; why.str().empty() && i < index.sections.size(); ++i) {
        const IniSection &got = index.sections[i];
        const Section &want = reading.sections[i];
        std::string name = bytes.substr(got.name_start, got.name_end - got.name_start);
        if (got.has_header != want.has_header || got.header_start != want.header_start || name != want.name ||
            got.end != want.end ||
            got.insert_at != want.insert_at || got.insert_needs_eol != want.insert_needs_eol ||
            got.entries.size() != want.entries.size()) {
            why << "section " << i << " [" << printable(want.name) << "] indexed as [" << printable(name) << "] at "
                << got.header_start << " end " << got.end << " insert " << got.insert_at
                << (got.insert_needs_eol ? "+eol" : "") << " entries "
                << got.entries.size() << "; the file has it at " << want.header_start << " end " << want.end
                << " insert " << want.insert_at << (want.insert_needs_eol ? "+eol" : "") << " entries "
                << want.entries.size();
            break;
        }
        const IniSection *first_section = compat::ini_find_section(bytes, index, name);
        if (!reachable(name) ? first_section == &got
                             : !first_section || static_cast<size_t>(first_section - index.sections.data()) !=
                                                     reading.first.at(lowered(name))) {
            why << "by_name does not give the first section named [" << printable(name) << "]";
            break;
        }
        for (size_t e = 0; e < got.entries.size(); ++e) {
            const compat::IniEntry &entry = got.entries[e];
            const Entry &expected = want.entries[e];
            std::string key = bytes.substr(entry.name_start, entry.name_end - entry.name_start);
            if (entry.line_start != expected.line_start || key != expected.name ||
                entry.text_start != expected.text_start || entry.text_end != expected.text_end ||
                entry.line_end != expected.line_end) {
                why << "entry " << e << " of section " << i << " (" << printable(expected.name) << ") indexed as "
                    << printable(key) << " text " << entry.text_start << ".." << entry.text_end;
                break;
            }
            const compat::IniEntry *first = compat::ini_find_entry(bytes, got, key);
            if (!reachable(key) ? first == &entry
                                : !first || static_cast<size_t>(first - got.entries.data()) !=
                                                want.first.at(lowered(key))) {
                why << "keys does not give the first entry named " << printable(key);
                break;
            }
        }
        if (why.str().empty() && got.keys.size() != want.first.size())
            why << "section " << i << " has " << got.keys.size() << " key names, not " << want.first.size();
    }
    if (why.str().empty() && index.by_name.size() != reading.first.size())
        why << index.by_name.size() << " section names, not " << reading.first.size();
    return why.str();
}

// Two indexes of the same bytes: ini_apply's and a new parse's.
std::string same_index(const IniIndex &a, const IniIndex &b)
{
    // Stricter than index_against_reading: raw offsets are compared, name offsets included, so an
    // offset that was not moved along with a splice is caught even where the name's spelling would
    // still match.
    if (a.size != b.size || a.eol != b.eol || a.has_eol != b.has_eol || a.ends_open != b.ends_open)
        return "file facts differ";
    if (a.sections.size() != b.sections.size() || a.by_name.items() != b.by_name.items())
        return "sections differ";
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const IniSection &x = a.sections[i], &y = b.sections[i];
        if (x.has_header != y.has_header || x.header_start != y.header_start || x.name_start != y.name_start ||
            x.name_end != y.name_end || x.end != y.end || x.insert_at != y.insert_at ||
            x.insert_needs_eol != y.insert_needs_eol ||
            x.keys.items() != y.keys.items() || x.entries.size() != y.entries.size())
            return "section " + std::to_string(i) + " differs";
        for (size_t e = 0; e < x.entries.size(); ++e) {
            const compat::IniEntry &p = x.entries[e], &q = y.entries[e];
            if (p.line_start != q.line_start || p.name_start != q.name_start || p.name_end != q.name_end ||
                p.text_start != q.text_start || p.text_end != q.text_end || p.line_end != q.line_end)
                return "entry " + std::to_string(e) + " of section " + std::to_string(i) + " differs";
        }
    }
    return "";
}

// ini_get, ini_section_names and ini_key_names on bytes, against the reading.
std::string reads_against_reading(const std::string &bytes, const IniIndex &index, const Reading &reading)
{
    View view = readable(reading);
    for (const auto &entry : view) {
        std::string_view text;
        if (!compat::ini_get(bytes, index, entry.first.first, entry.first.second, text))
            return "ini_get finds no [" + printable(entry.first.first) + "] " + printable(entry.first.second);
        if (std::string(text) != entry.second)
            return "ini_get reads [" + printable(entry.first.first) + "] " + printable(entry.first.second) + " as " +
                   printable(std::string(text)) + ", not " + printable(entry.second);
    }
    std::string_view text;
    if (compat::ini_get(bytes, index, "no such section \x01", "key", text))
        return "ini_get finds a key in a missing section";
    // Lists hold each name once, and no empty one.
    std::vector<std::string> names;
    for (size_t i = 0; i < reading.sections.size(); ++i) {
        if (!reading.sections[i].name.empty() && reading.first.at(lowered(reading.sections[i].name)) == i)
            names.push_back(reading.sections[i].name);
    }
    std::vector<std::string_view> got = compat::ini_section_names(bytes, index);
    if (got.size() != names.size())
        return "ini_section_names gives " + std::to_string(got.size()) + " names, not " + std::to_string(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (std::string(got[i]) != names[i])
            return "section name " + std::to_string(i) + " is " + printable(std::string(got[i]));
    }
    // The key lists of every listed section and of the top one.
    names.push_back("");
    for (const std::string &name : names) {
        if (!reachable(name))
            continue;
        const Section &section = reading.sections[reading.first.at(lowered(name))];
        std::vector<std::string> keys;
        for (size_t e = 0; e < section.entries.size(); ++e) {
            if (!section.entries[e].name.empty() && section.first.at(lowered(section.entries[e].name)) == e)
                keys.push_back(section.entries[e].name);
        }
        const IniSection *indexed = compat::ini_find_section(bytes, index, name);
        if (!indexed)
            return "ini_find_section misses [" + printable(name) + "]";
        std::vector<std::string_view> got_keys = compat::ini_key_names(bytes, *indexed);
        if (std::vector<std::string>(got_keys.begin(), got_keys.end()) != keys)
            return "ini_key_names of [" + printable(name) + "] differ";
    }
    return "";
}

// ---- The edits ----

const char *const TEXTS[] = {
    "Value number 7", "", "x", "  padded  ", "\"quoted\"", "'single'", "a=b;c[d]", "\t",
    "tab\there", "'", "\"mismatched'", "Value number 1249", "[not a section]", ";not a comment", "\xEF\xBB\xBFx",
};

// A piece of the file's bytes, up to 12 of them from a place chosen by pick.
std::string piece(const std::string &file, unsigned pick, size_t length = 12)
{
    if (file.empty())
        return "";
    // The low three bits of pick choose an eighth of the file: 80 bytes and pick 3 start at 30.
    // The place is at most seven eighths in, so it is always inside the file.
    size_t at = file.size() * (pick & 7) / 8;
    return file.substr(at, length);
}

// The reason ini_writable must refuse section, key, text; "" when none.
std::string unwritable_reason(const std::string &section, const std::string *key, const std::string *text)
{
    // Only whether the reason is empty gets compared with ini_writable; the wording serves the
    // message. A null key or text skips its own tests.
    auto breaks = [](const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (breaks(section) || (key && breaks(*key)) || (text && breaks(*text)))
        return "a line break";
    // The line would split at the wrong '=': key "a=b" with text "c" would read back as key "a"
    // with text "b=c".
    if (key && key->find('=') != std::string::npos)
        return "'=' in the key";
    if (key) {
        // White space is skipped because it does so for a reader too: "  ;k=v" is still a comment
        // and "  [k]=v" still a header.
        std::string k = trimmed_left(*key);
        if (!k.empty() && (k[0] == '[' || k[0] == ';'))
            return "a key starting with [ or ;";
    }
    return "";
}

// One edit chosen by the two bytes op and how, on bytes (with index, kept by
// ini_apply since the last parse). Applies it to bytes and index; returns
// what went wrong, or "".
std::string try_edit(unsigned char op, unsigned char how, std::string &bytes, IniIndex &index)
{
    Reading before = read_lines(bytes);
    unsigned kind = op & 3, section_pick = (op >> 2) & 7, key_pick = (op >> 5) & 7;
    bool flip = how & 16;

    // The section: one of the file's, a fixed name, a piece of the bytes, or "".
    std::string section;
    if (section_pick < 5 && !before.sections.empty())
        section = before.sections[section_pick % before.sections.size()].name;
    else if (section_pick < 6)
        section = "test";
    else if (section_pick == 6)
        section = piece(bytes, how >> 5);
    if (flip) {
        for (char &c : section)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    section = std::string(section.c_str());  // as a C string reaches the call

    long found_section = find_section(before, trimmed(section));
    std::string key;
    if (key_pick < 5 && found_section >= 0 && !before.sections[static_cast<size_t>(found_section)].entries.empty()) {
        const Section &s = before.sections[static_cast<size_t>(found_section)];
        key = s.entries[key_pick % s.entries.size()].name;
    } else if (key_pick < 6) {
        key = "Key1";
    } else if (key_pick == 6) {
        key = piece(bytes, how >> 2);
    } else {
        key = " Spaced Key ";
    }
    key = std::string(key.c_str());
    std::string text = (how & 15) < sizeof TEXTS / sizeof TEXTS[0] ? TEXTS[how & 15] : piece(bytes, how >> 5, 40);
    text = std::string(text.c_str());

    IniSplice splice;
    bool planned = false;
    std::string s = trimmed(section), k = trimmed(key), t = trimmed_left(text);
    long sec = find_section(before, s);
    long ent = sec >= 0 ? find_entry(before.sections[static_cast<size_t>(sec)], k) : -1;
    std::string want;  // the splice's expected bytes
    size_t want_offset = 0, want_length = 0;
    if (kind < 2) {
        std::string reason = unwritable_reason(section, &key, &text);
        bool writable = compat::ini_writable(section.c_str(), key.c_str(), text.c_str());
        if (writable != reason.empty())
            return "ini_writable gives " + std::to_string(writable) + " for [" + printable(section) + "] " +
                   printable(key) + "=" + printable(text) + (reason.empty() ? "" : ": " + reason);
        if (!writable)
            return "";
        planned = compat::ini_plan_set(bytes, index, section, key, text, splice);
        if (ent >= 0) {
            const Entry &entry = before.sections[static_cast<size_t>(sec)].entries[static_cast<size_t>(ent)];
            want_offset = entry.text_start;
            want_length = entry.text_end - entry.text_start;
            want = t;
            bool same = bytes.compare(entry.text_start, want_length, t) == 0;
            if (planned == same)
                return std::string("ini_plan_set ") + (planned ? "rewrites" : "skips") + " the text of " +
                       printable(k) + " (" + printable(bytes.substr(entry.text_start, want_length)) + " -> " +
                       printable(t) + ")";
            if (!planned)
                return "";
        } else if (sec >= 0) {
            const Section &target = before.sections[static_cast<size_t>(sec)];
            want_offset = target.insert_at;
            // Never the bytes of a mark at the start of a file without one.
            bool bares_mark = want_offset == 0 && starts_with_mark(k);
            want = (target.insert_needs_eol || bares_mark ? before.eol : "") + k + "=" + t + before.eol;
        } else {
            want_offset = bytes.size();
            want = (before.ends_open ? before.eol : "") + "[" + s + "]" + before.eol + k + "=" + t + before.eol;
        }
        if (!planned)
            return "ini_plan_set plans nothing for a new key " + printable(k);
    } else if (kind == 2) {
        planned = compat::ini_plan_delete_key(bytes, index, s, k, splice);
        if (planned != (ent >= 0))
            return "ini_plan_delete_key " + std::string(planned ? "plans" : "misses") + " " + printable(k);
        if (!planned)
            return "";
        const Entry &entry = before.sections[static_cast<size_t>(sec)].entries[static_cast<size_t>(ent)];
        want_offset = entry.line_start;
        want_length = entry.line_end - entry.line_start;
        if (want_offset == 0 && starts_with_mark(bytes.substr(entry.line_end)))
            want_length = entry.text_end - entry.line_start;  // the line end stays before those bytes
    } else {
        planned = compat::ini_plan_delete_section(bytes, index, s, splice);
        // The top section holding no line leaves nothing to delete.
        if (sec >= 0) {
            const Section &target = before.sections[static_cast<size_t>(sec)];
            if (target.end == target.header_start)
                sec = -1;
        }
        if (planned != (sec >= 0))
            return "ini_plan_delete_section " + std::string(planned ? "plans" : "misses") + " [" + printable(s) + "]";
        if (!planned)
            return "";
        const Section &target = before.sections[static_cast<size_t>(sec)];
        want_offset = target.header_start;
        want_length = target.end - target.header_start;
    }
    if (splice.offset != want_offset || splice.length != want_length || splice.bytes != want)
        return "the splice for [" + printable(s) + "] " + printable(k) + " is " + std::to_string(splice.offset) + "+" +
               std::to_string(splice.length) + " -> " + printable(splice.bytes) + ", not " +
               std::to_string(want_offset) + "+" + std::to_string(want_length) + " -> " + printable(want);

    // The result is the old bytes with exactly that splice, and ini_apply
    // both makes it and indexes it as a new parse would.
    std::string result = bytes.substr(0, splice.offset) + splice.bytes + bytes.substr(splice.offset + splice.length);
    compat::ini_apply(bytes, index, splice);
    if (bytes != result)
        return "ini_apply does not give the old bytes with the splice";
    IniIndex fresh;
    compat::ini_parse(bytes, fresh);
    std::string differs = same_index(index, fresh);
    if (!differs.empty())
        return "after ini_apply the index differs from a new parse: " + differs;

    // Every entry reads as before but the one edited.
    Reading after = read_lines(bytes);
    View old_view = readable(before), new_view = readable(after);
    View expected = old_view;
    std::string ls = lowered(s), lk = lowered(k);
    if (kind < 2) {
        expected[{ls, lk}] = read_as(t);
    } else if (kind == 2) {
        expected.erase({ls, lk});
        const Section &target = before.sections[static_cast<size_t>(sec)];
        long next = find_entry(target, k, 1);
        if (next >= 0)
            expected[{ls, lk}] = target.entries[static_cast<size_t>(next)].text;
    } else {
        for (auto it = expected.begin(); it != expected.end();)
            it = it->first.first == ls ? expected.erase(it) : std::next(it);
        // A later section of that name comes to be read, but never after
        // the top section, which every file has.
        long next = s.empty() ? -1 : find_section(before, s, 1);
        if (next >= 0)
            add_readable(expected, ls, before.sections[static_cast<size_t>(next)]);
    }
    if (new_view != expected) {
        for (const auto &entry : expected) {
            auto got = new_view.find(entry.first);
            if (got == new_view.end() || got->second != entry.second)
                return "after the edit of [" + printable(s) + "] " + printable(k) + ", [" +
                       printable(entry.first.first) + "] " + printable(entry.first.second) + " reads " +
                       (got == new_view.end() ? "nothing" : printable(got->second)) + ", not " +
                       printable(entry.second);
        }
        return "after the edit of [" + printable(s) + "] " + printable(k) + " an entry appeared";
    }
    return "";
}

}  // namespace

std::string ini_text_violation(const uint8_t *data, size_t size)
{
    // Zeros stand in for control bytes that a short input lacks, so inputs under four bytes still
    // run both edits, on an empty file.
    unsigned char control[4] = {0, 0, 0, 0};
    size_t head = size < 4 ? size : 4;
    memcpy(control, data, head);
    std::string bytes(reinterpret_cast<const char *>(data) + head, size - head);

    IniIndex index;
    compat::ini_parse(bytes, index);
    // Three rounds of checks with an edit after each of the first two; the last round only checks
    // the outcome. The index is parsed once above, so from the second round on the checks judge
    // what ini_apply left behind.
    for (int edit = 0; edit < 3; ++edit) {
        Reading reading = read_lines(bytes);
        std::string why = index_against_reading(bytes, index, reading);
        if (why.empty())
            why = reads_against_reading(bytes, index, reading);
        // Edits only after the checks have passed, so a difference reported by try_edit comes from
        // the edit and not from an index that was already wrong. Round 0 uses control bytes 0 and
        // 1, round 1 uses 2 and 3.
        if (why.empty() && edit < 2)
            why = try_edit(control[2 * edit], control[2 * edit + 1], bytes, index);
        if (!why.empty())
            return (edit ? "after " + std::to_string(edit) + " edit(s): " : std::string()) + why;
    }
    return "";
}
