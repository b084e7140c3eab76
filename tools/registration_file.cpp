// Registration files: writing REGEDIT4, reading REGEDIT4 and version 5.00.
#include "registration_file.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "text/ascii.h"
#include "text/code_page_case.h"
#include "text/registry_record.h"

using compat::registry::Change;
using compat::registry::Value;

namespace inireg_reg {

namespace {

// The roots that the platform's reg tool takes.
const Root ROOTS[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", compat::registry::ROOT_CLASSES_ROOT, ""},
    {"HKCU", "HKEY_CURRENT_USER", compat::registry::ROOT_CURRENT_USER, ""},
    {"HKLM", "HKEY_LOCAL_MACHINE", compat::registry::ROOT_LOCAL_MACHINE, ""},
    {"HKU", "HKEY_USERS", compat::registry::ROOT_USERS, ""},
    {"HKCC", "HKEY_CURRENT_CONFIG", compat::registry::ROOT_LOCAL_MACHINE, compat::registry::CURRENT_CONFIG_PATH},
};

const char REGEDIT4[] = "REGEDIT4";
const char VERSION_5[] = "Windows Registry Editor Version 5.00";

// The code points of Windows-1252's bytes 0x80 to 0x9F; the five bytes that
// name no character stand for the code points of their own value, as the
// platform converts them.
const uint16_t WINDOWS_1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Set byte to the Windows-1252 byte of UTF-16 code unit unit. Returns false
// when there is none (a surrogate is never one).
bool ansi_byte(uint16_t unit, char &byte)
{
    // ASCII and U+00A0 to U+00FF have the same number in Windows-1252, so U+00E9 gives byte E9.
    // Units from 0x80 to 0x9F must go through the table instead: U+0081 is found there, but U+0080
    // is not and has no byte.
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
        byte = static_cast<char>(unit);
        return true;
    }
    for (size_t i = 0; i < 32; ++i) {
        if (WINDOWS_1252_HIGH[i] == unit) {
            // The index counts from byte 0x80: U+20AC is at index 0 and gives 0x80, U+201A is at
            // index 2 and gives 0x82.
            byte = static_cast<char>(0x80 + i);
            return true;
        }
    }
    return false;
}

std::string hex_number(unsigned long number, int digits)
{
    char text[32];
    snprintf(text, sizeof text, "%0*lX", digits, number);
    return text;
}

// unit as the platform compares names, in capitals (Unicode's simple
// mapping, which the C library's C.UTF-8 locale has); as it is where that
// locale cannot be had, so that two names then differ in case too.
char16_t name_unit(char16_t unit)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0) || (unit >= 0xD800 && unit <= 0xDFFF))
        return unit;
    wint_t upper = towupper_l(unit, utf8);
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

// True when the code units a and b are the same name's on the platform.
bool same_name_units(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (name_unit(a[i]) != name_unit(b[i]))
            return false;
    }
    return true;
}

// The UTF-16 code units units as "U+4E2D U+65E5".
std::string unit_codes(const std::u16string &units)
{
    std::string codes;
    for (char16_t unit : units)
        codes += (codes.empty() ? "U+" : " U+") + hex_number(unit, 4);
    return codes;
}

// text as a quoted text of a registration file.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        // The backslash goes in before the character itself, so a"b is written as "a\"b". CR and
        // LF are replaced whole, which keeps the text on one line; quoted_text undoes these four
        // escapes and refuses others.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

// The little-endian number in the bytes of data (at most 8).
unsigned long long little_endian(const std::string &data)
{
    unsigned long long number = 0;
    // Going from the last byte to the first puts the last one highest: 78 56 34 12 gives
    // 0x12345678. With no bytes the result is 0.
    for (size_t i = data.size(); i > 0; --i)
        number = number << 8 | static_cast<unsigned char>(data[i - 1]);
    return number;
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
        // The last byte gets no comma, since byte_list refuses a list that ends in one. The cast
        // to unsigned char keeps a byte such as FF from being sign-extended to more than two
        // digits, which piece has no room for.
        snprintf(piece, sizeof piece, i + 1 < data.size() ? "%02x," : "%02x", static_cast<unsigned char>(data[i]));
        // The limit is 79 to leave room for the '\'. A continued line starts with 2 characters and
        // takes 25 pieces of 3, making 77; another such piece would make 80, so the line is cut
        // there. After a very long name the cut can come before the first byte, which byte_list
        // accepts.
        if (line.size() + strlen(piece) > 79) {
            out += line + "\\\r\n";
            line = "  ";
        }
        line += piece;
    }
    out += line + "\r\n";
}

