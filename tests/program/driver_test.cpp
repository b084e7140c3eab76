// The driver against the scripted fake and a scripted clock: order of work,
// what each timed span holds, result lines, early end, exit status.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "fake_win32.h"
#include "inireg.h"

// The driver's entry, built here under another name so that the test can call it.
int inireg_main(int argc, char **argv);

namespace {

// The scripted clock: the readings it gives, in order, and a hook run at each.
std::vector<long> clock_readings;
size_t clock_next = 0;
std::function<void()> on_clock_reading;

}  // namespace

// Stands in for the C library's calendar clock in this test program.
extern "C" time_t time(time_t *out) noexcept
{
    time_t now = clock_next < clock_readings.size() ? clock_readings[clock_next] : 0;
    ++clock_next;
    if (on_clock_reading)
        on_clock_reading();
    if (out)
        *out = now;
    return now;
}

namespace {

const char FIRST_LINE[] = " seconds required to read and write 1,250 INI file values.\n";
const char SECOND_LINE[] = " seconds required to retrieve 1,250 registry values.\n";

struct Reading {
    size_t calls_before;   // platform calls made before this reading
    std::string printed;   // output printed before this reading
};

struct DriverRun {
    int status = -1;
    std::string out;
    std::vector<Reading> readings;
};

// Run the driver's entry with args under script and a clock giving readings.
DriverRun run_driver(const fake::Script &script, std::vector<long> readings, std::vector<std::string> args = {"inireg"})
{
    fake::reset(script);
    clock_readings = std::move(readings);
    clock_next = 0;
    DriverRun run;
    StdoutCapture capture;
    on_clock_reading = [&] { run.readings.push_back(Reading{fake::calls().size(), capture.so_far()}); };
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    run.status = inireg_main(static_cast<int>(args.size()), argv.data());
    on_clock_reading = nullptr;
    run.out = capture.finish();
    return run;
}

TEST(Driver, TimesEachPassAndPrintsBothResultLinesOutsideTheSpans)
{
    DriverRun run = run_driver(fake::Script(), {100, 103, 200, 200});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("3") + FIRST_LINE + "0" + SECOND_LINE);

    // Start, the whole profile pass, end; then the first line; then start,
    // the whole registry pass, end.
    ASSERT_EQ(run.readings.size(), 4u);
    EXPECT_EQ(run.readings[0].calls_before, 0u);
    EXPECT_EQ(run.readings[1].calls_before, 2u * ITEM_COUNT);
    EXPECT_EQ(run.readings[1].printed, "");
    EXPECT_EQ(run.readings[2].calls_before, 2u * ITEM_COUNT);
    EXPECT_EQ(run.readings[2].printed, std::string("3") + FIRST_LINE);
    EXPECT_EQ(run.readings[3].calls_before, 4u * ITEM_COUNT + 2);
    EXPECT_EQ(run.readings[3].printed, std::string("3") + FIRST_LINE);
}

TEST(Driver, PrintsAClockSetBackAsANegativeFigure)
{
    DriverRun run = run_driver(fake::Script(), {5000, 4990, 7, 6});
    EXPECT_EQ(run.out, std::string("-10") + FIRST_LINE + "-1" + SECOND_LINE);
}

TEST(Driver, FailureMessagesAreMeasuredWithTheirPass)
{
    fake::Script script;
    script.write_fails = [](const std::string &key) { return key == "Key5"; };
    DriverRun run = run_driver(script, {1, 2, 3, 4});
    ASSERT_EQ(run.readings.size(), 4u);
    EXPECT_EQ(run.readings[1].printed, "Error writing key Key5.\nError reading key Key5.\n");
    EXPECT_EQ(run.out, std::string("Error writing key Key5.\nError reading key Key5.\n1") + FIRST_LINE + "1" +
                           SECOND_LINE);
}

TEST(Driver, AnEarlyEndFromTheRegistryPassLeavesItsMessageLast)
{
    fake::Script script;
    script.create_fails = true;
    DriverRun run = run_driver(script, {10, 10, 10});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("0") + FIRST_LINE + "Unable to create or open registry key!");
    EXPECT_EQ(run.readings.size(), 3u);

    script = fake::Script();
    script.set_fails = [](const std::string &name) { return name == "Named Value 9"; };
    run = run_driver(script, {10, 10, 10});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("0") + FIRST_LINE + "Unable to write value Named Value 9.");
}

TEST(Driver, EverythingFailingStillEndsWithStatusZero)
{
    fake::Script script;
    script.write_fails = fake::every;
    script.query_fails = fake::every;
    DriverRun run = run_driver(script, {0, 1, 2, 2});
    std::string expected;
    for (long i = 0; i < ITEM_COUNT; ++i)
        expected += "Error writing key Key" + std::to_string(i) + ".\n";
    for (long i = 0; i < ITEM_COUNT; ++i)
        expected += "Error reading key Key" + std::to_string(i) + ".\n";
    expected += std::string("1") + FIRST_LINE;
    for (long i = 0; i < ITEM_COUNT; ++i)
        expected += "Unable to read value Named Value " + std::to_string(i) + ".";
    expected += std::string("0") + SECOND_LINE;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected);
}

TEST(Driver, ArgumentsChangeNothing)
{
    DriverRun plain = run_driver(fake::Script(), {1, 1, 1, 1});
    std::vector<Reading> plain_readings = plain.readings;
    std::vector<fake::Call> plain_calls = fake::calls();
    DriverRun with_args = run_driver(fake::Script(), {1, 1, 1, 1}, {"inireg", "--help", "-x", "c:\\other.ini", ""});
    EXPECT_EQ(with_args.status, 0);
    EXPECT_EQ(with_args.out, plain.out);
    ASSERT_EQ(fake::calls().size(), plain_calls.size());
    for (size_t i = 0; i < plain_calls.size(); ++i)
        EXPECT_EQ(fake::calls()[i].args, plain_calls[i].args);
}

}  // namespace
