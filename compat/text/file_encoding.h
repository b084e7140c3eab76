// The encodings a profile file may be stored in, and its text as the
// profile calls see it: ANSI bytes of a fixed code page, Windows-1252 (the
// platform's usual one).
//
// A file that starts with a byte-order mark is text in that encoding:
//
//   FF FE     UTF-16 little-endian
//   FE FF     UTF-16 big-endian
//   EF BB BF  UTF-8
//
// Any other file is bytes, read and written as they are. An encoded file
// is decoded to ANSI bytes: each UTF-16 code unit becomes one byte, each
// UTF-8 character one byte (or one per unit it would take in UTF-16), and a
// character that Windows-1252 has no form for, a lone surrogate or a byte
// that is no part of a UTF-8 character, becomes '?'. The ANSI text starts
// with the three bytes EF BB BF that stand for the mark, so that the INI
// text functions see a byte-order mark whatever the encoding. The five
// bytes that Windows-1252 leaves undefined (81, 8D, 8F, 90, 9D) stand for
// the characters U+0081 ... U+009D, as on the platform.
//
// Edits are made on the ANSI text and carried over to the file's bytes as
// splices, so that every byte of the file outside an edit stays as it was,
// a character that the ANSI text shows as '?' included.
//
// The code page comes from iconv (glibc's WINDOWS-1252 converter), read
// once; when iconv cannot give it, encoded files cannot be read.
#ifndef INIREG_COMPAT_TEXT_FILE_ENCODING_H
#define INIREG_COMPAT_TEXT_FILE_ENCODING_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace compat {

enum class FileEncoding { bytes, utf8, utf16le, utf16be };

// A file's bytes with where its ANSI text lies in them.
struct EncodedFile {
    FileEncoding encoding = FileEncoding::bytes;
    std::string raw;            // the file's bytes; empty for bytes (the ANSI text is the file)
    std::vector<size_t> starts;  // UTF-8: where each byte of the ANSI text starts in raw, and its end
};

// The encoding that a file starting with bytes is in.
FileEncoding file_encoding(std::string_view bytes);

// Decode the file's bytes raw: set ansi to its ANSI text and file to what
// else it takes to edit it (for a file of bytes, ansi is raw itself and
// file holds nothing). Returns false, ansi and file unchanged, when the
// file is encoded and the code page cannot be had.
bool decode_file(std::string raw, std::string &ansi, EncodedFile &file);

// The ANSI bytes ansi in encoding (for bytes: ansi itself). Returns false
// when the code page cannot be had.
bool encode_ansi(FileEncoding encoding, std::string_view ansi, std::string &out);

// Where byte offset of the ANSI text of file (offset at the start of a
// character, or its end) lies in the file's bytes.
size_t raw_offset(const EncodedFile &file, size_t offset);

// A splice of the file's bytes: replace length bytes at offset with bytes.
struct RawSplice {
    size_t offset = 0;
    size_t length = 0;
    std::string bytes;
};

// The splice of file's bytes that replaces length bytes of its ANSI text
// at offset with ansi. Returns false when the code page cannot be had.
bool raw_splice(const EncodedFile &file, size_t offset, size_t length, std::string_view ansi, RawSplice &out);

// Bring file in line with splice (made by raw_splice for length bytes of
// the ANSI text at offset, replaced by ansi), once it is made.
void apply_raw_splice(EncodedFile &file, size_t offset, size_t length, std::string_view ansi,
                      const RawSplice &splice);

}  // namespace compat

#endif