// Returns 0 to 15, or -1 for another character, so callers test the sign both to find the end of a
// number and to refuse bad digits.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the lines of a file's text, after its first. A UTF-16 file's lines
// come with their code units, one for each byte of the text: a '?' there
// that was another character in the file was put for one that the ANSI
// code page has no byte for.
class Reader {
public:
    Reader(const std::vector<std::string> &lines, const std::vector<std::u16string> *units, Import &out,
           ImportProblem &problem)
        : lines_(lines), units_(units), out_(out), problem_(problem)
    {
    }

    bool read()
    {
        // The first line was checked by the caller. A list of bytes that goes on over several
        // lines moves at_ itself, so the loop resumes after the last line of that list.
        for (at_ = 1; at_ < lines_.size(); ++at_) {
            line_ = &lines_[at_];
            pos_ = 0;
            skip_blanks();
            if (ended() || peek() == ';')
                continue;
            bool ok;
            if (peek() == '[')
                ok = key_line();
            else if (peek() == '@' || peek() == '"')
                ok = value_line();
            else
                ok = fail("neither a [key], a value nor a comment");
            if (!ok)
                return false;
        }
        return true;
    }

private:
    char peek() const { return (*line_)[pos_]; }
    bool ended() const { return pos_ >= line_->size(); }
    void skip_blanks()
    {
        while (!ended() && (peek() == ' ' || peek() == '\t'))
            ++pos_;
    }
    bool rest_is_blank_or_comment()
    {
        skip_blanks();
        return ended() || peek() == ';';
    }

    // at_ counts from 0 and reported lines from 1. Returning false lets a caller report and leave
    // in one statement.
    bool fail(const std::string &what) { return fail_at(at_ + 1, what); }
    bool fail_at(size_t line, const std::string &what)
    {
        problem_.line = line;
        problem_.what = what;
        return false;
    }

    void add(Change change, size_t line)
    {
        // The two vectors grow together, so that lines[i] is the line of changes[i].
        out_.changes.push_back(std::move(change));
        out_.lines.push_back(line);
    }

    // The code unit that the byte at pos of this line was in a UTF-16 file.
    char16_t unit_at(size_t pos) const { return (*units_)[at_][pos]; }

    // Count a character of line that became '?' in what is imported.
    void count_replaced(size_t line)
    {
        if (out_.replaced++ == 0)
            out_.first_replaced_line = line;
    }

    // Count the characters that became '?' in bytes [begin, end) of this line.
    void count_replaced(size_t begin, size_t end)
    {
        for (size_t pos = begin; units_ && pos < end; ++pos) {
            if ((*line_)[pos] == '?' && unit_at(pos) != u'?')
                count_replaced(at_ + 1);
        }
    }

    // A name of the file in the store's terms (its ANSI bytes with the code
    // page's letters in lowercase)
    // where it holds a '?': the code units that its '?'s were in the file,
    // and the line it was first read from. Two names that the store takes
    // for one but whose units differ (in more than case) were two names on
    // the platform.
    struct Spelling {
        std::u16string units;
        size_t line = 0;
    };

