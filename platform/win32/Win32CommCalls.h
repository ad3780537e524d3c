#pragma once

#include "Win32Api.h"

namespace platform::win32 {

// The system calls the comm device makes, one member for each, by the
// call's own name and with its own parameters. The device makes every
// call through this table, so a test can stand in for a driver that the
// machine running it does not have (one whose cancelled requests never
// complete, say). This base makes the real calls.
class Win32CommCalls {
public:
    virtual ~Win32CommCalls() = default;

    // The table of the real calls.
    static Win32CommCalls& System();

    virtual HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile);
    virtual BOOL CloseHandle(HANDLE handle);
    virtual HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
    virtual BOOL ResetEvent(HANDLE event);
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD ms);
    virtual BOOL GetCommState(HANDLE file, DCB* dcb);
    virtual BOOL SetCommState(HANDLE file, DCB* dcb);
    virtual BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
    virtual BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status);
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped);
    virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped);
    virtual BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* done, BOOL wait);
    virtual BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped);
};

}  // namespace platform::win32
