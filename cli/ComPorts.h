#pragma once

#include "platform/CommDevice.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The COM ports of this machine as the program's serial backend sees them,
// and the system's own device paths (ComPortsPosix.cpp, ComPortsWin32.cpp).
namespace cli {

// A COM number and what it opens here.
struct ComPort {
    int number = 0;
    std::string device;  // empty: the number is taken but opens nothing
    std::string why;     // how the number comes to open it
};

// COM1 to COM256 as the dialog's port list would open them, by number;
// numbers that open nothing are left out unless a user took them.
std::vector<ComPort> ComPortsOfThisMachine();

// What list-ports prints after the ports: how numbers are given out here,
// and what has no number.
std::string ComPortsNotes(const std::vector<ComPort>& ports);

// Entries of the port map that pin nothing usable: one line each, for
// standard error. Empty when all is well (or there is no port map).
std::vector<std::string> PortMapProblems();

// What list-ports shows of a device beyond its path; fields this system
// cannot tell stay empty.
struct PortDetails {
    std::string vendorId;      // USB "0403"
    std::string productId;     // USB "6001"
    std::string manufacturer;  // USB strings, as the device reports them
    std::string product;
    std::string serial;
    std::string byId;          // the stable name to pin with (/dev/serial/by-id/...)
    std::string state;         // "free", "busy: ...", "no holder visible ...", "permission denied: ...", ...
    std::string holderName;    // the first other program that holds it, where one is seen
    long holderPid = 0;        // ... and its process number; 0: none seen
};

// Looks at each of `devices` without opening them, with one look at the
// processes for all. Ctrl+C cuts the look short (the caller checks).
std::vector<PortDetails> DetailsOf(const std::vector<std::string>& devices);

// Why the serial backend would refuse each of `devices` because another
// program holds it, in the words of OpenFailureCause; empty where it would
// not. One look for all; nothing is opened.
std::vector<std::string> RefusalsOf(const std::vector<std::string>& devices);

// A warning for standard error when a modem manager runs and one of
// `devices` is a USB adapter: such a daemon probes new USB serial ports
// with AT commands where nobody can see it. Empty otherwise.
std::string ModemManagerWarning(const std::vector<std::string>& devices);
#ifndef _WIN32
}  // namespace cli
namespace platform::posix {
struct HolderSources;
}
namespace cli {
// The same, from the process list and device tree under `sources`.
std::string ModemManagerWarning(const std::vector<std::string>& devices, const platform::posix::HolderSources& sources);
#endif

// The devices that `detect` probes: each serial port present and each
// device the port map pins, once, and only character devices.
std::vector<std::string> DevicesToProbe();

// Why opening `device` failed with `error` (the serial backend's code), in
// a few words: "not found", "busy: held by NAME (process N)",
// "permission denied: ...", "not a serial device". `device` may be empty
// when a COM number opens nothing.
std::string OpenFailureCause(const std::string& device, std::uint32_t error);

// The device COM<n> opens here, or empty.
std::string DeviceOfComNumber(int n);

// Whether `text` is a device path of this system (not a COM name).
bool IsDevicePath(const std::string& text);

// A device path of this system, for the help text.
std::string DevicePathExample();

// Whether two device paths lead to the same device.
bool SameDevice(const std::string& a, const std::string& b);

// Opens the device at `devicePath` the way the serial backend opens a COM
// port, or null with `error` set.
std::unique_ptr<platform::CommDevice> OpenDevicePath(const std::string& devicePath, std::uint32_t& error);

}  // namespace cli
