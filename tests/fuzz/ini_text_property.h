// The properties that the INI text functions (compat/src/ini_text.h) must
// keep on any bytes, shared by the fuzz target and by the test that replays
// its corpus and every input that once failed.
#ifndef INIREG_TESTS_FUZZ_INI_TEXT_PROPERTY_H
#define INIREG_TESTS_FUZZ_INI_TEXT_PROPERTY_H

#include <cstddef>
#include <cstdint>
#include <string>

// Try input on the INI text functions and return what went wrong, or "" when
// everything held. The input's first four bytes choose two edits (what to
// change, which section, key and text); the rest is a file's bytes.
//
// Checked: the index that ini_parse builds agrees with a separate reading of
// the line grammar (every section and entry read back alike); each planned
// edit is a splice within the file that touches only the entry or the place
// it adds to; applying it changes nothing outside the splice; ini_apply's
// updated index equals a new parse of the result; and the result reads the
// written key as the written text, every other entry as before.
std::string ini_text_violation(const uint8_t *data, size_t size);

#endif
