#pragma once

#include "Clock.h"
#include "CommDevice.h"
#include "Power.h"

namespace platform {

// The platform the product runs on: which clock it measures time with and
// where its serial ports come from. The product uses the real machine; tests
// install virtual ones for the lifetime of a ScopedServices.
Clock& CurrentClock();
CommPorts& CurrentPorts();

class ScopedServices {
public:
    ScopedServices(Clock& clock, CommPorts& ports);
    ~ScopedServices();
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

private:
    Clock* m_previousClock;
    CommPorts* m_previousPorts;
};

// The same for the calling thread alone, over whatever the program has
// installed: lets several threads each talk to a port of their own.
class ScopedThreadServices {
public:
    ScopedThreadServices(Clock& clock, CommPorts& ports);
    ~ScopedThreadServices();
    ScopedThreadServices(const ScopedThreadServices&) = delete;
    ScopedThreadServices& operator=(const ScopedThreadServices&) = delete;

private:
    Clock* m_previousClock;
    CommPorts* m_previousPorts;
};

// What holds off sleep and shutdown during an update. The programs install
// their system's backend for their lifetime with a ScopedPower; without one
// nothing is held (and nothing is said about it).
Power& CurrentPower();

class ScopedPower {
public:
    explicit ScopedPower(Power& power);
    ~ScopedPower();
    ScopedPower(const ScopedPower&) = delete;
    ScopedPower& operator=(const ScopedPower&) = delete;

private:
    Power* m_previous;
};

}  // namespace platform
