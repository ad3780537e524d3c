#include "Win32PortNames.h"

#include "Win32Text.h"

#include <algorithm>
#include <cctype>
#include <cwctype>

namespace platform::win32 {

namespace {

// The Ports class (COM and LPT ports).
constexpr GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// Room for any property and any instance id (MAX_DEVICE_ID_LEN is 200).
constexpr DWORD ROOM = 1024;
// How far up the device tree a port's USB device is looked for.
constexpr int USB_LEVELS = 2;

// Text from the system for a line of our own: no control characters.
std::string Text(std::wstring wide)
{
    if (const auto end = wide.find(L'\0'); end != std::wstring::npos) {
        wide.resize(end);
    }
    std::ranges::replace_if(wide, [](wchar_t c) { return c < 0x20 || c == 0x7F; }, L'?');
    return Utf8(wide);
}

std::string Property(Win32SetupCalls& calls, HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    std::wstring buffer(ROOM, L'\0');
    DWORD type = 0;
    if (calls.SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                                static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), nullptr) == FALSE ||
        (type != REG_SZ && type != REG_MULTI_SZ)) {
        return {};
    }
    return Text(buffer);  // the first string of a list
}

std::wstring PortName(Win32SetupCalls& calls, HDEVINFO set, SP_DEVINFO_DATA& device)
{
    const HKEY key = calls.SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == nullptr || key == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::wstring name(64, L'\0');
    DWORD size = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    DWORD type = 0;
    const LONG status =
        calls.RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name.data()), &size);
    calls.RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    name.resize(std::min<std::size_t>(name.size(), size / sizeof(wchar_t)));
    return name.substr(0, name.find(L'\0'));
}

// COM<n> with n in 1..256, else 0.
int ComNumber(const std::wstring& name)
{
    if (name.size() < 4 || name.size() > 6 || _wcsnicmp(name.c_str(), L"COM", 3) != 0) {
        return 0;
    }
    int n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::iswdigit(name[i])) {
            return 0;
        }
        n = n * 10 + (name[i] - L'0');
    }
    return n >= 1 && n <= 256 ? n : 0;
}

std::string InstanceId(Win32SetupCalls& calls, DEVINST device)
{
    std::wstring id(ROOM, L'\0');
    if (calls.CM_Get_Device_IDW(device, id.data(), static_cast<ULONG>(id.size()), 0) != CR_SUCCESS) {
        return {};
    }
    return Text(id);
}

std::string Lower(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Upper(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool Hex4(const std::string& text)
{
    return text.size() == 4 && std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<UsbIds> UsbIdsOf(const std::string& instanceId)
{
    // USB\VID_vvvv&PID_pppp\serial
    const std::string id = Upper(instanceId);
    if (!id.starts_with("USB\\VID_") || id.size() < 21 || id.compare(12, 5, "&PID_") != 0 || id[21] != '\\') {
        return std::nullopt;
    }
    UsbIds ids{Lower(id.substr(8, 4)), Lower(id.substr(17, 4)), instanceId.substr(22)};
    if (!Hex4(ids.vendorId) || !Hex4(ids.productId)) {
        return std::nullopt;
    }
    // An instance id the system made up (the device reports no serial)
    // holds '&'; so does none that the device gave.
    if (ids.serial.find('&') != std::string::npos) {
        ids.serial.clear();
    }
    return ids;
}

std::vector<NamedPort> NamedComPorts(Win32SetupCalls& calls)
{
    std::vector<NamedPort> ports;
    const HDEVINFO set = calls.SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return ports;
    }
    // Bounded by the set itself: the enumeration ends at its first gap.
    for (DWORD index = 0; index < 4096; ++index) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        if (calls.SetupDiEnumDeviceInfo(set, index, &device) == FALSE) {
            break;
        }
        NamedPort port;
        port.number = ComNumber(PortName(calls, set, device));
        if (port.number == 0) {
            continue;  // a printer port, or a port without a COM name
        }
        port.friendlyName = Property(calls, set, device, SPDRP_FRIENDLYNAME);
        port.manufacturer = Property(calls, set, device, SPDRP_MFG);
        port.description = Property(calls, set, device, SPDRP_DEVICEDESC);
        port.hardwareId = Property(calls, set, device, SPDRP_HARDWAREID);
        port.service = Property(calls, set, device, SPDRP_SERVICE);
        DEVINST instance = device.DevInst;
        for (int level = 0; level < USB_LEVELS; ++level) {
            if (const std::optional<UsbIds> ids = UsbIdsOf(InstanceId(calls, instance))) {
                port.vendorId = ids->vendorId;
                port.productId = ids->productId;
                port.serial = ids->serial;
                break;
            }
            DEVINST parent = 0;
            if (calls.CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) {
                break;
            }
            instance = parent;
        }
        ports.push_back(std::move(port));
    }
    calls.SetupDiDestroyDeviceInfoList(set);
    return ports;
}

namespace {

Win32SetupCalls* g_current = nullptr;

}  // namespace

Win32SetupCalls& CurrentSetupCalls()
{
    return g_current != nullptr ? *g_current : Win32SetupCalls::System();
}

ScopedSetupCalls::ScopedSetupCalls(Win32SetupCalls& calls) : m_previous(g_current)
{
    g_current = &calls;
}

ScopedSetupCalls::~ScopedSetupCalls()
{
    g_current = m_previous;
}

}  // namespace platform::win32
