/* The text of profile (INI) files: parsing, reading entries, planning edits.
 *
 * Pure functions over a file's bytes; nothing here touches a file.
 *
 * Lines. A file is a sequence of lines, each ended by CR LF, LF, or a CR
 * that no LF follows; the last line may have no line end. A UTF-8
 * byte-order mark at the very start of the file is not part of the first
 * line. "White space" below is space, tab, CR, vertical tab and form feed.
 * Each line is, after its leading white space:
 *
 *   (nothing)     a blank line;
 *   ";..."        a comment. One that holds '=' is read, as the platform
 *                 reads it, by a key that starts with ';': ";k=v" gives key
 *                 ";k" the text "v", its key and text found as an entry's
 *                 are. It is no entry all the same: never listed, written
 *                 or deleted, and new keys do not go after it;
 *   "[name]..."   a section header. The name lies between the '[' and the
 *                 last ']' of the line, white space around it dropped; what
 *                 follows that ']' is ignored ("[a]b]" names "a]b"). A '['
 *                 with no ']' after it on the line ("[name") opens no
 *                 section: the line is foreign;
 *   "key=text"    an entry: the key is what lies before the first '=', the
 *                 text what follows it, each without surrounding white space;
 *   anything else a foreign line.
 *
 * A name, of a section or a key, ends at its first NUL byte, if any, as on
 * the platform: "[se\0c]" names section "se" and the line "k\0x=v" is key
 * "k". The white space around the name is dropped before that cut, and
 * none after it ("k \0x=v" is key "k ", which no name asked for matches).
 *
 * Entries belong to the section whose header is the nearest above them;
 * the lines above the first header make the top section, named "", which
 * every file has (it may hold no line at all). Section and key names match
 * case-insensitively (ASCII letters only); when a file holds a name twice,
 * the first section of that name, and the first key of that name within
 * it, are the ones read and written: a header "[]" names a section that
 * the top section always comes before. Lists of names hold no empty name.
 * Foreign lines, comments, blank lines and everything the index does not
 * describe are kept byte for byte by every edit.
 *
 * Texts read. An entry's text is read up to its first NUL byte, if any, with
 * its surrounding white space removed, then one pair of matching quotes
 * (" or ') around what is left removed.
 *
 * Edits. Each edit is a splice: replace length bytes at offset with new
 * bytes. A changed text replaces the entry's text (from the first character
 * after '=' and its white space to the end of the line, before its line
 * end); its key, the white space around '=' and the line end stay. A new key
 * is added as "key=text" and a line end just after the last entry of its
 * section (after the header when it has none; for the top section without
 * entries, just above the first header, or at the end of a file without
 * one); a new section is added at the end of the file as "[section]", a line
 * end, "key=text" and a line end. No edit makes a file start with the bytes
 * of a byte-order mark (UTF-8's, or UTF-16's FF FE or FE FF, which the
 * profile calls read a file by) that it did not start with: a new key that
 * would is written after a line end, and a deleted first line before a line
 * that starts so leaves its line end.
 * New lines end with the line end the file's first line uses, CR LF when it
 * has none; when new lines go at the end of a file whose last line has no
 * line end, one is written first.
 */
#ifndef INIREG_COMPAT_TEXT_INI_TEXT_H
#define INIREG_COMPAT_TEXT_INI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"
#include "text/hash.h"

namespace compat {

// The first item (section or entry) of each name, names compared ignoring
// ASCII case: a table of item numbers by their names' hashes, open
// addressed and at most half full, so that a name is found in about one
// look at the table. It keeps no names: name_of(i) gives item i's name, as
// the file's bytes hold it, whenever two hashes must be told apart.
class NameIndex {
public:
    static constexpr size_t NONE = static_cast<size_t>(-1);

    // The first item named name, or NONE.
    template <typename NameOf>
    size_t find(std::string_view name, const NameOf &name_of) const
    {
        return slots_.empty() ? NONE : slots_[slot_of(name, fnv1a_64_lower(name), name_of)].item;
    }

    // Note item, named name, as the first of its name, unless an item of
    // that name is noted already (an earlier one, the file read in order).
    template <typename NameOf>
    void add(std::string_view name, size_t item, const NameOf &name_of)
    {
        if (2 * (count_ + 1) > slots_.size())
            grow();
        uint64_t hash = fnv1a_64_lower(name);
        Slot &slot = slots_[slot_of(name, hash, name_of)];
        if (slot.item != NONE)
            return;
        slot = {hash, item};
        ++count_;
    }

    // How many names are noted.
    size_t size() const { return count_; }

    // The items noted, in increasing order.
    std::vector<size_t> items() const;

private:
    struct Slot {
        uint64_t hash = 0;
        size_t item = NONE;  // NONE: an empty slot
    };
    // The slot of the item named name (whose fnv1a_64_lower is hash), or
    // the empty one where it would go. The table must have slots.
    template <typename NameOf>
    size_t slot_of(std::string_view name, uint64_t hash, const NameOf &name_of) const
    {
        size_t at = hash & (slots_.size() - 1);
        while (slots_[at].item != NONE &&
               (slots_[at].hash != hash || !ascii_equal_ignoring_case(name_of(slots_[at].item), name)))
            at = (at + 1) & (slots_.size() - 1);
        return at;
    }

