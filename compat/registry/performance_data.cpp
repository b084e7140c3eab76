// The performance data of a system without performance objects.
#include "registry/performance_data.h"

#include <cstdint>
#include <cstring>

#include "os/machine.h"
#include "text/ascii.h"

namespace compat {
namespace registry {

namespace {

// The counter names' and help texts' tables: index and text pairs, of
// which only the first (the last index in use) and the last are there.
const char COUNTER_TABLE[] = "1\0" "1847\0" "1846\0" "End Marker\0";
const char HELP_TABLE[] = "1847\0" "End Marker\0";

// The most characters of a computer name.
const size_t MAX_COMPUTER_NAME = 15;

// Where the data block's fields lie.
const size_t TOTAL_LENGTH_AT = 20;
const size_t HEADER_LENGTH_AT = 24;
const size_t SYSTEM_TIME_AT = 36;
const size_t PERF_TIME_AT = 56;
const size_t PERF_FREQ_AT = 64;
const size_t PERF_TIME_100NS_AT = 72;
const size_t NAME_LENGTH_AT = 80;
const size_t NAME_OFFSET_AT = 84;
const size_t HEAD_SIZE = 88;

// The steps in a second of the counter the block reports, 100 ns each.
const uint64_t PERF_FREQUENCY = 10000000;
// Seconds from 1601-01-01, where a FILETIME starts, to 1970-01-01.
const uint64_t FILETIME_EPOCH = 11644473600u;

// Store number at out[at] as size bytes, little-endian.
void put_number(std::string &out, size_t at, uint64_t number, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        out[at + i] = static_cast<char>(number >> (8 * i) & 0xFF);
}

// True when name starts with word, in any case.
bool starts_with(const char *name, const char *word)
{
    size_t size = strlen(word);
    return strlen(name) >= size && ascii_equal_ignoring_case(std::string_view(name, size), word);
}

// The time t in 100 ns steps (t's seconds are never negative here).
uint64_t steps_of(const struct timespec &t)
{
    return static_cast<uint64_t>(t.tv_sec) * PERF_FREQUENCY + static_cast<uint64_t>(t.tv_nsec) / 100;
}

}  // namespace

std::string computer_name(const std::string &host)
{
    std::string name = host.substr(0, host.find('.')).substr(0, MAX_COMPUTER_NAME);
    for (char &c : name)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

std::string performance_data_block(const struct timespec &wall, const struct timespec &steady,
                                   const std::string &machine)
{
    size_t name_size = machine.empty() ? 0 : 2 * (machine.size() + 1);
    size_t total = (HEAD_SIZE + name_size + 7) / 8 * 8;
    std::string block(total, '\0');
    const char signature[] = "PERF";
    for (size_t i = 0; i < 4; ++i)
        block[2 * i] = signature[i];
    put_number(block, 8, 1, 4);   // little-endian
    put_number(block, 12, 1, 4);  // version
    put_number(block, 16, 1, 4);  // revision
    put_number(block, TOTAL_LENGTH_AT, total, 4);
    put_number(block, HEADER_LENGTH_AT, total, 4);
    // No object types, and so no default object: both 0.

    // The time of wall as the platform's SYSTEMTIME: year, month, day of
    // the week (0 Sunday), day, hour, minute, second, millisecond.
    int64_t seconds = wall.tv_sec < 0 ? 0 : wall.tv_sec;
    int64_t days = seconds / 86400, of_day = seconds % 86400;
    // The civil date of days since 1970-01-01 (March-based years, in eras
    // of 400 years).
    int64_t shifted = days + 719468;
    int64_t era = shifted / 146097;
    int64_t day_of_era = shifted - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t month_index = (5 * day_of_year + 2) / 153;
    int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    const int64_t fields[8] = {year, month, (days + 4) % 7, day, of_day / 3600, of_day / 60 % 60, of_day % 60,
                               wall.tv_nsec / 1000000};
    for (size_t i = 0; i < 8; ++i)
        put_number(block, SYSTEM_TIME_AT + 2 * i, static_cast<uint64_t>(fields[i]), 2);

    put_number(block, PERF_TIME_AT, steps_of(steady), 8);
    put_number(block, PERF_FREQ_AT, PERF_FREQUENCY, 8);
    struct timespec since_1601 = {static_cast<time_t>(seconds + static_cast<int64_t>(FILETIME_EPOCH)), wall.tv_nsec};
    put_number(block, PERF_TIME_100NS_AT, steps_of(since_1601), 8);
    put_number(block, NAME_LENGTH_AT, name_size, 4);
    put_number(block, NAME_OFFSET_AT, HEAD_SIZE, 4);
    for (size_t i = 0; i < machine.size(); ++i)
        block[HEAD_SIZE + 2 * i] = machine[i];
    return block;
}

PerformanceValue performance_value(const char *name)
{
    PerformanceValue value;
    const char *table = nullptr;
    size_t table_size = 0;
    if (name && starts_with(name, "Counter")) {
        table = COUNTER_TABLE;
        table_size = sizeof COUNTER_TABLE;
    } else if (name && starts_with(name, "Help")) {
        table = HELP_TABLE;
        table_size = sizeof HELP_TABLE;
    }
    if (table) {
        // The array's own NUL ends the list.
        value.type = REG_MULTI_SZ;
        value.data.assign(table, table_size);
        value.tells_size = true;
        return value;
    }
    struct timespec wall = {0, 0}, steady = {0, 0};
    if (!os::read_clocks(wall, steady)) {
        wall = {0, 0};
        steady = {0, 0};
    }
    std::string host;
    if (!os::host_name(host))
        host.clear();
    value.type = REG_BINARY;
    value.data = performance_data_block(wall, steady, computer_name(host));
    return value;
}

}  // namespace registry
}  // namespace compat
