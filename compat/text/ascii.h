// ASCII case folding: how the stand-in compares file, section and key names
// without case.
//
// Windows matches them without regard to case; the stand-in folds the ASCII
// letters only, as the platform's profile calls do, so that every byte
// outside A-Z keeps its meaning whatever the code page. Registry names fold
// every letter of the code page (text/code_page_case.h).
#ifndef INIREG_COMPAT_TEXT_ASCII_H
#define INIREG_COMPAT_TEXT_ASCII_H

#include <string>
#include <string_view>

namespace compat {

// c with an ASCII capital made small; every other byte as it is.
inline char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// text with each byte made small by lower(char): the form names are looked up in.
template <typename Lower>
std::string folded_text(std::string_view text, Lower lower)
{
    std::string out(text);
    for (char &c : out)
        c = lower(c);
    return out;
}

// True when a and b are the same name once each byte is made small by lower(char).
template <typename Lower>
bool equal_folded(std::string_view a, std::string_view b, Lower lower)
{
    if (a.size() != b.size())
        return false;
    // Names are mostly looked up as they were written: the same bytes are
    // the same name, found by one comparison instead of a fold of each byte.
    if (a == b)
        return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// text with its ASCII capitals made small.
inline std::string ascii_lower(std::string_view text)
{
    return folded_text(text, [](char c) { return ascii_lower(c); });
}

// True when a and b are the same name ignoring ASCII case.
inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    return equal_folded(a, b, [](char c) { return ascii_lower(c); });
}

}  // namespace compat

#endif
