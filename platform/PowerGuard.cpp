#include "PowerGuard.h"

#include "Services.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

// The guard held, if any: the news may come on another thread than the
// holder's, so it is read and cleared under the lock.
std::mutex g_mutex;
std::condition_variable g_released;
PowerGuard* g_active = nullptr;
std::atomic<int> g_suspensions{0};

}  // namespace

PowerGuard::PowerGuard(std::string_view why) : m_power(CurrentPower())
{
    m_power.Hold(why);  // without it the work goes on all the same
    m_held = true;
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_active = this;
}

PowerGuard::~PowerGuard()
{
    Release();
}

void PowerGuard::Release()
{
    if (!m_held) {
        return;
    }
    m_held = false;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (g_active == this) {
            g_active = nullptr;
        }
    }
    g_released.notify_all();
    m_power.Release();
}

bool PowerGuard::Active()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_active != nullptr;
}

void PowerGuard::EndSession()
{
    CutShort(false);
}

void PowerGuard::Suspend()
{
    CutShort(true);
}

void PowerGuard::CutShort(bool sleep)
{
    PowerGuard* guard = nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        guard = g_active;
        if (guard == nullptr) {
            return;
        }
        std::atomic<bool>& flag = sleep ? guard->m_suspended : guard->m_sessionEnded;
        const bool first = !guard->m_sessionEnded.load() && !guard->m_suspended.load();
        if (flag.exchange(true)) {
            return;  // each window hears it: once is enough
        }
        if (sleep) {
            ++g_suspensions;
        }
        if (!first || guard->m_holder != std::this_thread::get_id()) {
            return;  // closed already, or the holder closes at its next step
        }
    }
    // On the holder's thread, which cannot be releasing the guard meanwhile.
    if (guard->m_onCutShort) {
        guard->m_onCutShort();
    }
}

bool PowerGuard::WaitUntilReleased(std::uint32_t limitMs)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_active != nullptr && g_active->m_holder == std::this_thread::get_id()) {
        return false;  // the holder itself: it would only wait out the limit
    }
    return g_released.wait_for(lock, std::chrono::milliseconds(limitMs), [] { return g_active == nullptr; });
}

int PowerGuard::Suspensions()
{
    return g_suspensions.load();
}

}  // namespace platform
