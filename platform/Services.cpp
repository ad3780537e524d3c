#include "Services.h"

#include "System.h"

namespace platform {

namespace {
Clock* g_clock = nullptr;
CommPorts* g_ports = nullptr;
Power* g_power = nullptr;

class NoPower final : public Power {
public:
    bool Hold(std::string_view) override { return false; }
    void Release() override {}
};
}  // namespace

Clock& CurrentClock()
{
    return g_clock != nullptr ? *g_clock : RealClock();
}

CommPorts& CurrentPorts()
{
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
