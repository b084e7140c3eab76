// What inireg prints and leaves behind, built from the program's own
// header, and a short way to show where two long texts differ.
#ifndef INIREG_TESTS_SUPPORT_EXPECTED_OUTPUT_H
#define INIREG_TESTS_SUPPORT_EXPECTED_OUTPUT_H

#include <string>

#include "inireg.h"

// The item count, as the tests use it.
const long ITEMS = ITEM_COUNT;

// The names and the text of item N: "KeyN", "Named Value N", "Value number N".
std::string key_name(long item);
std::string value_name(long item);
std::string value_text(long item);

// The INI file that writing items 0..count-1 into a new file leaves.
std::string expected_ini(long count);

// The result lines, their figure shown as N.
extern const std::string INI_RESULT_LINE;
extern const std::string REGISTRY_RESULT_LINE;
// Both result lines, as a run in which nothing fails prints them.
extern const std::string RESULT_LINES;
// The registry pass's message for a key it cannot create or open.
extern const std::string KEY_FAILURE;

// out with each result line's elapsed figure replaced by N.
std::string figures_as_n(const std::string &out);

// True when out is exactly inireg's two result lines (any elapsed figures).
bool is_two_result_lines(const std::string &out);

// inireg's lines for the profile-file writes (read false) or reads (read
// true) of items from..to-1 that failed.
std::string profile_failures(bool read, long from, long to);

// "" when got equals want; otherwise where they first differ, briefly: the
// line number and both versions of that line. Keeps failures of comparisons
// of whole files and outputs short.
std::string first_difference(const std::string &got, const std::string &want);

#endif
