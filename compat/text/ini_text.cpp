// The text of profile (INI) files: parsing, reading entries, planning edits.
#include "text/ini_text.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace compat {

namespace {

const char BOM[] = "\xEF\xBB\xBF";
const size_t BOM_SIZE = 3;

// True when bytes start with a byte-order mark: UTF-8's, or UTF-16's (FF FE
// or FE FF), which a file that starts with them is read in.
bool starts_with_mark(std::string_view bytes)
{
    return bytes.compare(0, BOM_SIZE, BOM) == 0 || bytes.compare(0, 2, "\xFF\xFE") == 0 ||
           bytes.compare(0, 2, "\xFE\xFF") == 0;
}

// True for the bytes that count as white space around names and texts.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Narrow [start, end) of bytes so that it neither starts nor ends with white space.
void trim_span(std::string_view bytes, size_t &start, size_t &end)
{
    while (start < end && is_space(bytes[start]))
        ++start;
    while (end > start && is_space(bytes[end - 1]))
        --end;
}

// text without white space on either side.
std::string_view trim(std::string_view text)
{
    size_t start = 0, end = text.size();
    trim_span(text, start, end);
    return text.substr(start, end - start);
}

// Narrow [start, end) of bytes to end at its first NUL, if any: a name is
// read up to it, as the platform reads it.
void cut_at_nul(std::string_view bytes, size_t start, size_t &end)
{
    const void *nul = memchr(bytes.data() + start, '\0', end - start);
    if (nul)
        end = static_cast<size_t>(static_cast<const char *>(nul) - bytes.data());
}

// text without the white space it starts with.
std::string_view trim_left(std::string_view text)
{
    size_t start = 0;
    while (start < text.size() && is_space(text[start]))
        ++start;
    return text.substr(start);
}

// The names of index's sections, in bytes, by number: for by_name.
struct SectionNames {
    std::string_view bytes;
    const std::vector<IniSection> &sections;
    std::string_view operator()(size_t i) const
    {
        return bytes.substr(sections[i].name_start, sections[i].name_end - sections[i].name_start);
    }
};

// The key names of a section's entries, in bytes, by number: for keys.
struct KeyNames {
    std::string_view bytes;
    const std::vector<IniEntry> &entries;
    std::string_view operator()(size_t i) const
    {
        return bytes.substr(entries[i].name_start, entries[i].name_end - entries[i].name_start);
    }
};

// Where the lines of bytes start: after a byte-order mark, if any.
size_t content_start(std::string_view bytes)
{
    return bytes.compare(0, BOM_SIZE, BOM) == 0 ? BOM_SIZE : 0;
}

// Index one header line, content [start, end) with start past leading white
// space and at '['; line runs from line_start to line_end. Returns false
// when the line has no ']' and so is no header.
bool add_header(std::string_view bytes, IniIndex &index, size_t line_start, size_t start, size_t end,
                size_t line_end)
{
    // The name runs to the last ']' of the line.
    size_t close = bytes.substr(start + 1, end - start - 1).rfind(']');
    if (close == std::string_view::npos)
        return false;
    close += start + 1;
    IniSection &above = index.sections.back();
    above.end = line_start;
    if (!above.has_header && above.entries.empty())
        above.insert_at = line_start;  // the top section's new keys go just above the first header
    IniSection section;
    section.has_header = true;
    section.header_start = line_start;
    section.name_start = start + 1;
    section.name_end = close;
    trim_span(bytes, section.name_start, section.name_end);
    cut_at_nul(bytes, section.name_start, section.name_end);
    section.end = bytes.size();
    section.insert_at = line_end;
    section.insert_needs_eol = line_end == end;
    std::string_view name = bytes.substr(section.name_start, section.name_end - section.name_start);
    index.sections.push_back(std::move(section));
    index.by_name.add(name, index.sections.size() - 1, SectionNames{bytes, index.sections});
    return true;
}

// The entry of the line of bytes from line_start to line_end, whose content
// runs from start (its first byte that is not white space) to end; eq is
// the position of its first '='.
IniEntry entry_of(std::string_view bytes, size_t line_start, size_t start, size_t eq, size_t end, size_t line_end)
{
    IniEntry entry;
    entry.line_start = line_start;
    entry.name_start = start;
    entry.name_end = eq;
    trim_span(bytes, entry.name_start, entry.name_end);
    cut_at_nul(bytes, entry.name_start, entry.name_end);
    entry.text_start = eq + 1;
    while (entry.text_start < end && is_space(bytes[entry.text_start]))
        ++entry.text_start;
    entry.text_end = end;
    entry.line_end = line_end;
    return entry;
}

// Index one entry line of the current (last) section, as add_header; eq is
// the position of its first '='.
void add_entry(std::string_view bytes, IniIndex &index, size_t line_start, size_t start, size_t eq, size_t end,
               size_t line_end)
{
    IniSection &section = index.sections.back();
    IniEntry entry = entry_of(bytes, line_start, start, eq, end, line_end);
    section.entries.push_back(entry);
    section.keys.add(bytes.substr(entry.name_start, entry.name_end - entry.name_start), section.entries.size() - 1,
                     KeyNames{bytes, section.entries});
    section.insert_at = line_end;
    section.insert_needs_eol = line_end == end;
}

// Where the next line end at or after from lies in bytes: its first CR or
// LF, or the end. cr_at and lf_at keep the next CR and LF found by earlier
// calls (-1: none looked for yet), so that each byte is searched once for
// each however the file's lines end.
size_t next_line_end(std::string_view bytes, size_t from, size_t &cr_at, size_t &lf_at)
{
    auto next = [&](char c, size_t &at) {
        if (at == static_cast<size_t>(-1) || at < from) {
            const void *found = memchr(bytes.data() + from, c, bytes.size() - from);
            at = found ? static_cast<size_t>(static_cast<const char *>(found) - bytes.data()) : bytes.size();
        }
        return at;
    };
    size_t lf = next('\n', lf_at);
    size_t cr = next('\r', cr_at);
    return cr < lf ? cr : lf;
}

// Where the line whose content ends at end (its first CR or LF, or the
// end of bytes) ends: past its line end, CR LF, LF or CR, if it has one.
size_t past_line_end(std::string_view bytes, size_t end)
{
    if (end >= bytes.size())
        return end;
    bool crlf = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
    return end + (crlf ? 2 : 1);
}

// Index the lines of bytes from from (the start of a line) to the end,
// continuing the index of the bytes before from.
void parse_lines(std::string_view bytes, IniIndex &index, size_t from)
{
    size_t first = content_start(bytes);
    if (index.sections.empty()) {
        // The top section, named "": the lines above the first header.
        IniSection top;
        top.has_header = false;
        top.header_start = top.name_start = top.name_end = top.insert_at = first;
        index.sections.push_back(std::move(top));
        index.by_name.add("", 0, SectionNames{bytes, index.sections});
    }
    size_t line_start = from < first ? first : from;
    size_t cr_at = static_cast<size_t>(-1), lf_at = static_cast<size_t>(-1);
    while (line_start < bytes.size()) {
        // The line's content runs to end; its line end (CR LF, LF or CR), if any, to line_end.
        size_t end = next_line_end(bytes, line_start, cr_at, lf_at);
        size_t line_end = past_line_end(bytes, end);
        if (end < bytes.size() && !index.has_eol) {
            index.eol = std::string(bytes.substr(end, line_end - end));
            index.has_eol = true;
        }

        size_t start = line_start;
        while (start < end && is_space(bytes[start]))
            ++start;
        if (start < end && bytes[start] == '[') {
            add_header(bytes, index, line_start, start, end, line_end);
        } else if (start < end && bytes[start] != ';') {
            const void *eq = memchr(bytes.data() + start, '=', end - start);
            if (eq)
                add_entry(bytes, index, line_start, start,
                          static_cast<size_t>(static_cast<const char *>(eq) - bytes.data()), end, line_end);
        }
        line_start = line_end;
    }
    index.size = bytes.size();
    index.ends_open = bytes.size() > first && bytes.back() != '\n' && bytes.back() != '\r';
    IniSection &last = index.sections.back();
    last.end = bytes.size();
    if (!last.has_header && last.entries.empty()) {
        // No header and no entry: new keys of the top section go at the end.
        last.insert_at = bytes.size();
        last.insert_needs_eol = index.ends_open;
    }
}

// The entry whose whole text splice replaces (in bytes) with bytes that keep
// the line's layout (no line end, no white space where the text starts);
// NULL otherwise.
IniEntry *replaced_text(IniIndex &index, const IniSplice &splice)
{
    if (splice.section >= index.sections.size())
        return nullptr;
    IniSection &section = index.sections[splice.section];
    if (splice.entry >= section.entries.size())
        return nullptr;
    IniEntry &entry = section.entries[splice.entry];
    if (splice.offset != entry.text_start || splice.length != entry.text_end - entry.text_start)
        return nullptr;
    if (splice.bytes.find_first_of("\r\n") != std::string::npos)
        return nullptr;
    if (!splice.bytes.empty() && is_space(splice.bytes[0]))
        return nullptr;
    return &entry;
}

// Move position by delta when it lies at or after from.
void shift(size_t &position, size_t from, size_t delta)
{
    if (position >= from)
        position += delta;
}

// Move every position of index at or after from by delta (modulo 2^N, so
// that it may move them back), but the start of the text of except.
void shift_positions(IniIndex &index, size_t from, size_t delta, const IniEntry *except)
{
    for (IniSection &section : index.sections) {
        if (section.end < from)
            continue;
        shift(section.header_start, from, delta);
        shift(section.name_start, from, delta);
        shift(section.name_end, from, delta);
        shift(section.end, from, delta);
        shift(section.insert_at, from, delta);
        for (IniEntry &entry : section.entries) {
            if (entry.line_end < from)
                continue;
            shift(entry.line_start, from, delta);
            shift(entry.name_start, from, delta);
            shift(entry.name_end, from, delta);
            if (&entry != except)
                shift(entry.text_start, from, delta);
            shift(entry.text_end, from, delta);
            shift(entry.line_end, from, delta);
        }
    }
    index.size += delta;
}

}  // namespace

