#pragma once

#include "Win32SetupCalls.h"

#include <optional>
#include <string>
#include <vector>

// The COM ports as Device Manager names them: each device of the Ports
// class that has a PortName, with its friendly name, maker, description,
// first hardware id and driver service, and the USB device it belongs to.
namespace platform::win32 {

struct NamedPort {
    int number = 0;                // COM<n>
    std::string friendlyName;      // "USB Serial Port (COM3)"
    std::string manufacturer;      // "FTDI"
    std::string description;       // "USB Serial Port"
    std::string hardwareId;        // "FTDIBUS\COMPORT&VID_0403&PID_6001"
    std::string service;           // "FTSER2K", "usbser", "Serial", ...
    // The USB device: the port's own instance when it is one (a CDC-ACM
    // device on usbser, a Prolific), else its parent's (an FTDI port).
    std::string vendorId;          // "0403"; empty: not a USB device
    std::string productId;         // "6001"
    std::string serial;            // the instance's serial; empty where the
                                   // system made the instance id up
};

// The ports the system knows, in its order; those without a PortName of
// the form COM<n> are left out.
std::vector<NamedPort> NamedComPorts(Win32SetupCalls& calls);

// The vendor, product and serial of a USB device's instance id
// ("USB\VID_0403&PID_6001\A12345"); empty for an interface of a composite
// device (&MI_) or any other bus.
struct UsbIds {
    std::string vendorId;
    std::string productId;
    std::string serial;
};
std::optional<UsbIds> UsbIdsOf(const std::string& instanceId);

// The calls the command line's port list makes: the system's unless a
// test put its own in for its lifetime.
Win32SetupCalls& CurrentSetupCalls();
class ScopedSetupCalls {
public:
    explicit ScopedSetupCalls(Win32SetupCalls& calls);
    ~ScopedSetupCalls();
    ScopedSetupCalls(const ScopedSetupCalls&) = delete;
    ScopedSetupCalls& operator=(const ScopedSetupCalls&) = delete;

private:
    Win32SetupCalls* m_previous;
};

}  // namespace platform::win32
