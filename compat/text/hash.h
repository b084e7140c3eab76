// A small, fast hash of bytes (64-bit FNV-1a), for names too long to use
// whole and for telling two versions of a file apart. Not for security.
#ifndef INIREG_COMPAT_TEXT_HASH_H
#define INIREG_COMPAT_TEXT_HASH_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "text/ascii.h"

namespace compat {

namespace detail {

// The 64-bit FNV-1a hash of bytes, each byte as fold gives it: offset
// basis 14695981039346656037, prime 1099511628211.
template <typename Fold>
uint64_t fnv1a_64_of(std::string_view bytes, Fold fold)
{
    uint64_t hash = 14695981039346656037ull;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(fold(c));
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace detail

// The 64-bit FNV-1a hash of bytes.
inline uint64_t fnv1a_64(std::string_view bytes)
{
    return detail::fnv1a_64_of(bytes, [](char c) { return c; });
}

// fnv1a_64 of bytes with their ASCII capitals made small (ascii_lower),
// without making the copy: the hash that names are looked up by.
inline uint64_t fnv1a_64_lower(std::string_view bytes)
{
    return detail::fnv1a_64_of(bytes, [](char c) { return ascii_lower(c); });
}

// fnv1a_64 of bytes in 16 lower-case hexadecimal digits.
inline std::string fnv1a_64_hex(std::string_view bytes)
{
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64(bytes)));
    return hex;
}

}  // namespace compat

#endif
