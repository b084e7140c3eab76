// The profile-file pass against the scripted fake: calls, arguments and messages.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "fake_win32.h"
#include "inireg.h"

namespace {

std::string key_name(long index)
{
    return "Key" + std::to_string(index);
}

// Run the pass under script; return what it printed.
std::string run_pass(const fake::Script &script, bool *goes_on = nullptr)
{
    // Resetting first keeps the calls and entries of an earlier test out of the counts.
    fake::reset(script);
    StdoutCapture capture;
    bool result = run_profile_pass();
    if (goes_on)
        *goes_on = result;
    return capture.finish();
}

TEST(ProfilePass, WritesEveryKeyThenReadsEveryKeyWithTheFixedArguments)
{
    // Starting from false makes the later check show that the pass itself returned true.
    bool goes_on = false;
    EXPECT_EQ(run_pass(fake::Script(), &goes_on), "");
    EXPECT_TRUE(goes_on);

    const auto &calls = fake::calls();
    ASSERT_EQ(calls.size(), 2u * ITEM_COUNT);
    for (long i = 0; i < ITEM_COUNT; ++i) {
        const fake::Call &write = calls[static_cast<size_t>(i)];
        EXPECT_EQ(write.function, "WritePrivateProfileStringA");
        EXPECT_EQ(write.args, (std::vector<std::string>{"test", key_name(i), "Value number " + std::to_string(i),
                                                        "c:\\windows\\test.ini"}));
        // All writes come before the first read, so the read of item i sits ITEM_COUNT places
        // after its write: with 1,250 items, Key0 is written by call 0 and read by call 1250.
        const fake::Call &read = calls[static_cast<size_t>(ITEM_COUNT + i)];
        EXPECT_EQ(read.function, "GetPrivateProfileStringA");
        EXPECT_EQ(read.args, (std::vector<std::string>{"test", key_name(i), "", "buffer", "256",
                                                       "c:\\windows\\test.ini"}));
        // Every read fetches into the one text buffer.
        EXPECT_EQ(read.buffer, calls[ITEM_COUNT].buffer);
    }
    // As many entries as items means that no two writes shared a section and key.
    EXPECT_EQ(fake::profile_entries().size(), static_cast<size_t>(ITEM_COUNT));
    EXPECT_EQ(fake::profile_entries().at("test/Key1249"), "Value number 1249");
}

TEST(ProfilePass, AFailedWriteIsReportedAndItsReadFailsToo)
{
    fake::Script script;
    // Only the write is scripted to fail. The fake then holds no entry for Key12, so its read gets
    // the empty default, which the pass reports as an error.
    script.write_fails = [](const std::string &key) { return key == "Key12"; };
    bool goes_on = false;
    EXPECT_EQ(run_pass(script, &goes_on), "Error writing key Key12.\nError reading key Key12.\n");
    EXPECT_TRUE(goes_on);
    // The pass goes on: every item is still tried in both loops.
    EXPECT_EQ(fake::calls().size(), 2u * ITEM_COUNT);
}

TEST(ProfilePass, AReadThatGivesNothingIsAFailure)
{
    fake::Script script;
    // These are the first and last items, so a read loop that skipped either end would lose a
    // message.
    script.read_fails = [](const std::string &key) { return key == "Key0" || key == "Key1249"; };
    EXPECT_EQ(run_pass(script), "Error reading key Key0.\nError reading key Key1249.\n");
}

TEST(ProfilePass, EverythingFailingGivesEveryMessageInOrder)
{
    fake::Script script;
    // No read is scripted to fail: with nothing stored, each one gives the empty default.
    script.write_fails = fake::every;
    std::string expected;
    for (long i = 0; i < ITEM_COUNT; ++i)
        expected += "Error writing key " + key_name(i) + ".\n";
    for (long i = 0; i < ITEM_COUNT; ++i)
        expected += "Error reading key " + key_name(i) + ".\n";
    bool goes_on = false;
    EXPECT_EQ(run_pass(script, &goes_on), expected);
    EXPECT_TRUE(goes_on);
}

}  // namespace
