// Registration files (.reg) as inireg-reg writes and reads them, and the
// registry keys named as on the platform. Pure functions: inireg_reg.cpp
// does the store and the files.
//
// Export writes REGEDIT4 files: 8-bit text with CRLF line ends, each value's
// bytes as a read through RegQueryValueExA gives them (a text with the NUL
// that a read adds to it). Import reads those, and the files that the
// platform's regedit writes, "Windows Registry Editor Version 5.00" in
// UTF-16 little-endian with a byte-order mark; the UTF-16 text (and the
// UTF-16 data of hex(1), hex(2) and hex(7) values there) becomes the bytes
// of the ANSI code page, Windows-1252, as the platform's "A" calls give it
// to a program: one byte for each code unit, '?' for one that the code page
// has no byte for (so two for a character beyond U+FFFF). Two names of keys,
// or of one key's values, that the platform tells apart (they differ in
// more than case) but that become one so make the file a bad one: the
// store could keep only one of them.
//
// An import line is one of: a blank line; a comment (';' ...); a key,
// "[KEY]", made with every key on the way; a deleted key, "[-KEY]", with
// everything below it; a value of the last key, NAME=DATA, where NAME is @
// (the default value) or a quoted text and DATA is one of
//   "text"          REG_SZ: the text's bytes (no NUL is stored; a read adds
//                   one)
//   dword:1234abcd  REG_DWORD: 1 to 8 hexadecimal digits
//   hex:01,02       REG_BINARY: bytes as two hexadecimal digits each
//   hex(N):01,02    type N (hexadecimal): those bytes, as a read gives them
//                   (text there that does not end in a NUL reads without one)
//   -               the value is deleted
// A quoted text escapes '\' and '"' with '\', and CR and LF as \r and \n.
// A list of bytes goes on to the next line after ",\" (or a "\" before the
// first byte). Spaces and tabs may stand before a line, around '=' and at
// the end of a line; a comment may follow a value's data. Anything else is
// a bad line.
#ifndef INIREG_TOOLS_REGISTRATION_FILE_H
#define INIREG_TOOLS_REGISTRATION_FILE_H

#include <cstddef>
#include <string>
#include <vector>

#include "registry/store.h"

namespace inireg_reg {

// A predefined root: its short name, its long name, and where its keys lie
// in the store: below the key at path below (or "") of the root of id
// (ROOT_CLASSES_ROOT: HKEY_CLASSES_ROOT's view, store.h).
struct Root {
    const char *short_name;
    const char *long_name;
    compat::registry::KeyId id;
    const char *below;
};

// Split key, written as on the platform (a root's short or long name in any
// case, then '\' and the path), into its root and the path below it.
// Returns NULL when key does not start with a root's name.
const Root *split_key(const std::string &key, std::string &path);

// The path below root.id of the key at path below root.
std::string store_path(const Root &root, const std::string &path);

// The first line of the REGEDIT4 files that export writes, and what follows
// each key's values.
extern const char REGEDIT4_HEAD[];  // "REGEDIT4\r\n\r\n"

// Append the line "[name]" that opens a key's section. Returns false, with
// out as it was, when name holds a CR or LF, which no line can carry.
bool append_key_line(std::string &out, const std::string &name);

// Append the line of value, as regedit writes it, with its data as a read
// gives it: a REG_SZ as a quoted text (unless it holds a NUL before its last
// byte, or a CR or LF, or it does not end in a NUL, as_stored: then hex(1)),
// a REG_DWORD of 4 bytes as dword:, a REG_BINARY as hex:, anything else as
// hex(type):, with lines of bytes cut before 80 characters. A name holding
// CR or LF has them as \r and \n.
void append_value(std::string &out, const compat::registry::Value &value);

// What an import would do: its changes in file order, each with the line it
// comes from.
// replaced counts the characters of a UTF-16 file that became '?' in the
// key names, value names and texts imported, and first_replaced_line is the
// line of the first.
struct Import {
    std::vector<compat::registry::Change> changes;
    std::vector<size_t> lines;
    size_t replaced = 0;
    size_t first_replaced_line = 0;
};

// Why an import cannot be made: the line (1 for the first) and what is
// wrong there.
struct ImportProblem {
    size_t line = 0;
    std::string what;
};

// Read the registration file whose whole content is bytes. Returns true and
// fills out; or false, with problem set.
bool read_registration_file(const std::string &bytes, Import &out, ImportProblem &problem);

}  // namespace inireg_reg

#endif
