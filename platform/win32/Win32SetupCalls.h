#pragma once

#include "Win32Api.h"

#include <setupapi.h>
#include <cfgmgr32.h>

namespace platform::win32 {

// The system calls that name the COM ports as Device Manager names them,
// one member for each, by the call's own name and with its own parameters:
// the set of devices of the Ports class (SetupAPI), each one's registry
// properties and its PortName, its parent in the device tree and the
// parent's instance id (CfgMgr32), and the DOS device names. Everything
// that reads them goes through this table, so a test can stand in for
// adapters the machine running it does not have. This base makes the real
// calls.
class Win32SetupCalls {
public:
    virtual ~Win32SetupCalls() = default;

    // The table of the real calls.
    static Win32SetupCalls& System();

    virtual HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
    virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
    virtual BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                                   DWORD* type, BYTE* buffer, DWORD size, DWORD* needed);
    virtual HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile,
                                      DWORD keyType, REGSAM access);
    virtual LONG RegQueryValueExW(HKEY key, PCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
    virtual LONG RegCloseKey(HKEY key);
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
    virtual CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST device, ULONG flags);
    virtual CONFIGRET CM_Get_Device_IDW(DEVINST device, PWSTR buffer, ULONG length, ULONG flags);
    virtual DWORD QueryDosDeviceW(PCWSTR name, PWSTR target, DWORD length);
};

}  // namespace platform::win32
