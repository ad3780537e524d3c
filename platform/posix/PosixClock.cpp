#include "platform/Clock.h"

#include <chrono>
#include <thread>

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
