// INI text: what a file's bytes are read as (their encoding too), and the
// exact bytes each edit leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "text/file_encoding.h"
#include "text/ini_text.h"

using compat::IniIndex;
using compat::IniSplice;

namespace {

// The text read for key in section of bytes; "(none)" when there is no such key.
std::string read_key(const std::string &bytes, const char *section, const char *key)
{
    IniIndex index;
    compat::ini_parse(bytes, index);
    std::string_view text;
    // The text is a view, so it is turned into a string of its own before the index goes. "(none)"
    // is an ordinary string too: a row whose real text is "(none)" could not be told from a
    // missing key.
    if (!compat::ini_get(bytes, index, section, key, text))
        return "(none)";
    return std::string(text);
}

// One lookup in one small file. The section and key are passed on as they stand, with their blanks
// and capitals, because folding and trimming the asked names is part of what is tested.
struct ReadCase {
    const char *name;
    std::string bytes;
    const char *section, *key;
    std::string expected;  // "(none)" when the key is not found
};

TEST(IniRead, FollowsTheLineRules)
{
    const std::string nul_text("[s]\r\nk=ab\0cd\r\n", 14);
    const std::string nul_name("[s]\nk\0x=1\nk=2\n", 14);
    const std::string nul_spaced("[s]\nk \0x=1\nk=2\n", 15);
    const std::string nul_section("[se\0c]\nk=1\n[sec]\nk=2\n", 21);
    const std::string nul_header_end("[a\0]b]\nk=1\n", 11);
    const std::string nul_comment("[s]\n;k\0x=1\n", 11);
    const ReadCase cases[] = {
        {"plain", "[s]\r\nk=v\r\n", "s", "k", "v"},
        {"LF line ends", "[s]\nk=v\n", "s", "k", "v"},
        {"no final line end", "[s]\nk=v", "s", "k", "v"},
        {"white space around names and text", "  [ s ]  \n \t k \t= \t v w \t\n", "s", "k", "v w"},
        {"names as given with white space", "[s]\nk=v\n", " s ", "\tk ", "v"},
        {"section case", "[SeCtIoN]\nk=v\n", "section", "k", "v"},
        {"key case", "[s]\nMyKey=v\n", "S", "MYKEY", "v"},
        {"only ASCII letters fold", "[s]\n\xC3\x89=v\n", "s", "\xC3\xA9", "(none)"},
        {"double quotes", "[s]\nk=\"quoted \"\n", "s", "k", "quoted "},
        {"single quotes", "[s]\nk= ' x ' \n", "s", "k", " x "},
        {"one pair only", "[s]\nk=\"\"x\"\"\n", "s", "k", "\"x\""},
        {"quotes that do not match", "[s]\nk=\"x'\n", "s", "k", "\"x'"},
        {"a lone quote", "[s]\nk=\"\n", "s", "k", "\""},
        {"empty quotes", "[s]\nk=\"\"\n", "s", "k", ""},
        {"empty text", "[s]\nk=\n", "s", "k", ""},
        {"text of white space", "[s]\nk=  \t \n", "s", "k", ""},
        {"'=' in the text", "[s]\nk=a=b\n", "s", "k", "a=b"},
        {"';' in the text is text", "[s]\nk=a ; b\n", "s", "k", "a ; b"},
        {"first key wins", "[s]\nk=1\nK=2\n", "s", "k", "1"},
        {"first section wins", "[s]\na=1\n[S]\na=2\nb=3\n", "s", "b", "(none)"},
        {"a comment is read by its key, ';' included", "[s]\n;k=v\n", "s", ";k", "v"},
        {"a comment's key takes no other name", "[s]\n;k=v\n", "s", "k", "(none)"},
        {"a comment's key as an entry's", "[s]\n  ; K = \"v\" \n", "s", " ; k ", "v"},
        {"a comment's key within", "[s]\n; k=v\n", "s", ";k", "(none)"},
        {"the first comment of a key wins", "[s]\n;k=1\n;K=2\n", "s", ";k", "1"},
        {"a comment without '='", "[s]\n;k\n", "s", ";k", "(none)"},
        {"a comment key ';'", "[s]\n;=v\n", "s", ";", "v"},
        {"a comment of the top section", ";k=v\n[s]\n", "", ";k", "v"},
        {"a comment of another section", "[s]\n;k=v\n[t]\n", "t", ";k", "(none)"},
        {"a comment of a later section of the name", "[s]\n[t]\n[S]\n;k=v\n", "s", ";k", "(none)"},
        {"a comment's key ends at NUL", nul_comment, "s", ";k", "1"},
        {"'#' starts no comment", "[s]\n#k=v\n", "s", "#k", "v"},
        {"entries above the first header are in no named section", "k=v\n[s]\n", "s", "k", "(none)"},
        {"entries above the first header are in section \"\"", "k=v\n[s]\n", "", "k", "v"},
        {"section \" \" is section \"\"", "; c\nk=v\n", " ", "k", "v"},
        {"a header [] comes after the top section", "k0=v\n[]\nk=v\n", "", "k", "(none)"},
        {"text after a header", "[s] junk\nk=v\n", "s", "k", "v"},
        {"unterminated header opens no section", "[s]\nk=1\n[t\nm=2\n", "s", "m", "2"},
        {"unterminated header is no section", "[s]\n[t\nm=2\n", "t", "m", "(none)"},
        {"name up to the last ']'", "[a]b]c\nk=v\n", "a]b", "k", "v"},
        {"not up to the first ']'", "[a]b]\nk=v\n", "a", "k", "(none)"},
        {"white space before the last ']'", "[a] x ] \nk=v\n", "a] x", "k", "v"},
        {"empty section name: after the top section", "[]\nk=v\n", "", "k", "(none)"},
        {"empty key name", "[s]\n=v\n", "s", "", "v"},
        {"line without '='", "[s]\nk\n", "s", "k", "(none)"},
        {"CR alone is a line end", "[s]\rk=v\n", "s", "k", "v"},
        {"CR-only line ends", "[s]\rk=v\rj=w\r", "s", "j", "w"},
        {"CR before CR LF", "[s]\r\nk=v\r\r\n", "s", "k", "v"},
        {"CR ends the text", "[s]\nk=a\rb\n", "s", "k", "a"},
        {"CR ends the line in an LF file", "[s]\nk=a\rb=c\n", "s", "b", "c"},
        {"byte-order mark", "\xEF\xBB\xBF[s]\r\nk=v\r\n", "s", "k", "v"},
        {"byte-order mark only at the start", "\n\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "(none)"},
        {"text ends at NUL", nul_text, "s", "k", "ab"},
        {"a key name ends at NUL", nul_name, "s", "k", "1"},
        {"trimmed before that", nul_spaced, "s", "k", "2"},
        {"a section name ends at NUL", nul_section, "se", "k", "1"},
        {"so it names no other", nul_section, "sec", "k", "2"},
        {"its ']' may follow the NUL", nul_header_end, "a", "k", "1"},
        {"empty file", "", "s", "k", "(none)"},
    };
    for (const ReadCase &c : cases)
        EXPECT_EQ(read_key(c.bytes, c.section, c.key), c.expected) << c.name;
}

TEST(IniRead, ListsNamesOnceInTheirFirstSpellingAndNoneEmpty)
{
    const char raw[] = "k=0\n=top\n[One]\na=1\nB=2\n =x\n;c=5\nA=3\nd\0x=6\n[]\n[two]\n[ONE]\nc=4\n[ ]\n[t\n[th\0ree]\n";
    const std::string bytes(raw, sizeof raw - 1);
    IniIndex index;
    compat::ini_parse(bytes, index);
    EXPECT_EQ(compat::ini_section_names(bytes, index), (std::vector<std::string_view>{"One", "two", "th"}));
    const compat::IniSection *one = compat::ini_find_section(bytes, index, "one");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(compat::ini_key_names(bytes, *one), (std::vector<std::string_view>{"a", "B", "d"}))
        << "a comment is no key, though it reads as one";
    const compat::IniSection *top = compat::ini_find_section(bytes, index, "");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(compat::ini_key_names(bytes, *top), (std::vector<std::string_view>{"k"}));
}

TEST(NameIndex, FindsTheFirstOfEachNameAmongManyWhateverTheirCase)
{
    // Enough names to grow the table many times; every third one again in
    // capitals, which must not replace the first.
    std::vector<std::string> names;
    // Capitals follow their small twin directly: key0, KEY0, key1, key2, key3, KEY3 and so on. The
    // multiples of three from 0 to 4998 number 1667, so names holds 6667 strings for 5000 distinct
    // names.
    for (int i = 0; i < 5000; ++i) {
        names.push_back("key" + std::to_string(i));
        if (i % 3 == 0)
            names.push_back("KEY" + std::to_string(i));
    }
    // The index is given numbers, and this function turns a number back into its name. It reads
    // names by reference, so names must be complete before the first add and stay unchanged while
    // the index is used.
    auto name_of = [&names](size_t i) { return std::string_view(names[i]); };
    compat::NameIndex index;
    std::vector<size_t> firsts;
    for (size_t i = 0; i < names.size(); ++i) {
        // Small k marks a first spelling. The positions gathered here are what items() must hold,
        // in the order of adding, although the repeats go through add as well.
        if (names[i][0] == 'k')
            firsts.push_back(i);
        index.add(names[i], i, name_of);
    }
    EXPECT_EQ(index.size(), 5000u);
    EXPECT_EQ(index.items(), firsts);
    for (size_t i = 0; i < names.size(); ++i) {
        // A name in capitals stands one place after its first spelling, hence i - 1. KEY0 at
        // position 1 must be found as 0.
        size_t first = names[i][0] == 'k' ? i : i - 1;
        ASSERT_EQ(index.find(names[i], name_of), first) << names[i];
        // The spelling "Key" was not added for any number, so this lookup succeeds by folding
        // alone.
        ASSERT_EQ(index.find("Key" + names[i].substr(3), name_of), first) << names[i];
    }
    // Near misses: the number after the last one, a bare prefix, the empty name, a trailing blank
    // and a changed letter. "key12 " shows that the index itself does not trim; names must reach
    // it trimmed.
    for (const char *missing : {"key5000", "key", "", "key12 ", "kez1"})
        EXPECT_EQ(index.find(missing, name_of), compat::NameIndex::NONE) << missing;
    EXPECT_EQ(compat::NameIndex().find("key1", name_of), compat::NameIndex::NONE) << "an empty index";
}

// A null text is accepted, and so is a null key together with a null text. A null section is
// refused.
struct WritableCase {
    const char *section, *key, *text;
    bool expected;
};

TEST(IniWritable, RefusesWhatWouldChangeTheFileStructure)
{
    // A refused name or text would not read back as itself. "k=" would end at its own '=', ";k"
    // would turn the line into a comment, blanks before it or not, and a CR or LF would split the
    // line. "s]" is fine as a section, since "[s]]" is read up to the last ']', and a text may
    // hold '=' because the first one on the line has already ended the name.
    const WritableCase cases[] = {
        {"s", "k", "v", true},
        {"s", "k", nullptr, true},
        {"s", nullptr, nullptr, true},
        {"s [x", "k;x", "a=b ; [c] \"", true},
        {"", "", "", true},
        {nullptr, "k", "v", false},
        {"s\n", "k", "v", false},
        {"s\r", "k", "v", false},
        {"s]", "k", "v", true},
        {"[s]x]", "k", "v", true},
        {"s", "k\n", "v", false},
        {"s", "k=", "v", false},
        {"s", "[k", "v", false},
        {"s", "  [k]", "v", false},
        {"s", ";k", "v", false},
        {"s", " ;k", "v", false},
        {"s", "k", "v\r\n", false},
        {"s", "k", "v\rw", false},
    };
    for (const WritableCase &c : cases) {
        EXPECT_EQ(compat::ini_writable(c.section, c.key, c.text), c.expected)
            << (c.section ? c.section : "(null)") << " / " << (c.key ? c.key : "(null)") << " / "
            << (c.text ? c.text : "(null)");
    }
}

// Every field of two indexes, compared; a failure names the first difference.
void expect_same_index(const IniIndex &a, const IniIndex &b, const std::string &context)
{
    // A failed ASSERT returns from this function alone, not from the test that called it, so a
    // caller that must stop has to ask HasFatalFailure. The sizes of sections and entries are
    // compared before their elements, which keeps the loops below within both lists.
    ASSERT_EQ(a.size, b.size) << context;
    ASSERT_EQ(a.eol, b.eol) << context;
    ASSERT_EQ(a.has_eol, b.has_eol) << context;
    ASSERT_EQ(a.ends_open, b.ends_open) << context;
    // Of by_name, and of keys below, it is the list of items that is compared.
    ASSERT_EQ(a.by_name.items(), b.by_name.items()) << context;
    ASSERT_EQ(a.sections.size(), b.sections.size()) << context;
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const compat::IniSection &x = a.sections[i], &y = b.sections[i];
        ASSERT_EQ(x.has_header, y.has_header) << context << " section " << i;
        ASSERT_EQ(x.header_start, y.header_start) << context << " section " << i;
        ASSERT_EQ(x.name_start, y.name_start) << context << " section " << i;
        ASSERT_EQ(x.name_end, y.name_end) << context << " section " << i;
        ASSERT_EQ(x.end, y.end) << context << " section " << i;
        ASSERT_EQ(x.insert_at, y.insert_at) << context << " section " << i;
        ASSERT_EQ(x.insert_needs_eol, y.insert_needs_eol) << context << " section " << i;
        ASSERT_EQ(x.keys.items(), y.keys.items()) << context << " section " << i;
        ASSERT_EQ(x.entries.size(), y.entries.size()) << context << " section " << i;
        for (size_t j = 0; j < x.entries.size(); ++j) {
            const compat::IniEntry &e = x.entries[j], &f = y.entries[j];
            // The six offsets share one check, so a failure tells the section and the entry but
            // not which offset differs.
            ASSERT_TRUE(e.line_start == f.line_start && e.name_start == f.name_start && e.name_end == f.name_end &&
                        e.text_start == f.text_start && e.text_end == f.text_end && e.line_end == f.line_end)
                << context << " section " << i << " entry " << j;
        }
    }
}

// Selects the planning call in edited. delete_key does not use the text, and delete_section uses
// neither key nor text, so those rows pass nullptr.
enum class Op { set, delete_key, delete_section };

// The bytes after one planned and applied edit; before itself when the plan
// says there is nothing to do. Also checks that the index ini_apply keeps is
// the one a fresh parse of the result gives (name says which case failed).
std::string edited(const char *name, const std::string &before, Op op, const char *section, const char *key,
                   const char *text)
{
    IniIndex index;
    compat::ini_parse(before, index);
    IniSplice splice;
    // Planning leaves the bytes alone: it fills splice and returns whether there is anything to
    // do. Setting K to v in "[s]\nk=v\n" gives false, and then splice is not applied.
    bool change = op == Op::set ? compat::ini_plan_set(before, index, section, key, text, splice)
                  : op == Op::delete_key ? compat::ini_plan_delete_key(before, index, section, key, splice)
                                         : compat::ini_plan_delete_section(before, index, section, splice);
    if (!change)
        return before;
    std::string after = before;
    // The splice holds for the bytes and index it was planned from, so ini_apply gets an exact
    // copy of before together with that same index, and changes both.
    compat::ini_apply(after, index, splice);
    IniIndex fresh;
    compat::ini_parse(after, fresh);
    // A difference here marks the test as failed but does not stop it: after is still returned and
    // compared with the expected bytes.
    expect_same_index(index, fresh, name);
    return after;
}

// One edit and the exact bytes it must leave. Where the edit should do nothing, after repeats
// before.
struct EditCase {
    const char *name;
    std::string before;
    Op op;
    const char *section, *key, *text;
    std::string after;
};

TEST(IniEdit, LeavesEveryOtherByteAsItWas)
{
    const std::string with_nul("[s]\r\nk=1\r\nx\0y\r\n", 15);
    const std::string with_nul_after("[s]\r\nk=1\r\nn=2\r\nx\0y\r\n", 20);
    const EditCase cases[] = {
        // New files, sections and keys.
        {"new file", "", Op::set, "test", "Key0", "Value number 0", "[test]\r\nKey0=Value number 0\r\n"},
        {"new key at the end", "[test]\r\nKey0=a\r\n", Op::set, "test", "Key1", "b",
         "[test]\r\nKey0=a\r\nKey1=b\r\n"},
        {"new key in LF file", "[s]\nk=1\n", Op::set, "s", "n", "2", "[s]\nk=1\nn=2\n"},
        {"line end of the first line", "[s]\nk=1\r\n", Op::set, "s", "n", "2", "[s]\nk=1\r\nn=2\n"},
        {"new key in a CR-only file", "[a]\rk=1\r", Op::set, "a", "n", "2", "[a]\rk=1\rn=2\r"},
        {"new section in a CR-only file", "[a]\rk=1", Op::set, "b", "n", "2", "[a]\rk=1\r[b]\rn=2\r"},
        {"a written CR before an LF makes one CR LF", "[a]\rk=1\r\n\n[b]\r", Op::set, "a", "n", "2",
         "[a]\rk=1\r\nn=2\r\n[b]\r"},
        {"section \"\" of a new file: no header", "", Op::set, "", "k", "v", "k=v\r\n"},
        {"section \" \" of a new file: no header", "", Op::set, " ", "k", "v", "k=v\r\n"},
        {"section \"\": after its last entry", "k0=v0\r\n; c\r\n[a]\r\nk=1\r\n", Op::set, "", "k9", "nine",
         "k0=v0\r\nk9=nine\r\n; c\r\n[a]\r\nk=1\r\n"},
        {"section \"\" without entries: just above the first header", "; top\r\n\r\n[a]\r\nk=1\r\n", Op::set, "",
         "k0", "v0", "; top\r\n\r\nk0=v0\r\n[a]\r\nk=1\r\n"},
        {"section \"\" of a file without header or entry", "; c", Op::set, "", "k", "v", "; c\r\nk=v\r\n"},
        {"section \"\" after a byte-order mark", "\xEF\xBB\xBF[a]\nk=1\n", Op::set, "", "k", "v",
         "\xEF\xBB\xBFk=v\n[a]\nk=1\n"},
        {"section holding ']'", "[a]\r\nk=1\r\n", Op::set, "a]b", "k", "2", "[a]\r\nk=1\r\n[a]b]\r\nk=2\r\n"},
        {"a first key starting with the bytes of a mark goes after a line end", "", Op::set, "", "\xEF\xBB\xBFk",
         "v", "\r\n\xEF\xBB\xBFk=v\r\n"},
        {"so does one starting with a UTF-16 mark", "[a]\n", Op::set, "", "\xFF\xFEk", "v", "\n\xFF\xFEk=v\n[a]\n"},
        {"no final line end", "[s]\nk=1", Op::set, "s", "n", "2", "[s]\nk=1\nn=2\n"},
        {"no line end at all", "[s]", Op::set, "s", "n", "2", "[s]\r\nn=2\r\n"},
        {"after the last entry of its section", "[a]\r\nx=1\r\n\r\n; about b\r\n[b]\r\ny=2\r\n", Op::set, "a",
         "z", "3", "[a]\r\nx=1\r\nz=3\r\n\r\n; about b\r\n[b]\r\ny=2\r\n"},
        {"after the header of an empty section", "[a]\n; note\n[b]\n", Op::set, "a", "k", "v",
         "[a]\nk=v\n; note\n[b]\n"},
        {"not after a comment holding '='", "[a]\nx=1\n;y=2\n[b]\n", Op::set, "a", "z", "3",
         "[a]\nx=1\nz=3\n;y=2\n[b]\n"},
        {"new section at the end", "; top\n\n[a]\nx=1\n\n", Op::set, "b", "k", "v",
         "; top\n\n[a]\nx=1\n\n[b]\nk=v\n"},
        {"new section, no final line end", "[a]\r\nx=1", Op::set, "b", "k", "v", "[a]\r\nx=1\r\n[b]\r\nk=v\r\n"},
        {"new section in a file of foreign lines", "junk\nmore", Op::set, "s", "k", "v",
         "junk\nmore\n[s]\nk=v\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[s]\r\nk=1\r\n", Op::set, "s", "n", "2",
         "\xEF\xBB\xBF[s]\r\nk=1\r\nn=2\r\n"},
        {"byte-order mark alone", "\xEF\xBB\xBF", Op::set, "s", "k", "v", "\xEF\xBB\xBF[s]\r\nk=v\r\n"},
        {"unterminated header is no section", "[s\n", Op::set, "s", "k", "v", "[s\n[s]\nk=v\n"},
        {"foreign line with NUL kept", with_nul, Op::set, "s", "n", "2", with_nul_after},
        {"names and text trimmed as written", "", Op::set, " s\t", " k ", "  v  ", "[s]\r\nk=v  \r\n"},
        {"into the first of two sections", "[s]\nk=1\n[S]\nk=2\n", Op::set, "S", "n", "3",
         "[s]\nk=1\nn=3\n[S]\nk=2\n"},
        // Changed texts.
        {"text replaced", "[s]\r\nk=old\r\n", Op::set, "s", "k", "new!", "[s]\r\nk=new!\r\n"},
        {"text of section \"\" replaced", "k0=v0\r\n[a]\r\nk=1\r\n", Op::set, "", "k0", "new",
         "k0=new\r\n[a]\r\nk=1\r\n"},
        {"spacing kept", "[s]\n  Key  =  old  \n", Op::set, "s", "KEY", "v", "[s]\n  Key  =  v\n"},
        {"longer text in the middle", "[s]\nk=1\nm=2\n", Op::set, "s", "k", "one", "[s]\nk=one\nm=2\n"},
        {"empty text replaced", "[s]\nk=   \n", Op::set, "s", "k", "v", "[s]\nk=   v\n"},
        {"text emptied", "[s]\nk=v\n", Op::set, "s", "k", "", "[s]\nk=\n"},
        {"text replaced in a CR-only file", "[a]\rk=1\rj=2\r", Op::set, "a", "k", "22", "[a]\rk=22\rj=2\r"},
        {"text ended by a CR in an LF file", "[s]\nk=a\rb=c\n", Op::set, "s", "k", "x", "[s]\nk=x\rb=c\n"},
        {"last line without line end", "[s]\nk=v", Op::set, "s", "k", "w", "[s]\nk=w"},
        {"the first of two keys", "[s]\nk=1\nK=2\n", Op::set, "s", "K", "3", "[s]\nk=3\nK=2\n"},
        {"same text: nothing", "[s]\nk=v\n", Op::set, "s", "K", "v", "[s]\nk=v\n"},
        {"same text with leading blanks: nothing", "[s]\nk = v\n", Op::set, "s", "k", " v", "[s]\nk = v\n"},
        // Deletions.
        {"key deleted", "[s]\r\na=1\r\nk=2\r\nb=3\r\n", Op::delete_key, "s", "K", nullptr, "[s]\r\na=1\r\nb=3\r\n"},
        {"last key without line end deleted", "[s]\na=1\nk=2", Op::delete_key, "s", "k", nullptr, "[s]\na=1\n"},
        {"missing key: nothing", "[s]\na=1\n", Op::delete_key, "s", "k", nullptr, "[s]\na=1\n"},
        {"section deleted", "; top\n[a]\nx=1\n; end of a\n[b]\ny=2\n", Op::delete_section, "A", nullptr, nullptr,
         "; top\n[b]\ny=2\n"},
        {"last section deleted", "[a]\nx=1\n[b]\ny=2", Op::delete_section, "b", nullptr, nullptr, "[a]\nx=1\n"},
        {"section after a byte-order mark deleted", "\xEF\xBB\xBF[a]\nx=1\n", Op::delete_section, "a", nullptr,
         nullptr, "\xEF\xBB\xBF"},
        {"missing section: nothing", "[a]\n", Op::delete_section, "b", nullptr, nullptr, "[a]\n"},
        {"section \"\" deleted: every line above the first header", "; top\r\nk0=v0\r\n; mid\r\n[a]\r\nk=1\r\n",
         Op::delete_section, "", nullptr, nullptr, "[a]\r\nk=1\r\n"},
        {"section \"\" holding no line: nothing", "[a]\n", Op::delete_section, "", nullptr, nullptr, "[a]\n"},
        {"key of section \"\" deleted", "k0=v0\r\n[a]\r\n", Op::delete_key, "", "k0", nullptr, "[a]\r\n"},
        {"a first line deleted keeps its line end before the bytes of a mark", "x=1\r\n\xEF\xBB\xBFk=2\r\n",
         Op::delete_key, "", "x", nullptr, "\r\n\xEF\xBB\xBFk=2\r\n"},
    };
    for (const EditCase &c : cases)
        EXPECT_EQ(edited(c.name, c.before, c.op, c.section, c.key, c.text), c.after) << c.name;
}

// A small deterministic generator of pseudo-random numbers (xorshift).
struct Random {
    // Must not start at zero: shifts and exclusive-ors of zero give zero, and next would return it
    // for ever.
    uint64_t state;
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Gives 0 to n - 1. n must not be 0, so pick needs a list that is not empty.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    const char *pick(const std::vector<const char *> &items) { return items[below(items.size())]; }
};

// The index ini_apply keeps without parsing again (appends, same-size texts)
// is the one a fresh parse of the edited bytes gives, for files of every
// kind of line and edits of every kind.
TEST(IniEdit, KeptIndexMatchesAFreshParse)
{
    // "n= 'q' " has no line end, so the piece picked after it joins its line, and followed by
    // "[s]\r\n" it leaves no header there. "[v]\r" followed by "\n" makes one CR LF out of two
    // pieces. Such joins are what the kept index has to follow.
    const std::vector<const char *> lines = {
        "[s]\r\n", "[S]\n", "[t]", "[u] x\n", "[t\n", "k=v\r\n", "K = w\n", "m=\n", "n= 'q' ",
        "; c\n", "\n", "\r\n", "junk\n", "  \n", "x=\"1\"\r\n", "[v]\r", "k=w\r", "\r", "[u]]\r\n", "[]\n",
    };
    // Used for sections and keys alike. "u]" matches the header "[u]]", and "" reaches the part
    // above the first header.
    const std::vector<const char *> names = {"s", "S", "t", "u", "k", "K", "m", "n", "new", "x", "", "u]"};
    // v, w and 1 have the same size, so replacing one by another moves no later offset, while "vv"
    // and "long text here" shift what follows.
    const std::vector<const char *> texts = {"v", "w", "", "vv", "1", "'q'", "long text here", "  v"};
    // The fixed seed makes each run produce the same files and edits, so the round and step in a
    // failure message can be reached again.
    Random random{0x9E3779B97F4A7C15ull};
    for (int round = 0; round < 400; ++round) {
        std::string bytes = random.below(4) == 0 ? "\xEF\xBB\xBF" : "";
        // From 0 to 7 pieces, so some files are empty or hold a mark alone.
        size_t count = random.below(8);
        for (size_t i = 0; i < count; ++i)
            bytes += random.pick(lines);
        IniIndex index;
        compat::ini_parse(bytes, index);
        for (int step = 0; step < 12; ++step) {
            IniSplice splice;
            size_t kind = random.below(6);
            const char *section = random.pick(names);
            const char *key = random.pick(names);
            // Kinds 2 to 5 all set a text, about two edits in three, so files tend to grow rather
            // than empty out. A text is drawn just for those kinds, which means that a change to
            // the choice of kind changes all later draws.
            bool change = kind == 0   ? compat::ini_plan_delete_key(bytes, index, section, key, splice)
                          : kind == 1 ? compat::ini_plan_delete_section(bytes, index, section, splice)
                                      : compat::ini_plan_set(bytes, index, section, key, random.pick(texts), splice);
            if (!change)
                continue;
            std::string context = "round " + std::to_string(round) + " step " + std::to_string(step);
            // The index goes from step to step without a new parse, up to 12 edits long, so a
            // small error in one step is carried into the next plans. fresh serves the comparison
            // and is then dropped.
            compat::ini_apply(bytes, index, splice);
            IniIndex fresh;
            compat::ini_parse(bytes, fresh);
            expect_same_index(index, fresh, context);
            // The failed check returned from its helper only. Going on would plan edits from a
            // wrong index and bury the first difference under later ones.
            if (HasFatalFailure())
                return;
        }
    }
}

// A set followed by a read gives the text back, and a second identical set
// plans nothing, whatever the file held.
TEST(IniEdit, WhatIsSetIsRead)
{
    const std::vector<std::string> files = {"", "[s]\nk=1\n", "[s]\nk=1", "[S]\r\n;c\r\n\r\n[t]\r\nk=2",
                                           "k=0\n[s\n", "\xEF\xBB\xBF", "[s]\rk=1\r", "[s]\r\r\nk=a\rb\n"};
    // Paired by position with expected. Two of them read back changed, by the reading rules:
    // blanks at the end are trimmed, and one pair of quotes is taken off.
    const char *texts[] = {"plain", "", "with = and ; and [x]", "trailing  ", "\"quoted\""};
    const char *expected[] = {"plain", "", "with = and ; and [x]", "trailing", "quoted"};
    for (const std::string &file : files) {
        for (size_t t = 0; t < sizeof texts / sizeof texts[0]; ++t) {
            std::string bytes = file;
            IniIndex index;
            compat::ini_parse(bytes, index);
            IniSplice splice;
            // A change must be planned in every combination, so no file here may already hold one
            // of the texts under k in [s]; their values are 1, a or none. Setting "" where k is
            // missing still counts as a change, because the entry has to be written.
            ASSERT_TRUE(compat::ini_plan_set(bytes, index, "s", "k", texts[t], splice)) << file << texts[t];
            compat::ini_apply(bytes, index, splice);
            EXPECT_EQ(read_key(bytes, "s", "k"), expected[t]) << file << " / " << texts[t];
            // Asked in capitals, so the second set must find the entry just written, whatever its
            // spelling, instead of adding another.
            EXPECT_FALSE(compat::ini_plan_set(bytes, index, "S", "K", texts[t], splice)) << file << texts[t];
        }
    }
}

// ---- Encoded files ----

TEST(FileEncoding, DecodesByTheByteOrderMark)
{
    // raw is the file as stored and ansi the one-byte text made from it. Whichever mark raw starts
    // with, ansi starts with EF BB BF, so the same INI parsing serves the three marked encodings.
    struct Case {
        const char *name;
        std::string raw;
        compat::FileEncoding encoding;
        std::string ansi;
    };
    std::u16string lone(1, static_cast<char16_t>(0xDC00));
    // Characters map as in Windows-1252, so U+20AC becomes 80, and others become '?'. One beyond
    // U+FFFF gives two, one for each UTF-16 unit. In the last row the cut-off E2 82 gives one '?'
    // before x; after it C0 80 gives two, ED A0 80 three, F0 9F 98 80 two, and FF and E2 one each,
    // nine in all.
    const Case cases[] = {
        {"bytes", "[s]\r\nk=\xE9\xFF\r\n", compat::FileEncoding::bytes, "[s]\r\nk=\xE9\xFF\r\n"},
        {"empty", "", compat::FileEncoding::bytes, ""},
        {"UTF-16 LE", utf16_file(u"k=\u00E9\u20AC\u0081\u4E2D\U0001F600", false), compat::FileEncoding::utf16le,
         "\xEF\xBB\xBFk=\xE9\x80\x81???"},
        {"UTF-16 BE", utf16_file(u"k=\u0178" + lone, true), compat::FileEncoding::utf16be, "\xEF\xBB\xBFk=\x9F?"},
        {"UTF-16, an odd last byte", utf16_file(u"k", false) + "x", compat::FileEncoding::utf16le, "\xEF\xBB\xBFk"},
        {"UTF-16 mark alone", "\xFF\xFE", compat::FileEncoding::utf16le, "\xEF\xBB\xBF"},
        {"UTF-8", "\xEF\xBB\xBFk=\xC3\xA9\xE2\x82\xAC\xC2\x81\xC4\x80", compat::FileEncoding::utf8,
         "\xEF\xBB\xBFk=\xE9\x80\x81?"},
        {"UTF-8 bytes that are no character", "\xEF\xBB\xBF\xE2\x82x\xC0\x80\xED\xA0\x80\xF0\x9F\x98\x80\xFF\xE2",
         compat::FileEncoding::utf8, "\xEF\xBB\xBF?x?????????"},
    };
    for (const Case &c : cases) {
        std::string ansi;
        compat::EncodedFile file;
        ASSERT_TRUE(compat::decode_file(c.raw, ansi, file)) << c.name;
        EXPECT_EQ(file.encoding, c.encoding) << c.name;
        EXPECT_EQ(ansi, c.ansi) << c.name;
    }
}

// Splices of the ANSI text carried over to the file's bytes leave every
// other byte, and the file kept in step is the one a new decoding gives.
TEST(FileEncoding, SplicesKeepEveryOtherByte)
{
    struct Case {
        const char *name;
        std::string raw;
        size_t offset, length;  // in the ANSI text
        std::string ansi;
        std::string after;
    };
    const std::string mark8 = "\xEF\xBB\xBF";
    // Offsets count bytes of the ANSI text, its mark included. In the first row the mark takes 0
    // to 2, "a=?" and CR LF 3 to 7, and "k=" 8 and 9, so the text is at 10. In raw it is at 12 and
    // two bytes long, because E4 B8 AD is one '?' in ANSI. Encoding the whole ANSI text again
    // would write that '?' over the character; the splice leaves it, and the stray FF, alone.
    const Case cases[] = {
        {"UTF-8: a text replaced", mark8 + "a=\xE4\xB8\xAD\r\nk=\xC3\xA9\r\nz=\xFF\r\n", 10, 1, "\x80\xE9",
         mark8 + "a=\xE4\xB8\xAD\r\nk=\xE2\x82\xAC\xC3\xA9\r\nz=\xFF\r\n"},
        {"UTF-8: a line added at the end", mark8 + "a=\xF0\x9F\x98\x80\r\n", 9, 0, "b=\xFC\r\n",
         mark8 + "a=\xF0\x9F\x98\x80\r\nb=\xC3\xBC\r\n"},
        {"UTF-8: a line deleted", mark8 + "a=\xE4\xB8\xAD\r\nk=\xC3\xA9\r\nz=\xFF\r\n", 3, 5, "",
         mark8 + "k=\xC3\xA9\r\nz=\xFF\r\n"},
        {"UTF-16: a text replaced", utf16_file(u"a=\u4E2D\r\nk=v\r\n", false), 10, 1, "\x80",
         utf16_file(u"a=\u4E2D\r\nk=\u20AC\r\n", false)},
        {"UTF-16: a line added after the mark", "\xFE\xFF", 3, 0, "k=v\r\n", utf16_file(u"k=v\r\n", true)},
    };
    for (const Case &c : cases) {
        std::string ansi;
        compat::EncodedFile file;
        ASSERT_TRUE(compat::decode_file(c.raw, ansi, file)) << c.name;
        compat::RawSplice raw;
        // The raw position is worked out from the file as it stands, so this must come before
        // apply_raw_splice. ansi is separate from file and gets the same replacement by hand.
        ASSERT_TRUE(compat::raw_splice(file, c.offset, c.length, c.ansi, raw)) << c.name;
        compat::apply_raw_splice(file, c.offset, c.length, c.ansi, raw);
        ansi.replace(c.offset, c.length, c.ansi);
        EXPECT_EQ(file.raw, c.after) << c.name;
        std::string fresh_ansi;
        compat::EncodedFile fresh;
        // Decoding the edited bytes anew shows whether the kept state still fits. Comparing starts
        // matters for a further splice: correct raw bytes alone would not reveal that it was out
        // of step.
        ASSERT_TRUE(compat::decode_file(file.raw, fresh_ansi, fresh)) << c.name;
        EXPECT_EQ(ansi, fresh_ansi) << c.name;
        EXPECT_EQ(file.starts, fresh.starts) << c.name;
    }
}

}  // namespace
