// The encodings of profile files, and their text as ANSI bytes.
#include "text/file_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace compat {

namespace {

const char UTF8_MARK[] = "\xEF\xBB\xBF";
const size_t UTF8_MARK_SIZE = 3;
const size_t UTF16_MARK_SIZE = 2;

// Windows-1252 both ways, as iconv gives it.
struct CodePage {
    bool ok = false;
    uint16_t to_unicode[256] = {};
    int16_t from_latin[256] = {};                          // U+0000..U+00FF -> byte, or -1
    std::vector<std::pair<uint16_t, unsigned char>> from_other;  // the other characters, by code
};

// The code page, asked of iconv once: each byte converted alone. A byte
// that iconv finds no character for is one of the five the code page
// leaves undefined; it stands for U+0080 + its low bits, as on the platform.
CodePage read_code_page()
{
    CodePage page;
    iconv_t to_utf32 = iconv_open("UTF-32LE", "WINDOWS-1252");
    if (to_utf32 == reinterpret_cast<iconv_t>(-1))
        return page;
    bool ok = true;
    for (int byte = 0; byte < 256 && ok; ++byte) {
        char in[1] = {static_cast<char>(byte)};
        unsigned char out[4] = {0, 0, 0, 0};
        char *in_at = in, *out_at = reinterpret_cast<char *>(out);
        size_t in_left = 1, out_left = sizeof out;
        iconv(to_utf32, nullptr, nullptr, nullptr, nullptr);
        size_t done = iconv(to_utf32, &in_at, &in_left, &out_at, &out_left);
        uint32_t code = static_cast<uint32_t>(byte);
        if (done != static_cast<size_t>(-1) && in_left == 0 && out_left == 0)
            code = out[0] | out[1] << 8 | static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
        else if (errno != EILSEQ || byte < 0x80)
            ok = false;
        ok = ok && code < 0x10000;
        page.to_unicode[byte] = static_cast<uint16_t>(code);
    }
    iconv_close(to_utf32);
    if (!ok)
        return page;
    std::fill(std::begin(page.from_latin), std::end(page.from_latin), static_cast<int16_t>(-1));
    for (int byte = 255; byte >= 0; --byte) {
        uint16_t code = page.to_unicode[byte];
        if (code < 256)
            page.from_latin[code] = static_cast<int16_t>(byte);
        else
            page.from_other.emplace_back(code, static_cast<unsigned char>(byte));
    }
    std::sort(page.from_other.begin(), page.from_other.end());
    page.ok = true;
    return page;
}

const CodePage &code_page()
{
    static const CodePage page = read_code_page();
    return page;
}

// The ANSI byte for the UTF-16 code unit code: '?' when the code page has none.
char to_ansi(const CodePage &page, uint32_t code)
{
    if (code < 256)
        return page.from_latin[code] >= 0 ? static_cast<char>(page.from_latin[code]) : '?';
    auto found = std::lower_bound(page.from_other.begin(), page.from_other.end(),
                                  std::make_pair(static_cast<uint16_t>(code < 0x10000 ? code : 0xFFFF),
                                                 static_cast<unsigned char>(0)));
    return found != page.from_other.end() && found->first == code ? static_cast<char>(found->second) : '?';
}

// The UTF-8 form of a code below U+10000.
void put_utf8(uint32_t code, std::string &out)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the UTF-8 character at the start of bytes, with its code
// in *code; or, when none starts there, the length of the longest start of
// one that is there (at least 1) and *code -1.
size_t utf8_character(std::string_view bytes, int32_t *code)
{
    unsigned char lead = static_cast<unsigned char>(bytes[0]);
    *code = -1;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    uint32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= bytes.size())
            return i;
        unsigned char next = static_cast<unsigned char>(bytes[i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return i;
        value = value << 6 | (next & 0x3F);
    }
    *code = static_cast<int32_t>(value);
    return length;
}

// The UTF-8 bytes of the ANSI bytes ansi, with the length of each in lengths (when not NULL).
void ansi_to_utf8(const CodePage &page, std::string_view ansi, std::string &out, std::vector<size_t> *lengths)
{
    for (char c : ansi) {
        size_t before = out.size();
        put_utf8(page.to_unicode[static_cast<unsigned char>(c)], out);
        if (lengths)
            lengths->push_back(out.size() - before);
    }
}

void ansi_to_utf16(const CodePage &page, std::string_view ansi, bool big_endian, std::string &out)
{
    out.reserve(out.size() + 2 * ansi.size());
    for (char c : ansi) {
        uint16_t unit = page.to_unicode[static_cast<unsigned char>(c)];
        char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    }
}

}  // namespace

