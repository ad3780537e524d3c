#pragma once

#include <cstdint>

namespace platform::win32 {

// The two counts of 100 ns ticks the clock tells a sleep by; a null one is
// one this system lacks.
struct InterruptTimes {
    using Query = void(__stdcall*)(unsigned long long* time);
    using QueryUnbiased = int(__stdcall*)(unsigned long long* time);
    Query interrupt = nullptr;   // QueryInterruptTime: counts on while asleep
    QueryUnbiased unbiased = nullptr;  // QueryUnbiasedInterruptTime: does not
};
InterruptTimes SystemInterruptTimes();

// Milliseconds spent asleep since the computer started, from `times`; 0
// where either is missing.
std::uint64_t AsleepMs(const InterruptTimes& times);

}  // namespace platform::win32
