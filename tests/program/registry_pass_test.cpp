// The registry pass against the scripted fake: calls, arguments, messages and early ends.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "fake_win32.h"
#include "inireg.h"

namespace {

std::string value_name(long index)
{
    return "Named Value " + std::to_string(index);
}

std::string value_text(long index)
{
    return "Value number " + std::to_string(index);
}

// Run the pass under script; return what it printed and whether the run goes on.
std::string run_pass(const fake::Script &script, bool &goes_on)
{
    fake::reset(script);
    StdoutCapture capture;
    goes_on = run_registry_pass();
    return capture.finish();
}

TEST(RegistryPass, CreatesWritesReadsAndClosesWithTheFixedArguments)
{
    bool goes_on = false;
    EXPECT_EQ(run_pass(fake::Script(), goes_on), "");
    EXPECT_TRUE(goes_on);

    const auto &calls = fake::calls();
    ASSERT_EQ(calls.size(), 2u * ITEM_COUNT + 2);
    EXPECT_EQ(calls.front().function, "RegCreateKeyA");
    EXPECT_EQ(calls.front().args, (std::vector<std::string>{"HKLM", "Software\\Quendaris\\Klavorn", "buffer"}));
    for (long i = 0; i < ITEM_COUNT; ++i) {
        const fake::Call &set = calls[static_cast<size_t>(1 + i)];
        EXPECT_EQ(set.function, "RegSetValueExA");
        // The data is the text without its NUL, and the size says so: 14 up to 17.
        std::string text = value_text(i);
        EXPECT_EQ(set.args, (std::vector<std::string>{"key", value_name(i), "0", std::to_string(REG_SZ), text,
                                                      std::to_string(text.size())}));
        const fake::Call &query = calls[static_cast<size_t>(1 + ITEM_COUNT + i)];
        EXPECT_EQ(query.function, "RegQueryValueExA");
        // The size is 256 before every query, though the previous one gave back less.
        EXPECT_EQ(query.args, (std::vector<std::string>{"key", value_name(i), "null", "null", "buffer", "256"}));
        EXPECT_EQ(query.buffer, calls[1 + ITEM_COUNT].buffer);
    }
    EXPECT_EQ(calls[1].args[5], "14");
    EXPECT_EQ(calls[ITEM_COUNT].args[5], "17");
    EXPECT_EQ(calls.back().function, "RegCloseKey");
    EXPECT_EQ(calls.back().args, std::vector<std::string>{"key"});
}

TEST(RegistryPass, AKeyThatCannotBeOpenedEndsTheRunAtOnce)
{
    fake::Script script;
    script.create_fails = true;
    bool goes_on = true;
    EXPECT_EQ(run_pass(script, goes_on), "Unable to create or open registry key!");
    EXPECT_FALSE(goes_on);
    EXPECT_EQ(fake::calls().size(), 1u);
}

TEST(RegistryPass, ARefusedWriteEndsTheRunWithTheValuesBeforeItKept)
{
    for (long refused : {0L, 7L, ITEM_COUNT - 1L}) {
        SCOPED_TRACE(refused);
        fake::Script script;
        script.set_fails = [refused](const std::string &name) { return name == value_name(refused); };
        bool goes_on = true;
        EXPECT_EQ(run_pass(script, goes_on), "Unable to write value " + value_name(refused) + ".");
        EXPECT_FALSE(goes_on);
        // The key, the sets up to the refused one, and nothing after: no read, no close.
        const auto &calls = fake::calls();
        ASSERT_EQ(calls.size(), static_cast<size_t>(refused + 2));
        EXPECT_EQ(calls.back().function, "RegSetValueExA");
        EXPECT_EQ(fake::registry_values().size(), static_cast<size_t>(refused));
    }
}

TEST(RegistryPass, FailedReadsRunTogetherOnOneLineAndThePassGoesOn)
{
    fake::Script script;
    script.query_fails = [](const std::string &name) {
        return name == value_name(0) || name == value_name(3) || name == value_name(1249);
    };
    bool goes_on = false;
    EXPECT_EQ(run_pass(script, goes_on),
              "Unable to read value Named Value 0.Unable to read value Named Value 3."
              "Unable to read value Named Value 1249.");
    EXPECT_TRUE(goes_on);
    EXPECT_EQ(fake::calls().back().function, "RegCloseKey");
}

}  // namespace
