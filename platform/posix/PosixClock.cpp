#include "platform/Clock.h"

#include <chrono>
#include <thread>

#include <sys/prctl.h>
#include <time.h>

namespace platform {

namespace {

std::int64_t Milliseconds(clockid_t id)
{
    timespec now{};
    if (::clock_gettime(id, &now) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

class SteadyClock final : public Clock {
public:
    std::uint32_t TickCount() override
    {
        using namespace std::chrono;
        const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        return static_cast<std::uint32_t>(ms);
    }

    void Sleep(std::uint32_t ms) override
    {
        // The protocol's pauses are a few milliseconds long: the kernel's
        // default leeway on a sleeping thread's wake-up (50 us) is spent
        // at every one of them, some 30 ms over an upload's 542 pauses.
        // Asked once per thread that sleeps here.
        static thread_local const bool exact = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
        static_cast<void>(exact);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // CLOCK_MONOTONIC stands still while the machine is suspended and
    // CLOCK_BOOTTIME does not; both are slewed alike otherwise, so what
    // lies between them is the time spent asleep since boot.
    std::uint64_t AsleepMs() override
    {
        // The steady one first: the other, read later, is never behind it.
        const std::int64_t steady = Milliseconds(CLOCK_MONOTONIC);
        const std::int64_t boot = Milliseconds(CLOCK_BOOTTIME);
        if (boot < 0 || steady < 0 || boot < steady) {
            return 0;  // a system that cannot tell
        }
        return static_cast<std::uint64_t>(boot - steady);
    }
};

}  // namespace

Clock& RealClock()
{
    static SteadyClock clock;
    return clock;
}

}  // namespace platform
