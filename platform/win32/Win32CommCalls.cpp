#include "Win32CommCalls.h"

namespace platform::win32 {

Win32CommCalls& Win32CommCalls::System()
{
    static Win32CommCalls calls;
    return calls;
}

HANDLE Win32CommCalls::CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flags, HANDLE templateFile)
{
    return ::CreateFileA(path, access, share, security, disposition, flags, templateFile);
}

BOOL Win32CommCalls::CloseHandle(HANDLE handle)
{
    return ::CloseHandle(handle);
}

HANDLE Win32CommCalls::CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    return ::CreateEventA(security, manualReset, initialState, name);
}

BOOL Win32CommCalls::ResetEvent(HANDLE event)
{
    return ::ResetEvent(event);
}

DWORD Win32CommCalls::WaitForSingleObject(HANDLE handle, DWORD ms)
{
    return ::WaitForSingleObject(handle, ms);
}

BOOL Win32CommCalls::GetCommState(HANDLE file, DCB* dcb)
{
    return ::GetCommState(file, dcb);
}

BOOL Win32CommCalls::SetCommState(HANDLE file, DCB* dcb)
{
    return ::SetCommState(file, dcb);
}

BOOL Win32CommCalls::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts)
{
    return ::SetCommTimeouts(file, timeouts);
}

BOOL Win32CommCalls::ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status)
{
    return ::ClearCommError(file, errors, status);
}

BOOL Win32CommCalls::ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped)
{
    return ::ReadFile(file, buffer, count, done, overlapped);
}

BOOL Win32CommCalls::WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped)
{
    return ::WriteFile(file, buffer, count, done, overlapped);
}

BOOL Win32CommCalls::GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* done, BOOL wait)
{
    return ::GetOverlappedResult(file, overlapped, done, wait);
}

BOOL Win32CommCalls::CancelIoEx(HANDLE file, OVERLAPPED* overlapped)
{
    return ::CancelIoEx(file, overlapped);
}

}  // namespace platform::win32
