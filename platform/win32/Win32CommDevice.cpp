#include "Win32CommDevice.h"

#include "Win32Api.h"
#include "Win32CommCalls.h"

#include <algorithm>
#include <cstring>

namespace platform::win32 {

namespace {

constexpr bool Fits(std::uint32_t value, unsigned bits)
{
    return (value >> bits) == 0;
}

}  // namespace

bool ToDcb(const LineSettings& s, DCB& dcb)
{
    const bool fits = Fits(s.fBinary, 1) && Fits(s.fParity, 1) && Fits(s.fOutxCtsFlow, 1) &&
                      Fits(s.fOutxDsrFlow, 1) && Fits(s.fDtrControl, 2) && Fits(s.fDsrSensitivity, 1) &&
                      Fits(s.fTXContinueOnXoff, 1) && Fits(s.fOutX, 1) && Fits(s.fInX, 1) &&
                      Fits(s.fErrorChar, 1) && Fits(s.fNull, 1) && Fits(s.fRtsControl, 2) &&
                      Fits(s.fAbortOnError, 1) && Fits(s.fDummy2, 17);
    if (!fits) {
        return false;
    }
    dcb.DCBlength = s.DCBlength;
    dcb.BaudRate = s.BaudRate;
    dcb.fBinary = s.fBinary;
    dcb.fParity = s.fParity;
    dcb.fOutxCtsFlow = s.fOutxCtsFlow;
    dcb.fOutxDsrFlow = s.fOutxDsrFlow;
    dcb.fDtrControl = s.fDtrControl;
    dcb.fDsrSensitivity = s.fDsrSensitivity;
    dcb.fTXContinueOnXoff = s.fTXContinueOnXoff;
    dcb.fOutX = s.fOutX;
    dcb.fInX = s.fInX;
    dcb.fErrorChar = s.fErrorChar;
    dcb.fNull = s.fNull;
    dcb.fRtsControl = s.fRtsControl;
    dcb.fAbortOnError = s.fAbortOnError;
    dcb.fDummy2 = s.fDummy2;
    dcb.wReserved = s.wReserved;
    dcb.XonLim = s.XonLim;
    dcb.XoffLim = s.XoffLim;
    dcb.ByteSize = s.ByteSize;
    dcb.Parity = s.Parity;
    dcb.StopBits = s.StopBits;
    dcb.XonChar = s.XonChar;
    dcb.XoffChar = s.XoffChar;
    dcb.ErrorChar = s.ErrorChar;
    dcb.EofChar = s.EofChar;
    dcb.EvtChar = s.EvtChar;
    dcb.wReserved1 = s.wReserved1;
    return true;
}

LineSettings FromDcb(const DCB& dcb)
{
    LineSettings s;
    s.DCBlength = dcb.DCBlength;
    s.BaudRate = dcb.BaudRate;
    s.fBinary = dcb.fBinary;
    s.fParity = dcb.fParity;
    s.fOutxCtsFlow = dcb.fOutxCtsFlow;
    s.fOutxDsrFlow = dcb.fOutxDsrFlow;
    s.fDtrControl = dcb.fDtrControl;
    s.fDsrSensitivity = dcb.fDsrSensitivity;
    s.fTXContinueOnXoff = dcb.fTXContinueOnXoff;
    s.fOutX = dcb.fOutX;
    s.fInX = dcb.fInX;
    s.fErrorChar = dcb.fErrorChar;
    s.fNull = dcb.fNull;
    s.fRtsControl = dcb.fRtsControl;
    s.fAbortOnError = dcb.fAbortOnError;
    s.fDummy2 = dcb.fDummy2;
    s.wReserved = dcb.wReserved;
    s.XonLim = dcb.XonLim;
    s.XoffLim = dcb.XoffLim;
    s.ByteSize = dcb.ByteSize;
    s.Parity = dcb.Parity;
    s.StopBits = dcb.StopBits;
    s.XonChar = dcb.XonChar;
    s.XoffChar = dcb.XoffChar;
    s.ErrorChar = dcb.ErrorChar;
    s.EofChar = dcb.EofChar;
    s.EvtChar = dcb.EvtChar;
    s.wReserved1 = dcb.wReserved1;
    return s;
}

void ToCommTimeouts(const CommTimeouts& timeouts, COMMTIMEOUTS& record)
{
    record.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
    record.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
    record.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    record.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
    record.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
}

struct Win32CommDevice::Transfer {
    OVERLAPPED record{};
    std::vector<std::uint8_t> bytes;
};

std::unique_ptr<Win32CommDevice> Win32CommDevice::Open(const std::string& path, std::uint32_t& error)
{
    return Open(path, error, Win32CommCalls::System());
}

std::unique_ptr<Win32CommDevice> Win32CommDevice::Open(const std::string& path, std::uint32_t& error,
                                                       Win32CommCalls& calls)
{
    HANDLE handle = calls.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<Win32CommDevice>(new Win32CommDevice(calls, handle));
}

Win32CommDevice::Win32CommDevice(Win32CommCalls& calls, void* handle)
    : m_calls(calls), m_handle(handle), m_current(std::make_unique<Transfer>())
{
}

Win32CommDevice::~Win32CommDevice()
{
    CloseEvent();
    // Closing the device completes or cancels what it still has under way.
    m_calls.CloseHandle(m_handle);
    const ULONGLONG deadline = GetTickCount64() + CLOSE_WAIT_MS;
    for (auto& transfer : m_abandoned) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (m_calls.WaitForSingleObject(WaitHandle(*transfer), left) != WAIT_OBJECT_0) {
            // Still under way after the close: the system may write into
            // it at any time, so it is never freed.
            static_cast<void>(transfer.release());
            continue;
        }
        if (transfer->record.hEvent != nullptr) {
            m_calls.CloseHandle(transfer->record.hEvent);
        }
        transfer.reset();
    }
}

