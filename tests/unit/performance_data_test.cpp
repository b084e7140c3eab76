// The performance data's block and computer name, built from given clocks
// and names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "registry/performance_data.h"

namespace {

using compat::registry::computer_name;
using compat::registry::performance_data_block;

// The little-endian number of size bytes at at in bytes.
uint64_t number_at(const std::string &bytes, size_t at, size_t size)
{
    uint64_t number = 0;
    for (size_t i = size; i > 0; --i)
        number = number << 8 | static_cast<unsigned char>(bytes[at + i - 1]);
    return number;
}

TEST(PerformanceData, TheBlockHoldsTheTimesOfItsClocks)
{
    const struct {
        time_t seconds;
        long nanoseconds;
        uint16_t year, month, weekday, day, hour, minute, second, millisecond;
    } rows[] = {
        {1798911975, 761000000, 2027, 1, 6, 2, 17, 46, 15, 761},
        {1709251199, 999999999, 2024, 2, 4, 29, 23, 59, 59, 999},  // a leap day, its last moment
        {951912000, 0, 2000, 3, 3, 1, 12, 0, 0, 0},                 // the day after a leap day of a 400th year
        {0, 0, 1970, 1, 4, 1, 0, 0, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.seconds);
        struct timespec wall = {row.seconds, row.nanoseconds};
        struct timespec steady = {12, 345678900};
        std::string block = performance_data_block(wall, steady, "VM");
        ASSERT_EQ(block.size(), 96u);
        const uint16_t expected[8] = {row.year,   row.month,  row.weekday, row.day,
                                      row.hour,   row.minute, row.second,  row.millisecond};
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(number_at(block, 36 + 2 * i, 2), expected[i]) << "field " << i << " of the system time";
        EXPECT_EQ(number_at(block, 56, 8), 123456789u) << "the steady clock in 100 ns steps";
        EXPECT_EQ(number_at(block, 64, 8), 10000000u);
        uint64_t filetime = (static_cast<uint64_t>(row.seconds) + 11644473600u) * 10000000u +
                            static_cast<uint64_t>(row.nanoseconds) / 100;
        EXPECT_EQ(number_at(block, 72, 8), filetime);
    }
}

TEST(PerformanceData, TheBlockEndsWithTheComputersNamePaddedToEightBytes)
{
    const struct timespec zero = {0, 0};
    const struct {
        std::string name;
        size_t total;
    } rows[] = {{"VM", 96}, {"", 88}, {"BUILDHOST", 112}, {"ABC", 96}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string block = performance_data_block(zero, zero, row.name);
        ASSERT_EQ(block.size(), row.total);
        EXPECT_EQ(block.substr(0, 20), std::string("P\0E\0R\0F\0\1\0\0\0\1\0\0\0\1\0\0\0", 20));
        EXPECT_EQ(number_at(block, 20, 4), row.total);
        EXPECT_EQ(number_at(block, 24, 4), row.total);
        EXPECT_EQ(number_at(block, 28, 4), 0u) << "no object types";
        size_t name_size = row.name.empty() ? 0 : 2 * (row.name.size() + 1);
        EXPECT_EQ(number_at(block, 80, 4), name_size);
        EXPECT_EQ(number_at(block, 84, 4), 88u);
        std::string wide;
        for (char c : row.name)
            wide += std::string(1, c) + '\0';
        EXPECT_EQ(block.substr(88), wide + std::string(row.total - 88 - wide.size(), '\0'));
    }
}

TEST(PerformanceData, AComputersNameIsItsHostsFirstLabelInCapitals)
{
    const struct {
        const char *host;
        const char *name;
    } rows[] = {{"vm", "VM"},
                {"build-host.example.org", "BUILD-HOST"},
                {"averyveryverylonghostname", "AVERYVERYVERYLO"},
                {"Mixed9", "MIXED9"},
                {"", ""}};
    for (const auto &row : rows)
        EXPECT_EQ(computer_name(row.host), row.name) << row.host;
}

TEST(PerformanceData, ValuesAreTheTablesOrTheBlockByTheirNames)
{
    const struct {
        const char *name;
        DWORD type;
        size_t size;  // 0: the data block's, which varies
        bool tells_size;
    } rows[] = {{"Counter", REG_MULTI_SZ, 24, true}, {"COUNTER 009", REG_MULTI_SZ, 24, true},
                {"help", REG_MULTI_SZ, 17, true},    {"Help 009", REG_MULTI_SZ, 17, true},
                {"Global", REG_BINARY, 0, false},    {"Count", REG_BINARY, 0, false},
                {"", REG_BINARY, 0, false},          {nullptr, REG_BINARY, 0, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name ? row.name : "(null)");
        compat::registry::PerformanceValue value = compat::registry::performance_value(row.name);
        EXPECT_EQ(value.type, row.type);
        EXPECT_EQ(value.tells_size, row.tells_size);
        if (row.size) {
            EXPECT_EQ(value.data.size(), row.size);
        } else {
            ASSERT_GE(value.data.size(), 88u);
            EXPECT_EQ(value.data.substr(0, 8), std::string("P\0E\0R\0F\0", 8));
        }
    }
}

}  // namespace