    // Record spelled, the code units at the '?'s of name, under the store's
    // form of the name: kind "key" for a key below the key of index parent,
    // "value name" for a value of it. Returns false, with the problem set
    // (naming it as shown), when another name of the file was recorded
    // there.
    bool record_spelling(std::map<std::pair<size_t, std::string>, Spelling> &spellings, size_t parent,
                         const std::string &name, const std::u16string &spelled, const char *kind,
                         const std::string &shown)
    {
        auto at = spellings.emplace(std::make_pair(parent, compat::code_page_lower(name)), Spelling{spelled, at_ + 1});
        const Spelling &first = at.first->second;
        if (at.second || same_name_units(first.units, spelled))
            return true;
        return fail(std::string("the ") + kind + " " + shown + " (" + unit_codes(spelled) +
                    ") becomes the same as that of line " + std::to_string(first.line) + " (" +
                    unit_codes(first.units) +
                    ") with '?' for the characters outside the ANSI code page (Windows-1252), and the store "
                    "could keep only one");
    }

    // The code units at the '?'s of bytes [begin, end) of this line.
    std::u16string spelled_at(size_t begin, size_t end) const
    {
        std::u16string spelled;
        for (size_t pos = begin; pos < end; ++pos) {
            if ((*line_)[pos] == '?')
                spelled += unit_at(pos);
        }
        return spelled;
    }

    // In a UTF-16 file, set key_index_ to the index of the key at path under
    // root (path starts at byte begin of this line), recording the spelling
    // of each name on the way that holds a '?'. Returns false, with the
    // problem set, when one becomes the same in the store as another name
    // of the file.
    bool find_key_index(const Root &root, const std::string &path, size_t begin)
    {
        if (!units_)
            return true;
        auto found = key_indexes_.emplace(std::make_pair(NO_KEY, std::string(root.long_name)), key_indexes_.size());
        size_t index = found.first->second;
        std::string shown = root.long_name;
        for (size_t at = 0; at < path.size();) {
            size_t end = path.find('\\', at);
            if (end == std::string::npos)
                end = path.size();
            if (end > at) {
                std::string name = path.substr(at, end - at);
                shown += "\\" + name;
                if (name.find('?') != std::string::npos &&
                    !record_spelling(key_spellings_, index, name, spelled_at(begin + at, begin + end), "key", shown))
                    return false;
                found = key_indexes_.emplace(std::make_pair(index, compat::code_page_lower(name)), key_indexes_.size());
                index = found.first->second;
            }
            at = end + 1;
        }
        key_index_ = index;
        return true;
    }

    // "[KEY]" or "[-KEY]"; the name ends at the line's last ']'.
    bool key_line()
    {
        size_t close = line_->rfind(']');
        if (close == std::string::npos || close <= pos_)
            return fail("a key line without its closing ']'");
        std::string name = line_->substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        skip_blanks();
        if (!ended())
            return fail("text after the key's ']'");
        bool deleted = !name.empty() && name[0] == '-';
        if (deleted)
            name.erase(0, 1);
        std::string path;
        const Root *root = split_key(name, path);
        if (!root)
            return fail("not a key of this registry, which has HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, "
                        "HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_CONFIG: " + name);
        if (path.find('\0') != std::string::npos)
            return fail("a NUL in a key name");
        LONG checked = compat::registry::check_path(path.c_str());
        if (checked == ERROR_BAD_PATHNAME)
            return fail("not a key path: " + name);
        if (checked != ERROR_SUCCESS && compat::registry::path_depth(path.c_str()) > compat::registry::MAX_KEY_DEPTH)
            return fail("a key more than 512 levels below its root");
        if (checked != ERROR_SUCCESS)
            return fail("a key name longer than 255 bytes");
        if (deleted && path.find_first_not_of('\\') == std::string::npos)
            return fail("a root key cannot be deleted: " + name);
        // The path is the end of the name, which ends at close.
        size_t path_begin = close - path.size();
        if (!find_key_index(*root, path, path_begin))
            return false;
        count_replaced(path_begin, close);
        Change change;
        change.kind = deleted ? Change::Kind::delete_key : Change::Kind::create_key;
        change.parent = root->id;
        change.path = store_path(*root, path);
        key_ = change;
        have_key_ = true;
        add(std::move(change), at_ + 1);
        return true;
    }