void Win32CommDevice::KeepLastError()
{
    m_lastError = GetLastError();
}

bool Win32CommDevice::CreateEvent()
{
    CloseEvent();
    HANDLE event = m_calls.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        KeepLastError();
        return false;
    }
    m_current->record.hEvent = event;
    m_hasEvent = true;
    return true;
}

void Win32CommDevice::CloseEvent()
{
    // The system must never signal an event handle after it was closed
    // (the number may already name another object).
    EndTransfer();
    m_hasEvent = false;
    HANDLE& event = m_current->record.hEvent;
    if (event != nullptr) {
        m_calls.CloseHandle(event);
        event = nullptr;
    }
}

void Win32CommDevice::ResetEvent()
{
    if (!m_calls.ResetEvent(m_current->record.hEvent)) {
        KeepLastError();
    }
}

bool Win32CommDevice::GetState(LineSettings& settings)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!m_calls.GetCommState(m_handle, &dcb)) {
        KeepLastError();
        return false;
    }
    settings = FromDcb(dcb);
    return true;
}

bool Win32CommDevice::SetState(const LineSettings& settings)
{
    DCB dcb{};
    if (!ToDcb(settings, dcb)) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!m_calls.SetCommState(m_handle, &dcb)) {
        KeepLastError();
        return false;
    }
    return true;
}

bool Win32CommDevice::SetTimeouts(const CommTimeouts& timeouts)
{
    COMMTIMEOUTS record{};
    ToCommTimeouts(timeouts, record);
    if (!m_calls.SetCommTimeouts(m_handle, &record)) {
        KeepLastError();
        return false;
    }
    return true;
}

bool Win32CommDevice::ClearError(std::uint32_t& errors, std::uint32_t& inQueue)
{
    DWORD mask = 0;
    COMSTAT status{};
    if (!m_calls.ClearCommError(m_handle, &mask, &status)) {
        KeepLastError();
        errors = 0;
        inQueue = 0;
        return false;
    }
    errors = mask;
    inQueue = status.cbInQue;
    return true;
}

Win32CommDevice::Transfer* Win32CommDevice::NextTransfer(const Overlapped& overlapped, std::uint32_t count)
{
    EndTransfer();  // one transfer at a time
    ReleaseCompleted();
    OVERLAPPED& record = m_current->record;
    if (m_hasEvent && record.hEvent == nullptr) {
        // The last one was abandoned with its event.
        record.hEvent = m_calls.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (record.hEvent == nullptr) {
            KeepLastError();
            return nullptr;
        }
    }
    record.Offset = overlapped.Offset;
    record.OffsetHigh = overlapped.OffsetHigh;
    m_current->bytes.resize(count);
    return m_current.get();
}

IoStart Win32CommDevice::StartRead(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done,
                                   Overlapped& overlapped)
{
    done = 0;
    Transfer* transfer = NextTransfer(overlapped, count);
    if (transfer == nullptr) {
        return IoStart::Failed;
    }
    DWORD moved = 0;
    const bool ok = m_calls.ReadFile(m_handle, transfer->bytes.data(), count, &moved, &transfer->record);
    const IoStart started = Started(ok, moved, done);
    if (started == IoStart::Completed && done > 0) {
        std::memcpy(buffer, transfer->bytes.data(), std::min(done, count));
    } else if (started == IoStart::Pending) {
        m_readInto = buffer;
    }
    return started;
}

