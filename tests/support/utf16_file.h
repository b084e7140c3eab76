// The bytes of a UTF-16 file, for tests that write one. Plain C++, so that
// the conformance suite uses it on Windows too, where the rest of the
// test support (POSIX) is not built.
#ifndef INIREG_TESTS_SUPPORT_UTF16_FILE_H
#define INIREG_TESTS_SUPPORT_UTF16_FILE_H

#include <string>

// text (UTF-16 code units) as the bytes of a UTF-16 file: its byte-order
// mark, then each unit, little- or big-endian.
inline std::string utf16_file(const std::u16string &text, bool big_endian = false)
{
    std::string bytes;
    for (char16_t unit : u"\uFEFF" + text) {
        char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        bytes += big_endian ? high : low;
        bytes += big_endian ? low : high;
    }
    return bytes;
}

// The same for bytes, each byte a unit (ASCII text).
inline std::string utf16_file(const std::string &bytes, bool big_endian = false)
{
    std::u16string text;
    for (unsigned char c : bytes)
        text += static_cast<char16_t>(c);
    return utf16_file(text, big_endian);
}

#endif