    // A quoted text at pos_, into text; and into spelled, when given, the
    // code units that its '?'s were in a UTF-16 file.
    bool quoted_text(std::string &text, std::u16string *spelled = nullptr)
    {
        ++pos_;
        for (;;) {
            if (ended())
                return fail("a quoted text without its closing '\"'");
            char c = (*line_)[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                text += c;
                if (c == '?' && units_) {
                    if (unit_at(pos_ - 1) != u'?')
                        count_replaced(at_ + 1);
                    if (spelled)
                        *spelled += unit_at(pos_ - 1);
                }
                continue;
            }
            if (ended())
                return fail("a quoted text without its closing '\"'");
            char escaped = (*line_)[pos_++];
            if (escaped == '\\' || escaped == '"')
                text += escaped;
            else if (escaped == 'r')
                text += '\r';
            else if (escaped == 'n')
                text += '\n';
            else
                return fail(std::string("an unknown escape \\") + escaped + " in a quoted text");
        }
    }

    // A number of 1 to max_digits hexadecimal digits at pos_.
    bool hex_value(size_t max_digits, unsigned long &number)
    {
        size_t digits = 0;
        number = 0;
        // One digit more than allowed is read so that a number that is too long is noticed: with a
        // limit of 8, 123456789 leaves digits at 9 and is refused rather than cut to its first 8.
        // No digit at all is refused too.
        while (!ended() && hex_digit(peek()) >= 0 && digits < max_digits + 1) {
            number = number << 4 | static_cast<unsigned long>(hex_digit(peek()));
            ++pos_;
            ++digits;
        }
        return digits >= 1 && digits <= max_digits;
    }

    // A list of bytes at pos_, going on over lines after ",\".
    bool byte_list(std::string &bytes)
    {
        bool first = true;
        bool went_on = false;  // this line goes on from the last one
        for (;;) {
            // This point is reached at the start of the list, after a ',' or on a continued line.
            // Ending here is fine just at the start, so "hex:" alone is a value with empty data.
            if (rest_is_blank_or_comment()) {
                if (went_on)
                    return fail("no bytes on the line that the last one goes on to");
                if (first)
                    return true;
                return fail("a ',' at the end of the line without a '\\' to go on");
            }
            // The '\' is looked for where a byte would stand, so after a byte it needs a ','
            // before it: "01,\" goes on, "01\" is refused. A comment may not follow it.
            if (peek() == '\\') {
                ++pos_;
                skip_blanks();
                if (!ended())
                    return fail("text after the '\\' that goes on to the next line");
                if (at_ + 1 >= lines_.size())
                    return fail("the bytes go on past the end of the file");
                // Moving at_ along with line_ keeps read() from parsing the continued line again,
                // and makes errors found there report that line.
                line_ = &lines_[++at_];
                pos_ = 0;
                went_on = true;
                continue;
            }
            went_on = false;
            int high = hex_digit(peek());
            int low = pos_ + 1 < line_->size() ? hex_digit((*line_)[pos_ + 1]) : -1;
            // A byte has exactly two digits: "1," fails for want of a second one, "012" because of
            // the third. Without the last test "012" would be reported as a missing ','.
            if (high < 0 || low < 0 || (pos_ + 2 < line_->size() && hex_digit((*line_)[pos_ + 2]) >= 0))
                return fail("not a byte of two hexadecimal digits: " + line_->substr(pos_, 8));
            bytes += static_cast<char>(high << 4 | low);
            pos_ += 2;
            first = false;
            if (rest_is_blank_or_comment())
                return true;
            if (peek() != ',')
                return fail("no ',' after a byte");
            ++pos_;
        }
    }

