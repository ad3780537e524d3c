#include "platform/Clock.h"

#include "Win32Api.h"
#include "Win32Clock.h"

#include <timeapi.h>

#include <initializer_list>

namespace platform {

namespace win32 {

// The interrupt time counts on through a sleep or hibernation, the unbiased
// interrupt time does not: in 100 ns units, the difference is the time the
// computer has been asleep since it started. QueryInterruptTime came with
// Windows 10: both are looked up at run time.
InterruptTimes SystemInterruptTimes()
{
    InterruptTimes times;
    for (const wchar_t* dll : {L"kernel32.dll", L"kernelbase.dll"}) {
        const HMODULE module = GetModuleHandleW(dll);
        if (module == nullptr) {
            continue;
        }
        if (times.interrupt == nullptr) {
            times.interrupt = reinterpret_cast<InterruptTimes::Query>(
                reinterpret_cast<void*>(GetProcAddress(module, "QueryInterruptTime")));
        }
        if (times.unbiased == nullptr) {
            times.unbiased = reinterpret_cast<InterruptTimes::QueryUnbiased>(
                reinterpret_cast<void*>(GetProcAddress(module, "QueryUnbiasedInterruptTime")));
        }
    }
    return times;
}

std::uint64_t AsleepMs(const InterruptTimes& times)
{
    if (times.interrupt == nullptr || times.unbiased == nullptr) {
        return 0;
    }
    // The unbiased one first: a sleep between the two readings then shows
    // in this one, not as a negative time in the next.
    ULONGLONG unbiased = 0;
    if (times.unbiased(&unbiased) == FALSE) {
        return 0;
    }
    ULONGLONG interrupt = 0;
    times.interrupt(&interrupt);
    return interrupt > unbiased ? (interrupt - unbiased) / 10000 : 0;
}

}  // namespace win32

namespace {

// The multimedia timer: a 32-bit millisecond counter that wraps, like the
// tick count, but with a resolution of 1 ms once the period is set; the
// tick count itself moves in steps of about 16 ms, which would let a paced
// write or a pause overshoot by that much. The same period makes Sleep
// accurate to the millisecond.
class Win32Clock final : public Clock {
public:
    Win32Clock() { m_period = timeBeginPeriod(1) == TIMERR_NOERROR; }
    ~Win32Clock() override
    {
        if (m_period) {
            timeEndPeriod(1);
        }
    }
    Win32Clock(const Win32Clock&) = delete;
    Win32Clock& operator=(const Win32Clock&) = delete;

    std::uint32_t TickCount() override { return timeGetTime(); }

    void Sleep(std::uint32_t ms) override { ::Sleep(ms); }

    std::uint64_t AsleepMs() override { return win32::AsleepMs(m_times); }

private:
    bool m_period = false;
    win32::InterruptTimes m_times = win32::SystemInterruptTimes();
};

}  // namespace

Clock& RealClock()
{
    static Win32Clock clock;
    return clock;
}

}  // namespace platform