void ini_parse(std::string_view bytes, IniIndex &index)
{
    index = IniIndex();
    parse_lines(bytes, index, 0);
}

std::vector<size_t> NameIndex::items() const
{
    std::vector<size_t> noted;
    for (const Slot &slot : slots_) {
        if (slot.item != NONE)
            noted.push_back(slot.item);
    }
    std::sort(noted.begin(), noted.end());
    return noted;
}

void NameIndex::grow()
{
    std::vector<Slot> old(slots_.empty() ? 8 : 2 * slots_.size());
    old.swap(slots_);
    for (const Slot &slot : old) {
        if (slot.item == NONE)
            continue;
        size_t at = slot.hash & (slots_.size() - 1);
        while (slots_[at].item != NONE)
            at = (at + 1) & (slots_.size() - 1);
        slots_[at] = slot;
    }
}

const IniSection *ini_find_section(std::string_view bytes, const IniIndex &index, std::string_view name)
{
    size_t found = index.by_name.find(trim(name), SectionNames{bytes, index.sections});
    return found == NameIndex::NONE ? nullptr : &index.sections[found];
}

const IniEntry *ini_find_entry(std::string_view bytes, const IniSection &section, std::string_view key)
{
    size_t found = section.keys.find(trim(key), KeyNames{bytes, section.entries});
    return found == NameIndex::NONE ? nullptr : &section.entries[found];
}