IoStart Win32CommDevice::StartWrite(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done,
                                    Overlapped& overlapped)
{
    done = 0;
    Transfer* transfer = NextTransfer(overlapped, count);
    if (transfer == nullptr) {
        return IoStart::Failed;
    }
    if (count > 0) {
        std::memcpy(transfer->bytes.data(), buffer, count);
    }
    DWORD moved = 0;
    const bool ok = m_calls.WriteFile(m_handle, transfer->bytes.data(), count, &moved, &transfer->record);
    return Started(ok, moved, done);
}

IoStart Win32CommDevice::Started(bool ok, std::uint32_t count, std::uint32_t& done)
{
    if (ok) {
        done = count;
        return IoStart::Completed;
    }
    done = 0;
    KeepLastError();
    if (m_lastError == platform::ERROR_IO_PENDING) {
        m_pending = true;
        return IoStart::Pending;
    }
    return IoStart::Failed;
}

void* Win32CommDevice::WaitHandle(const Transfer& transfer) const
{
    // Without an event the system signals the device itself.
    return transfer.record.hEvent != nullptr ? transfer.record.hEvent : m_handle;
}

WaitResult Win32CommDevice::Wait(std::uint32_t ms)
{
    // INFINITE would be a wait without a bound.
    const DWORD result = m_calls.WaitForSingleObject(WaitHandle(*m_current), std::min<DWORD>(ms, INFINITE - 1));
    switch (result) {
    case WAIT_OBJECT_0:
        return WaitResult::Signalled;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    case WAIT_FAILED:
        KeepLastError();
        return WaitResult::Failed;
    default:
        m_lastError = result;
        return WaitResult::Failed;
    }
}

bool Win32CommDevice::GetResult(std::uint32_t& done)
{
    DWORD moved = 0;
    const bool ok = m_calls.GetOverlappedResult(m_handle, &m_current->record, &moved, FALSE);
    done = moved;
    if (!ok) {
        KeepLastError();
        if (m_lastError == ERROR_IO_INCOMPLETE) {
            return false;  // still under way
        }
    }
    // It ended, well or not: a read hands over what it took.
    if (m_pending && m_readInto != nullptr && moved > 0) {
        std::memcpy(m_readInto, m_current->bytes.data(), std::min<std::size_t>(moved, m_current->bytes.size()));
    }
    m_pending = false;
    m_readInto = nullptr;
    return ok;
}

void Win32CommDevice::EndTransfer()
{
    if (!m_pending) {
        return;
    }
    m_pending = false;
    m_readInto = nullptr;  // whatever it took is dropped
    OVERLAPPED& record = m_current->record;
    // ERROR_NOT_FOUND here means it completed meanwhile; the wait below
    // collects it either way, and only then may the record be reused.
    if (!m_calls.CancelIoEx(m_handle, &record)) {
        KeepLastError();
    }
    // A driver that never completes a cancelled request must not hold the
    // caller here: the wait is bounded, and a transfer still under way is
    // left to complete on its own record while the next one gets a new one.
    bool completed = m_calls.WaitForSingleObject(WaitHandle(*m_current), CANCEL_WAIT_MS) == WAIT_OBJECT_0;
    DWORD moved = 0;
    if (completed && !m_calls.GetOverlappedResult(m_handle, &record, &moved, FALSE)) {
        KeepLastError();
        completed = m_lastError != ERROR_IO_INCOMPLETE;
    }
    if (!completed) {
        m_abandoned.push_back(std::move(m_current));
        m_current = std::make_unique<Transfer>();
        return;
    }
    if (record.hEvent != nullptr) {
        m_calls.ResetEvent(record.hEvent);
    }
}

void Win32CommDevice::ReleaseCompleted()
{
    std::erase_if(m_abandoned, [this](const std::unique_ptr<Transfer>& transfer) {
        if (m_calls.WaitForSingleObject(WaitHandle(*transfer), 0) != WAIT_OBJECT_0) {
            return false;
        }
        if (transfer->record.hEvent != nullptr) {
            m_calls.CloseHandle(transfer->record.hEvent);
        }
        return true;
    });
}

bool Win32CommDevice::IsSimulator() const
{
    char value[4] = {};
    const DWORD n = GetEnvironmentVariableA("VRT58_SIMULATOR", value, sizeof value);
    return n == 1 && value[0] == '1';
}

}  // namespace platform::win32
