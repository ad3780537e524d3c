#include "PowerGuard.h"

#include "Services.h"

namespace platform {

namespace {
PowerGuard* g_active = nullptr;
}  // namespace

PowerGuard::PowerGuard(std::string_view why) : m_power(CurrentPower())
{
    m_power.Hold(why);  // without it the work goes on all the same
    m_held = true;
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
    if (g_active == this) {
        g_active = nullptr;
    }
    m_power.Release();
}

bool PowerGuard::Active()
{
    return g_active != nullptr;
}

void PowerGuard::EndSession()
{
    PowerGuard* guard = g_active;
    if (guard == nullptr || guard->m_sessionEnded) {
        return;
    }
    guard->m_sessionEnded = true;
    if (guard->m_onSessionEnd) {
        guard->m_onSessionEnd();
    }
}

}  // namespace platform