    // Double the table (to 8 slots when it has none).
    void grow();

    std::vector<Slot> slots_;  // a power of two of them, or none
    size_t count_ = 0;
};

// An entry ("key=text" line) of a section. Offsets are into the file's bytes.
struct IniEntry {
    size_t line_start = 0;  // first byte of the line
    size_t name_start = 0;  // the key, white space around it excluded
    size_t name_end = 0;
    size_t text_start = 0;  // first byte after '=' and the white space after it
    size_t text_end = 0;    // end of the line's content: its line end or the file's end
    size_t line_end = 0;    // just past the line's line end (text_end when it has none)
};

// A section: its header line and the entries under it; the top section
// (the lines above the first header) has no header, and an empty name at
// the start of the file's content.
struct IniSection {
    bool has_header = true;
    size_t header_start = 0;     // first byte of the header line (the top section: of the content)
    size_t name_start = 0;       // the name, white space around it excluded
    size_t name_end = 0;
    size_t end = 0;              // first byte of the next header line, or the file's size
    size_t insert_at = 0;        // just past the line end of the last entry, or of the header line (see above)
    bool insert_needs_eol = false;  // that line has no line end: it ends the file
    std::vector<IniEntry> entries;  // in file order
    NameIndex keys;                 // the first entry of each key name
};

// What a file's bytes hold, as parsed by ini_parse.
struct IniIndex {
    std::vector<IniSection> sections;  // in file order, the top section first
    NameIndex by_name;                 // the first section of each name
    std::string eol = "\r\n";  // line end for new lines: the first line's, CR LF when none
    bool has_eol = false;      // the file holds a line end (eol was taken from it)
    bool ends_open = false;    // the file is not empty and its last line has no line end
    size_t size = 0;           // bytes parsed
};

// An edit of a file's bytes: replace length bytes at offset with bytes.
// section and entry name what the edit replaces a text of, when it does
// (ini_apply uses them to keep the index without parsing again).
struct IniSplice {
    size_t offset = 0;
    size_t length = 0;
    std::string bytes;
    size_t section = static_cast<size_t>(-1);
    size_t entry = static_cast<size_t>(-1);
};

// Parse bytes into index (replacing what it held). Never fails: every byte
// sequence is a file of lines.
void ini_parse(std::string_view bytes, IniIndex &index);

// The first section named name (case-insensitively, white space around
// name ignored) of the file (bytes, parsed into index), or NULL.
const IniSection *ini_find_section(std::string_view bytes, const IniIndex &index, std::string_view name);

// The first entry named key (as ini_find_section) of section of the file
// bytes, or NULL.
const IniEntry *ini_find_entry(std::string_view bytes, const IniSection &section, std::string_view key);

// The text of an entry as read: raw up to its first NUL, without the white
// space around it and one pair of matching quotes. A view into raw.
std::string_view ini_read_text(std::string_view raw);

// Set text to the read text of key in section of the file (bytes, parsed
// into index): of its entry, or for a key starting with ';' of the first
// comment line of that key (see above). Returns false, text unchanged,
// when there is no such key.
bool ini_get(std::string_view bytes, const IniIndex &index, std::string_view section, std::string_view key,
             std::string_view &text);

// The names of the file's sections: each name once, in its first spelling,
// in file order; the empty name (the top section's) left out.
std::vector<std::string_view> ini_section_names(std::string_view bytes, const IniIndex &index);

// The key names of section, as ini_section_names gives section names.
std::vector<std::string_view> ini_key_names(std::string_view bytes, const IniSection &section);

// True when section, key (may be NULL) and text (may be NULL) can be written
// without changing the file's structure: none holds CR or LF, and the key
// holds no '=' and does not start (after white space) with '[' or ';'.
bool ini_writable(const char *section, const char *key, const char *text);

// Plan storing text under key in section (names and text as passed to the
// profile call, checked by ini_writable; white space around the names and
// before the text is dropped). Returns false when the file already holds
// exactly that text there: nothing to write. Otherwise returns true and sets
// out.
bool ini_plan_set(std::string_view bytes, const IniIndex &index, std::string_view section, std::string_view key,
                  std::string_view text, IniSplice &out);

// Plan removing the line of the first entry named key in section (but its
// line end, when the line starts a file without a byte-order mark and the
// next one starts with the bytes of one). Returns false when there is none.
bool ini_plan_delete_key(std::string_view bytes, const IniIndex &index, std::string_view section,
                         std::string_view key, IniSplice &out);

// Plan removing the first section named section: its header and every line
// up to the next header (for "", every line above the first header).
// Returns false when there is none, or when it holds no line.
bool ini_plan_delete_section(std::string_view bytes, const IniIndex &index, std::string_view section,
                             IniSplice &out);

// Apply splice (planned on bytes and index) to bytes and bring index in line
// with the result, as ini_parse of the new bytes would. Bytes added at the
// end of a file that ends in a line end are indexed without parsing the
// file again (unless an LF would join a CR there into one line end), and so
// is a replaced text: the positions after it move.
void ini_apply(std::string &bytes, IniIndex &index, const IniSplice &splice);

}  // namespace compat

#endif
