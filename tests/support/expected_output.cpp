/*
 * Builds the expected texts from the format strings in inireg.h, so the expectations follow any
 * change of wording there. The item names and texts feed expected_ini and profile_failures, while
 * figures_as_n brings real output to the same N form as the result line constants, which lets
 * is_two_result_lines compare them exactly. first_difference depends on none of this and works on
 * any two texts.
 */
#include "expected_output.h"

#include <cstdio>
#include <regex>

namespace {

// The text of a buffer the program formed into.
using Buffer = char[TEXT_BUFFER_SIZE];

// A result line format with its figure shown as N.
std::string with_n(const char *format)
{
    std::string line = format;
    // The format has to contain "%ld": without it find gives npos and replace throws, here while
    // the constants below are being initialized.
    return line.replace(line.find("%ld"), 3, "N");
}

}  // namespace

const std::string INI_RESULT_LINE = with_n(PROFILE_RESULT_FORMAT);
const std::string REGISTRY_RESULT_LINE = with_n(REGISTRY_RESULT_FORMAT);
// Has to stay below the two lines it joins, because constants in one file are initialized in the
// order of their definitions.
const std::string RESULT_LINES = INI_RESULT_LINE + REGISTRY_RESULT_LINE;
const std::string KEY_FAILURE = REGISTRY_KEY_FAILURE_TEXT;

std::string key_name(long item)
{
    Buffer text;
    snprintf(text, sizeof text, KEY_NAME_FORMAT, item);
    return text;
}

std::string value_name(long item)
{
    Buffer text;
    snprintf(text, sizeof text, VALUE_NAME_FORMAT, item);
    return text;
}

std::string value_text(long item)
{
    Buffer text;
    snprintf(text, sizeof text, VALUE_TEXT_FORMAT, item);
    return text;
}

std::string expected_ini(long count)
{
    // With count 0 the result is empty, without even the section header.
    std::string bytes = count > 0 ? std::string("[") + PROFILE_SECTION + "]\r\n" : "";
    for (long i = 0; i < count; ++i)
        bytes += key_name(i) + "=" + value_text(i) + "\r\n";
    return bytes;
}

std::string figures_as_n(const std::string &out)
{
    // A figure opens a line, or follows a registry message, which has no line end.
    static const std::regex figure("(^|\n|[.!])-?[0-9]+ seconds required");
    // The match takes in the character before the figure, so $1 puts it back: "!12 seconds
    // required" becomes "!N seconds required".
    return std::regex_replace(out, figure, "$1N seconds required");
}

bool is_two_result_lines(const std::string &out)
{
    return figures_as_n(out) == RESULT_LINES;
}

std::string profile_failures(bool read, long from, long to)
{
    std::string lines;
    for (long i = from; i < to; ++i) {
        Buffer line;
        if (read)
            snprintf(line, sizeof line, PROFILE_READ_FAILURE_FORMAT, key_name(i).c_str());
        else
            snprintf(line, sizeof line, PROFILE_WRITE_FAILURE_FORMAT, key_name(i).c_str());
        lines += line;
    }
    return lines;
}

std::string first_difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    size_t line_start = got.rfind('\n', at == 0 ? 0 : at - 1);
    line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
    long line = 1;
    for (size_t i = 0; i < line_start; ++i)
        line += got[i] == '\n';
    auto line_of = [line_start](const std::string &text) {
        // One text can stop exactly where the other goes on with a new line, which leaves it
        // nothing to show.
        if (line_start >= text.size())
            return std::string("(end)");
        size_t end = text.find('\n', line_start);
        std::string part = text.substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
        return "\"" + part.substr(0, 120) + (part.size() > 120 ? "...\"" : "\"");
    };
    return "at byte " + std::to_string(at) + ", line " + std::to_string(line) + ": got " + line_of(got) +
           ", want " + line_of(want) + " (" + std::to_string(got.size()) + " bytes, want " +
           std::to_string(want.size()) + ")";
}