    // NAME=DATA.
    bool value_line()
    {
        size_t line = at_ + 1;
        std::string name;
        std::u16string spelled;
        if (peek() == '@')
            ++pos_;
        else if (!quoted_text(name, &spelled))
            return false;
        skip_blanks();
        if (ended() || peek() != '=')
            return fail("no '=' after the value's name");
        ++pos_;
        skip_blanks();
        if (!have_key_)
            return fail("a value before any [key] line");
        if (key_.kind == Change::Kind::delete_key)
            return fail("a value under a [-key] line, which deletes that key");
        if (name.size() > compat::registry::MAX_NAME_SIZE)
            return fail("a value name longer than 255 bytes");
        if (name.find('\0') != std::string::npos)
            return fail("a NUL in a value name");
        if (units_ && name.find('?') != std::string::npos &&
            !record_spelling(value_spellings_, key_index_, name, spelled, "value name", name))
            return false;

        Change change;
        change.parent = key_.parent;
        change.path = key_.path;
        change.name = name;
        change.kind = Change::Kind::set_value;
        const std::string &text = *line_;
        if (!ended() && peek() == '-') {
            ++pos_;
            change.kind = Change::Kind::delete_value;
        } else if (!ended() && peek() == '"') {
            change.type = REG_SZ;
            if (!quoted_text(change.data))
                return false;
        } else if (text.compare(pos_, 6, "dword:") == 0) {
            pos_ += 6;
            unsigned long number = 0;
            if (!hex_value(8, number))
                return fail("dword: takes 1 to 8 hexadecimal digits");
            change.type = REG_DWORD;
            for (int i = 0; i < 4; ++i)
                change.data += static_cast<char>(number >> (8 * i) & 0xFF);
        } else if (text.compare(pos_, 4, "hex:") == 0 || text.compare(pos_, 4, "hex(") == 0) {
            unsigned long type = REG_BINARY;
            if (text[pos_ + 3] == '(') {
                pos_ += 4;
                if (!hex_value(8, type) || text.compare(pos_, 2, "):") != 0)
                    return fail("hex(N): takes a type N of 1 to 8 hexadecimal digits");
                pos_ += 2;
            } else {
                pos_ += 4;
            }
            change.type = static_cast<DWORD>(type);
            if (!byte_list(change.data))
                return false;
            if (units_ && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) &&
                !narrow(change.data, line))
                return false;
            // The bytes as a read is to give them: a text without a final
            // NUL is kept so, as export writes one that reads without it.
            change.as_stored = true;
        } else {
            return fail("not a value's data: \"text\", dword:, hex:, hex(N): or -");
        }
        if (!rest_is_blank_or_comment())
            return fail("text after the value's data");
        if (change.data.size() > compat::registry::MAX_DATA_SIZE)
            return fail_at(line, "data larger than 16 MiB");
        add(std::move(change), line);
        return true;
    }

    // Make UTF-16 little-endian data, from the value at line, its bytes in
    // the ANSI code page: '?' for a code unit that has none there.
    bool narrow(std::string &data, size_t line)
    {
        if (data.size() % 2 != 0)
            return fail_at(line, "UTF-16 text data of an odd number of bytes");
        std::string bytes;
        for (size_t i = 0; i < data.size(); i += 2) {
            uint16_t unit = static_cast<uint16_t>(static_cast<unsigned char>(data[i]) |
                                                  static_cast<unsigned char>(data[i + 1]) << 8);
            char byte;
            if (!ansi_byte(unit, byte)) {
                byte = '?';
                count_replaced(line);
            }
            bytes += byte;
        }
        data = bytes;
        return true;
    }

    // The parent index of a root in key_indexes_.
    static constexpr size_t NO_KEY = static_cast<size_t>(-1);

    const std::vector<std::string> &lines_;
    const std::vector<std::u16string> *units_;  // a UTF-16 file's, or NULL
    Import &out_;
    ImportProblem &problem_;
    size_t at_ = 0;
    const std::string *line_ = nullptr;
    size_t pos_ = 0;
    Change key_;            // the last key line's key
    bool have_key_ = false;  // there was one
    // A UTF-16 file's keys, each by its parent's index (NO_KEY for a root)
    // and its name in lowercase: its index; and the spellings of the names
    // holding a '?' of keys and values, each by its parent's index.
    std::map<std::pair<size_t, std::string>, size_t> key_indexes_;
    std::map<std::pair<size_t, std::string>, Spelling> key_spellings_;
    std::map<std::pair<size_t, std::string>, Spelling> value_spellings_;
    size_t key_index_ = NO_KEY;  // the last key line's key's
};

}  // namespace