std::string_view ini_read_text(std::string_view raw)
{
    size_t nul = raw.find('\0');
    if (nul != std::string_view::npos)
        raw = raw.substr(0, nul);
    raw = trim(raw);
    if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw.back() == raw[0])
        raw = raw.substr(1, raw.size() - 2);
    return raw;
}

namespace {

// Set text to the raw text of the first comment line of section (in bytes)
// that holds '=' and whose part before it, read as an entry's key is, is
// key (trimmed, starting with ';'). Returns false when there is none. The
// index keeps no comments: the section's lines are read again.
bool find_in_comments(std::string_view bytes, const IniSection &section, std::string_view key,
                      std::string_view &text)
{
    size_t cr_at = static_cast<size_t>(-1), lf_at = static_cast<size_t>(-1);
    for (size_t line_start = section.header_start; line_start < section.end;) {
        size_t end = next_line_end(bytes, line_start, cr_at, lf_at);
        size_t start = line_start;
        while (start < end && is_space(bytes[start]))
            ++start;
        const void *eq = start < end && bytes[start] == ';' ? memchr(bytes.data() + start, '=', end - start) : nullptr;
        size_t line_end = past_line_end(bytes, end);
        if (eq) {
            size_t at = static_cast<size_t>(static_cast<const char *>(eq) - bytes.data());
            IniEntry entry = entry_of(bytes, line_start, start, at, end, line_end);
            if (ascii_equal_ignoring_case(bytes.substr(entry.name_start, entry.name_end - entry.name_start), key)) {
                text = bytes.substr(entry.text_start, entry.text_end - entry.text_start);
                return true;
            }
        }
        line_start = line_end;
    }
    return false;
}

}  // namespace

