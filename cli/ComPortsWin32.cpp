#include "ComPorts.h"

#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32CommDevice.h"

#include <algorithm>
#include <cctype>

namespace cli {

namespace {

constexpr int HIGHEST_COM = 256;

std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; *text != 0; ++text) {
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return out;
}

std::string Upper(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

std::vector<ComPort> ComPortsOfThisMachine()
{
    std::vector<ComPort> ports;
    for (int n = 1; n <= HIGHEST_COM; ++n) {
        const std::wstring name = L"COM" + std::to_wstring(n);
        wchar_t target[1024] = {};
        if (QueryDosDeviceW(name.c_str(), target, static_cast<DWORD>(std::size(target))) != 0) {
            ports.push_back({n, "\\\\.\\COM" + std::to_string(n), "the system's device " + Narrow(target)});
        }
    }
    return ports;
}

std::string ComPortsNotes(const std::vector<ComPort>&)
{
    return "COM<n> opens the system's own device \\\\.\\COM<n>.\n";
}

std::vector<std::string> PortMapProblems()
{
    return {};  // the system names its ports itself
}

std::vector<PortDetails> DetailsOf(const std::vector<std::string>& devices)
{
    return std::vector<PortDetails>(devices.size());
}

std::vector<std::string> RefusalsOf(const std::vector<std::string>& devices)
{
    // The system itself refuses a port that another program has open.
    return std::vector<std::string>(devices.size());
}

std::string ModemManagerWarning(const std::vector<std::string>&)
{
    return {};
}

std::vector<std::string> DevicesToProbe()
{
    std::vector<std::string> devices;
    for (const ComPort& port : ComPortsOfThisMachine()) {
        devices.push_back(port.device);
    }
    return devices;
}

std::string OpenFailureCause(const std::string& device, std::uint32_t error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return device.empty() ? "no device has this number here (see list-ports)" : "not found";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "busy or not allowed: another program may have it open";
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return "not a serial device";
    default:
        return "the system refused it";
    }
}

std::string DeviceOfComNumber(int n)
{
    return "\\\\.\\COM" + std::to_string(n);
}

bool IsDevicePath(const std::string& text)
{
    return text.starts_with("\\\\.\\") || text.starts_with("\\\\?\\");
}

std::string DevicePathExample()
{
    return "\\\\.\\COM3";
}

bool SameDevice(const std::string& a, const std::string& b)
{
    // Device names are not case-sensitive.
    return Upper(a) == Upper(b);
}

std::unique_ptr<platform::CommDevice> OpenDevicePath(const std::string& devicePath, std::uint32_t& error)
{
    return platform::win32::Win32CommDevice::Open(devicePath, error);
}

}  // namespace cli