// Its first line must stay equal to REGEDIT4, which the reader compares with; the empty line after
// it is skipped on reading.
const char REGEDIT4_HEAD[] = "REGEDIT4\r\n\r\n";

// Matches the text before the first '\' against both names of each root: hklm\Software\X gives
// HKEY_LOCAL_MACHINE and Software\X, and a root name alone gives an empty path. The result points
// into the static ROOTS table, so the caller does not free it. When no root matches, path is left
// as it was.
const Root *split_key(const std::string &key, std::string &path)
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

std::string store_path(const Root &root, const std::string &path)
{
    if (!*root.below)
        return path;
    return path.empty() ? root.below : root.below + ("\\" + path);
}

bool append_key_line(std::string &out, const std::string &name)
{
    // Tested before anything is appended, so out is unchanged on failure. A ']' in the name needs
    // no escape, because key_line looks for the last one.
    if (name.find_first_of("\r\n") != std::string::npos)
        return false;
    out += "[" + name + "]\r\n";
    return true;
}

void append_value(std::string &out, const Value &value)
{
    std::string line = value.name.empty() ? "@=" : quoted(value.name) + "=";
    // The bytes as a read gives them: the hex forms carry them exactly, as
    // import takes them.
    std::string data = value.data;
    if (compat::registry::reads_with_nul(value.type, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                         value.as_stored))
        data += '\0';
    if (value.type == REG_SZ && (data.empty() || data.back() == '\0')) {
        // A quoted text stands for its bytes and the NUL after them.
        std::string text = data.substr(0, data.empty() ? 0 : data.size() - 1);
        if (text.find_first_of(std::string("\0\r\n", 3)) == std::string::npos) {
            out += line + quoted(text) + "\r\n";
            return;
        }
    }
    if (value.type == REG_DWORD && data.size() == 4) {
        char number[16];
        snprintf(number, sizeof number, "dword:%08llx", little_endian(data));
        out += line + number + "\r\n";
        return;
    }
    if (value.type == REG_BINARY) {
        append_hex(out, line, "hex:", data);
        return;
    }
    char tag[24];
    snprintf(tag, sizeof tag, "hex(%x):", static_cast<unsigned>(value.type));
    append_hex(out, line, tag, data);
}

bool read_registration_file(const std::string &bytes, Import &out, ImportProblem &problem)
{
    out = Import();
    // A UTF-16 file becomes the ANSI code page's bytes first, one for each
    // code unit ('?' for one that has none there); its units are kept beside
    // them.
    std::string text;
    std::u16string wide_text;
    bool wide = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                static_cast<unsigned char>(bytes[1]) == 0xFE;
    if (wide) {
        text.reserve(bytes.size() / 2);
        wide_text.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            uint16_t unit = static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
            char byte;
            text += ansi_byte(unit, byte) ? byte : '?';
            wide_text += static_cast<char16_t>(unit);
        }
        if (bytes.size() % 2 != 0) {
            problem.line = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
            problem.what = "a UTF-16 file of an odd number of bytes, cut short";
            return false;
        }
    } else {
        text = bytes;
    }

    std::vector<std::string> lines;
    std::vector<std::u16string> units;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (wide)
            units.push_back(wide_text.substr(at, line.size()));
        lines.push_back(std::move(line));
        at = end + 1;
    }
    std::string head = lines[0];
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t'))
        head.pop_back();
    if (head != (wide ? VERSION_5 : REGEDIT4)) {
        problem.line = 1;
        if (!wide && head == VERSION_5)
            problem.what = "a version 5.00 file must be UTF-16 with a byte-order mark, as regedit writes it";
        else
            problem.what = wide ? "a UTF-16 file that does not start with \"Windows Registry Editor Version 5.00\""
                                : "not a registration file: no REGEDIT4 (or UTF-16 version 5.00) first line";
        return false;
    }
    Reader reader(lines, wide ? &units : nullptr, out, problem);
    if (!reader.read()) {
        out = Import();
        return false;
    }
    return true;
}

}  // namespace inireg_reg