bool ini_get(std::string_view bytes, const IniIndex &index, std::string_view section, std::string_view key,
             std::string_view &text)
{
    const IniSection *found_section = ini_find_section(bytes, index, section);
    if (!found_section)
        return false;
    std::string_view name = trim(key);
    if (!name.empty() && name[0] == ';') {
        // No entry's key starts with ';': such a line is a comment, which
        // the platform reads by that key all the same.
        std::string_view raw;
        if (!find_in_comments(bytes, *found_section, name, raw))
            return false;
        text = ini_read_text(raw);
        return true;
    }
    const IniEntry *entry = ini_find_entry(bytes, *found_section, key);
    if (!entry)
        return false;
    text = ini_read_text(bytes.substr(entry->text_start, entry->text_end - entry->text_start));
    return true;
}

namespace {

// The names of items (sections or entries, in file order) in bytes, each
// name once and none empty: an item is listed when first maps its name to
// it.
template <typename Names>
std::vector<std::string_view> first_names(size_t count, const NameIndex &first, const Names &name_of)
{
    std::vector<std::string_view> names;
    for (size_t i = 0; i < count; ++i) {
        std::string_view name = name_of(i);
        if (!name.empty() && first.find(name, name_of) == i)
            names.push_back(name);
    }
    return names;
}

}  // namespace

std::vector<std::string_view> ini_section_names(std::string_view bytes, const IniIndex &index)
{
    return first_names(index.sections.size(), index.by_name, SectionNames{bytes, index.sections});
}

std::vector<std::string_view> ini_key_names(std::string_view bytes, const IniSection &section)
{
    return first_names(section.entries.size(), section.keys, KeyNames{bytes, section.entries});
}

bool ini_writable(const char *section, const char *key, const char *text)
{
    if (!section || strpbrk(section, "\r\n"))
        return false;
    if (key) {
        if (strpbrk(key, "\r\n="))
            return false;
        std::string_view name = trim_left(key);
        if (!name.empty() && (name[0] == '[' || name[0] == ';'))
            return false;
    }
    return !text || !strpbrk(text, "\r\n");
}