FileEncoding file_encoding(std::string_view bytes)
{
    if (bytes.compare(0, UTF16_MARK_SIZE, "\xFF\xFE") == 0)
        return FileEncoding::utf16le;
    if (bytes.compare(0, UTF16_MARK_SIZE, "\xFE\xFF") == 0)
        return FileEncoding::utf16be;
    if (bytes.compare(0, UTF8_MARK_SIZE, UTF8_MARK) == 0)
        return FileEncoding::utf8;
    return FileEncoding::bytes;
}

bool decode_file(std::string raw, std::string &ansi, EncodedFile &file)
{
    FileEncoding encoding = file_encoding(raw);
    if (encoding == FileEncoding::bytes) {
        ansi = std::move(raw);
        file = EncodedFile();
        return true;
    }
    const CodePage &page = code_page();
    if (!page.ok)
        return false;
    std::string text = UTF8_MARK;
    std::vector<size_t> starts;
    if (encoding == FileEncoding::utf8) {
        starts = {0, 1, 2};
        std::string_view bytes = raw;
        for (size_t at = UTF8_MARK_SIZE; at < bytes.size();) {
            int32_t code;
            size_t length = utf8_character(bytes.substr(at), &code);
            starts.push_back(at);
            if (code >= 0x10000) {
                // Two code units in UTF-16, so two characters here.
                text += "??";
                starts.push_back(at + 2);
            } else {
                text += code < 0 ? '?' : to_ansi(page, static_cast<uint32_t>(code));
            }
            at += length;
        }
        starts.push_back(raw.size());
    } else {
        bool big = encoding == FileEncoding::utf16be;
        text.reserve(UTF8_MARK_SIZE + raw.size() / 2);
        for (size_t at = UTF16_MARK_SIZE; at + 1 < raw.size(); at += 2) {
            unsigned char first = static_cast<unsigned char>(raw[at]), second = static_cast<unsigned char>(raw[at + 1]);
            uint32_t unit = big ? (first << 8 | second) : (second << 8 | first);
            text += unit >= 0xD800 && unit <= 0xDFFF ? '?' : to_ansi(page, unit);
        }
    }
    ansi = std::move(text);
    file.encoding = encoding;
    file.raw = std::move(raw);
    file.starts = std::move(starts);
    return true;
}

bool encode_ansi(FileEncoding encoding, std::string_view ansi, std::string &out)
{
    out.clear();
    if (encoding == FileEncoding::bytes) {
        out = ansi;
        return true;
    }
    const CodePage &page = code_page();
    if (!page.ok)
        return false;
    if (encoding == FileEncoding::utf8)
        ansi_to_utf8(page, ansi, out, nullptr);
    else
        ansi_to_utf16(page, ansi, encoding == FileEncoding::utf16be, out);
    return true;
}

size_t raw_offset(const EncodedFile &file, size_t offset)
{
    switch (file.encoding) {
    case FileEncoding::bytes:
        break;
    case FileEncoding::utf8:
        return file.starts[offset];
    case FileEncoding::utf16le:
    case FileEncoding::utf16be:
        // The three bytes of the mark stand for its two.
        return offset <= UTF8_MARK_SIZE ? offset * UTF16_MARK_SIZE / UTF8_MARK_SIZE
                                        : UTF16_MARK_SIZE + 2 * (offset - UTF8_MARK_SIZE);
    }
    return offset;
}

bool raw_splice(const EncodedFile &file, size_t offset, size_t length, std::string_view ansi, RawSplice &out)
{
    out.offset = raw_offset(file, offset);
    out.length = raw_offset(file, offset + length) - out.offset;
    return encode_ansi(file.encoding, ansi, out.bytes);
}

void apply_raw_splice(EncodedFile &file, size_t offset, size_t length, std::string_view ansi,
                      const RawSplice &splice)
{
    if (file.encoding == FileEncoding::bytes)
        return;
    file.raw.replace(splice.offset, splice.length, splice.bytes);
    if (file.encoding != FileEncoding::utf8)
        return;
    // The starts of the new characters, then those after them moved.
    std::vector<size_t> lengths;
    std::string ignored;
    ansi_to_utf8(code_page(), ansi, ignored, &lengths);
    std::vector<size_t> added;
    added.reserve(lengths.size());
    size_t at = splice.offset;
    for (size_t each : lengths) {
        added.push_back(at);
        at += each;
    }
    size_t delta = splice.bytes.size() - splice.length;  // modulo 2^N: it may move them back
    for (size_t i = offset + length; i < file.starts.size(); ++i)
        file.starts[i] += delta;
    file.starts.erase(file.starts.begin() + static_cast<long>(offset),
                      file.starts.begin() + static_cast<long>(offset + length));
    file.starts.insert(file.starts.begin() + static_cast<long>(offset), added.begin(), added.end());
}

}  // namespace compat
