// Windows-1252 case folding: how registry names match without case.
//
// The platform's registry matches names without regard to case for every
// letter, folding their Unicode forms; for the ANSI calls, whose names are
// Windows-1252, that is A-Z and the letters of the code page's upper half
// with a capital and a small form (À-Þ but ×, and Š Œ Ž Ÿ). Profile names
// keep ASCII folding (text/ascii.h): the platform's profile calls fold no
// other letter.
#ifndef INIREG_COMPAT_TEXT_CODE_PAGE_CASE_H
#define INIREG_COMPAT_TEXT_CODE_PAGE_CASE_H

#include <array>
#include <string>
#include <string_view>

#include "text/ascii.h"

namespace compat {

namespace detail {

// Each byte's small form in Windows-1252.
constexpr std::array<unsigned char, 256> code_page_small_forms()
{
    std::array<unsigned char, 256> small{};
    for (int c = 0; c < 256; ++c)
        small[c] = static_cast<unsigned char>(c);
    for (int c = 'A'; c <= 'Z'; ++c)
        small[c] = static_cast<unsigned char>(c + 0x20);
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7)  // the multiplication sign
            small[c] = static_cast<unsigned char>(c + 0x20);
    small[0x8A] = 0x9A;  // Š š
    small[0x8C] = 0x9C;  // Œ œ
    small[0x8E] = 0x9E;  // Ž ž
    small[0x9F] = 0xFF;  // Ÿ ÿ
    return small;
}

constexpr std::array<unsigned char, 256> CODE_PAGE_SMALL = code_page_small_forms();

}  // namespace detail

// c with a capital letter of Windows-1252 made small; every other byte as it is.
inline char code_page_lower(char c)
{
    return static_cast<char>(detail::CODE_PAGE_SMALL[static_cast<unsigned char>(c)]);
}

// text with the capital letters of Windows-1252 made small.
inline std::string code_page_lower(std::string_view text)
{
    return folded_text(text, [](char c) { return code_page_lower(c); });
}

// True when a and b are the same name ignoring case of Windows-1252 letters.
inline bool code_page_equal_ignoring_case(std::string_view a, std::string_view b)
{
    return equal_folded(a, b, [](char c) { return code_page_lower(c); });
}

}  // namespace compat

#endif