bool ini_plan_set(std::string_view bytes, const IniIndex &index, std::string_view section, std::string_view key,
                  std::string_view text, IniSplice &out)
{
    section = trim(section);
    key = trim(key);
    text = trim_left(text);
    IniSplice splice;
    size_t found = index.by_name.find(section, SectionNames{bytes, index.sections});
    if (found != NameIndex::NONE) {
        const IniSection &existing = index.sections[found];
        size_t entry_at = existing.keys.find(key, KeyNames{bytes, existing.entries});
        if (entry_at != NameIndex::NONE) {
            // Replace the text of the key that exists.
            const IniEntry &entry = existing.entries[entry_at];
            if (bytes.substr(entry.text_start, entry.text_end - entry.text_start) == text)
                return false;
            splice.offset = entry.text_start;
            splice.length = entry.text_end - entry.text_start;
            splice.bytes = text;
            splice.section = found;
            splice.entry = entry_at;
        } else {
            // A new key after the section's last entry; one that would start
            // the file (it has no mark) with the bytes of a mark goes after
            // a line end, so that they are not taken for one.
            splice.offset = existing.insert_at;
            splice.bytes.reserve(2 * index.eol.size() + key.size() + 1 + text.size());
            if (existing.insert_needs_eol || (splice.offset == 0 && starts_with_mark(key)))
                splice.bytes = index.eol;
            splice.bytes.append(key).append("=").append(text).append(index.eol);
        }
    } else {
        // A new section at the end of the file.
        splice.offset = bytes.size();
        if (index.ends_open)
            splice.bytes = index.eol;
        splice.bytes.append("[").append(section).append("]").append(index.eol);
        splice.bytes.append(key).append("=").append(text).append(index.eol);
    }
    out = std::move(splice);
    return true;
}

bool ini_plan_delete_key(std::string_view bytes, const IniIndex &index, std::string_view section,
                         std::string_view key, IniSplice &out)
{
    const IniSection *found_section = ini_find_section(bytes, index, section);
    if (!found_section)
        return false;
    const IniEntry *entry = ini_find_entry(bytes, *found_section, key);
    if (!entry)
        return false;
    out = IniSplice();
    out.offset = entry->line_start;
    out.length = entry->line_end - entry->line_start;
    // A line that starts the file (it has no mark) keeps its line end when
    // the next one starts with the bytes of a mark: they would become one.
    if (out.offset == 0 && starts_with_mark(bytes.substr(entry->line_end)))
        out.length = entry->text_end - entry->line_start;
    return true;
}

bool ini_plan_delete_section(std::string_view bytes, const IniIndex &index, std::string_view section,
                             IniSplice &out)
{
    const IniSection *found = ini_find_section(bytes, index, section);
    if (!found || found->end == found->header_start)
        return false;  // none, or the top section holds no line
    out = IniSplice();
    out.offset = found->header_start;
    out.length = found->end - found->header_start;
    return true;
}

void ini_apply(std::string &bytes, IniIndex &index, const IniSplice &splice)
{
    if (bytes.size() == index.size && splice.offset == bytes.size() && splice.length == 0 && !index.ends_open &&
        (bytes.empty() || bytes.back() != '\r' || splice.bytes.compare(0, 1, "\n") != 0)) {
        size_t old_size = bytes.size();
        bytes.append(splice.bytes);
        parse_lines(bytes, index, old_size);
        return;
    }
    if (bytes.size() == index.size) {
        if (const IniEntry *entry = replaced_text(index, splice)) {
            // Only the positions after the text move.
            bytes.replace(splice.offset, splice.length, splice.bytes);
            if (splice.bytes.size() != splice.length)
                shift_positions(index, splice.offset + splice.length, splice.bytes.size() - splice.length, entry);
            return;
        }
    }
    bytes.replace(splice.offset, splice.length, splice.bytes);
    ini_parse(bytes, index);
}

}  // namespace compat
