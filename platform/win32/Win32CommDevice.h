#pragma once

#include "../CommDevice.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The Windows records, by their tag names, so this header needs no
// <windows.h>.
struct _DCB;
struct _COMMTIMEOUTS;

namespace platform::win32 {

class Win32CommCalls;

// Our line-settings record and the system's DCB hold the same fields; the
// DCB keeps its flags in bit-fields. False when a value does not fit its
// bit-field: the system would see a different setting than was asked for.
bool ToDcb(const LineSettings& settings, _DCB& dcb);
LineSettings FromDcb(const _DCB& dcb);
void ToCommTimeouts(const CommTimeouts& timeouts, _COMMTIMEOUTS& record);

// A serial device opened for overlapped use: each operation of the seam is
// the one Win32 call of the same purpose on the device. Error codes are
// GetLastError() values.
//
// A transfer runs on a record the device owns: the system's OVERLAPPED, its
// completion event and a buffer of its own (a write's bytes are copied in
// when it starts, a read's copied out when its result is fetched). So a
// driver that completes a transfer late never writes into, or reads from,
// memory of the caller's.
class Win32CommDevice final : public CommDevice {
public:
    // How long ending a transfer waits for the cancelled transfer to
    // complete before abandoning it, and how long closing the device waits
    // for the abandoned ones, in milliseconds.
    static constexpr std::uint32_t CANCEL_WAIT_MS = 500;
    static constexpr std::uint32_t CLOSE_WAIT_MS = 500;

    // CreateFileA(path) for reading and writing, shared with nobody,
    // overlapped. Null with `error` set when the device is missing or held.
    // Every call goes through `calls`, which must outlive the device.
    static std::unique_ptr<Win32CommDevice> Open(const std::string& path, std::uint32_t& error);
    static std::unique_ptr<Win32CommDevice> Open(const std::string& path, std::uint32_t& error,
                                                 Win32CommCalls& calls);

    // Ends a transfer still pending, closes the event and the device, then
    // waits a bounded time for abandoned transfers and frees those that
    // completed. One that never completes keeps its record for good: the
    // system may still write into it.
    ~Win32CommDevice() override;
    Win32CommDevice(const Win32CommDevice&) = delete;
    Win32CommDevice& operator=(const Win32CommDevice&) = delete;

    bool CreateEvent() override;
    void CloseEvent() override;
    void ResetEvent() override;

    bool GetState(LineSettings& settings) override;
    bool SetState(const LineSettings& settings) override;
    bool SetTimeouts(const CommTimeouts& timeouts) override;

    bool ClearError(std::uint32_t& errors, std::uint32_t& inQueue) override;

    IoStart StartRead(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done,
                      Overlapped& overlapped) override;
    IoStart StartWrite(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done,
                       Overlapped& overlapped) override;
    WaitResult Wait(std::uint32_t ms) override;
    bool GetResult(std::uint32_t& done) override;
    void EndTransfer() override;

    std::uint32_t LastError() const override { return m_lastError; }

    // A COM port cannot tell whether a scanner or the simulator is behind
    // it: only the environment that serves the simulator says so, with
    // VRT58_SIMULATOR=1 (the test harness and scripts/run set it).
    bool IsSimulator() const override;

private:
    // One transfer's OVERLAPPED with its completion event, and its bytes;
    // on the heap so its address stays put while the system holds it.
    struct Transfer;

    Win32CommDevice(Win32CommCalls& calls, void* handle);

    // Notes the calling thread's last error as ours.
    void KeepLastError();
    // The record for a new transfer, with an event when the device has
    // one; null when a fresh event cannot be made.
    Transfer* NextTransfer(const Overlapped& overlapped, std::uint32_t count);
    // How a started transfer went, from the call's result.
    IoStart Started(bool ok, std::uint32_t count, std::uint32_t& done);
    // What a transfer's completion is waited on.
    void* WaitHandle(const Transfer& transfer) const;
    // Frees the abandoned transfers that have completed since.
    void ReleaseCompleted();

    Win32CommCalls& m_calls;
    void* m_handle;
    std::unique_ptr<Transfer> m_current;
    // Transfers whose cancel did not complete in time: the system may still
    // write into them, so they are kept until they complete.
    std::vector<std::unique_ptr<Transfer>> m_abandoned;
    // The seam's event was created and not closed: every transfer gets one.
    bool m_hasEvent = false;
    // A transfer was started and its outcome not yet collected: the system
    // may still write into its buffer or signal its event.
    bool m_pending = false;
    // Where the pending read's bytes go once its result is fetched.
    std::uint8_t* m_readInto = nullptr;
    std::uint32_t m_lastError = 0;
};

}  // namespace platform::win32
