#include "Win32SetupCalls.h"

namespace platform::win32 {

Win32SetupCalls& Win32SetupCalls::System()
{
    static Win32SetupCalls calls;
    return calls;
}

HDEVINFO Win32SetupCalls::SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags)
{
    return ::SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
}

BOOL Win32SetupCalls::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device)
{
    return ::SetupDiEnumDeviceInfo(set, index, device);
}

BOOL Win32SetupCalls::SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                                        DWORD* type, BYTE* buffer, DWORD size, DWORD* needed)
{
    return ::SetupDiGetDeviceRegistryPropertyW(set, device, property, type, buffer, size, needed);
}

HKEY Win32SetupCalls::SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile,
                                           DWORD keyType, REGSAM access)
{
    return ::SetupDiOpenDevRegKey(set, device, scope, profile, keyType, access);
}

LONG Win32SetupCalls::RegQueryValueExW(HKEY key, PCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                                       DWORD* size)
{
    return ::RegQueryValueExW(key, name, reserved, type, data, size);
}

LONG Win32SetupCalls::RegCloseKey(HKEY key)
{
    return ::RegCloseKey(key);
}

BOOL Win32SetupCalls::SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    return ::SetupDiDestroyDeviceInfoList(set);
}

CONFIGRET Win32SetupCalls::CM_Get_Parent(DEVINST* parent, DEVINST device, ULONG flags)
{
    return ::CM_Get_Parent(parent, device, flags);
}

CONFIGRET Win32SetupCalls::CM_Get_Device_IDW(DEVINST device, PWSTR buffer, ULONG length, ULONG flags)
{
    return ::CM_Get_Device_IDW(device, buffer, length, flags);
}

DWORD Win32SetupCalls::QueryDosDeviceW(PCWSTR name, PWSTR target, DWORD length)
{
    return ::QueryDosDeviceW(name, target, length);
}

}  // namespace platform::win32
