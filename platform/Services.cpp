#include "Services.h"

#include "System.h"

namespace platform {

namespace {
Clock* g_clock = nullptr;
CommPorts* g_ports = nullptr;
Power* g_power = nullptr;
thread_local Clock* t_clock = nullptr;
thread_local CommPorts* t_ports = nullptr;

class NoPower final : public Power {
public:
    bool Hold(std::string_view) override { return false; }
    void Release() override {}
};
}  // namespace

Clock& CurrentClock()
{
    if (t_clock != nullptr) {
        return *t_clock;
    }
    return g_clock != nullptr ? *g_clock : RealClock();
}

CommPorts& CurrentPorts()
{
    if (t_ports != nullptr) {
        return *t_ports;
    }
    return g_ports != nullptr ? *g_ports : SystemPorts();
}

ScopedServices::ScopedServices(Clock& clock, CommPorts& ports)
    : m_previousClock(g_clock), m_previousPorts(g_ports)
{
    g_clock = &clock;
    g_ports = &ports;
}

ScopedServices::~ScopedServices()
{
    g_clock = m_previousClock;
    g_ports = m_previousPorts;
}

ScopedThreadServices::ScopedThreadServices(Clock& clock, CommPorts& ports)
    : m_previousClock(t_clock), m_previousPorts(t_ports)
{
    t_clock = &clock;
    t_ports = &ports;
}

ScopedThreadServices::~ScopedThreadServices()
{
    t_clock = m_previousClock;
    t_ports = m_previousPorts;
}

Power& CurrentPower()
{
    static NoPower none;
    return g_power != nullptr ? *g_power : none;
}

ScopedPower::ScopedPower(Power& power) : m_previous(g_power)
{
    g_power = &power;
}

ScopedPower::~ScopedPower()
{
    g_power = m_previous;
}

}  // namespace platform
