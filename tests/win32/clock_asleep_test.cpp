// The clock's time asleep: the interrupt time less the unbiased interrupt
// time, which differ only by what the computer spent in a sleep.
#include "platform/Clock.h"
#include "platform/win32/Win32Clock.h"

#include <gtest/gtest.h>

namespace {

unsigned long long g_interrupt = 0;
unsigned long long g_unbiased = 0;

void __stdcall Interrupt(unsigned long long* time)
{
    *time = g_interrupt;
}
int __stdcall Unbiased(unsigned long long* time)
{
    *time = g_unbiased;
    return 1;
}
int __stdcall UnbiasedFails(unsigned long long*)
{
    return 0;
}

TEST(ClockAsleepTest, TheTimeAsleepIsTheInterruptTimesDrift)
{
    using platform::win32::InterruptTimes;
    constexpr unsigned long long SECOND = 10000000;  // in 100 ns
    const struct {
        unsigned long long interrupt;
        unsigned long long unbiased;
        InterruptTimes times;
        std::uint64_t asleepMs;
        const char* name;
    } rows[] = {
        {600 * SECOND, 600 * SECOND, {&Interrupt, &Unbiased}, 0, "never asleep"},
        {4200 * SECOND + 5 * 10000, 600 * SECOND, {&Interrupt, &Unbiased}, 3600005, "an hour asleep"},
        {600 * SECOND, 601 * SECOND, {&Interrupt, &Unbiased}, 0, "read across a tick"},
        {4200 * SECOND, 600 * SECOND, {nullptr, &Unbiased}, 0, "no QueryInterruptTime (before Windows 10)"},
        {4200 * SECOND, 600 * SECOND, {&Interrupt, nullptr}, 0, "no unbiased time"},
        {4200 * SECOND, 600 * SECOND, {&Interrupt, &UnbiasedFails}, 0, "the unbiased time fails"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_interrupt = row.interrupt;
        g_unbiased = row.unbiased;
        EXPECT_EQ(platform::win32::AsleepMs(row.times), row.asleepMs);
    }
}

// The system's own: found where this system has them (Wine has both), and
// two readings with no sleep between them agree.
TEST(ClockAsleepTest, TheRealClockReadsTheSystemsTimes)
{
    const platform::win32::InterruptTimes times = platform::win32::SystemInterruptTimes();
    EXPECT_NE(times.unbiased, nullptr);
    const std::uint64_t first = platform::RealClock().AsleepMs();
    platform::RealClock().Sleep(20);
    // (Each reading truncates to the ms: a constant offset may round
    // either way.)
    EXPECT_LE(platform::RealClock().AsleepMs() - first, 1u);
}

}  // namespace
