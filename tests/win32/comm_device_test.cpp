// The Win32 comm device over a stand-in driver (its system calls routed to
// the test): what it does when the driver does not complete a cancelled
// request, which Wine's own serial driver always completes at once.
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32CommCalls.h"
#include "platform/win32/Win32CommDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

using platform::IoStart;
using platform::Overlapped;
using platform::WaitResult;
using platform::win32::Win32CommCalls;
using platform::win32::Win32CommDevice;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Real time may overrun a bound by a scheduling slice or two.
constexpr long long SLACK_MS = 250;

long long MsSince(SteadyClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// A driver behind one device handle. Transfers stay pending until the test
// completes them; events are the system's own, so the device's waits are
// real ones.
class Driver final : public Win32CommCalls {
public:
    enum class Cancel {
        Completes,       // the request ends at once, aborted
        NeverCompletes,  // the cancel is accepted, the request never ends
        Refused,         // CancelIoEx fails, the request never ends
    };

    struct Request {
        OVERLAPPED* record;
        bool read;
        std::uint8_t* bytes;  // what the driver was handed to fill or send
        DWORD count;
        bool done = false;
        DWORD moved = 0;
        DWORD error = 0;
        std::vector<std::uint8_t> sent;  // a write's bytes as the driver read them
    };

    Cancel cancel = Cancel::Completes;
    bool closeCompletes = true;  // closing the device ends its requests
    std::vector<Request> requests;
    std::set<HANDLE> liveEvents;
    bool waitedWithoutBound = false;
    DWORD longestWait = 0;  // the longest wait the device asked for, but its own Wait()
    bool inSeamWait = false;
    int setCommStateCalls = 0;

    // Ends a pending request as the system would: the driver fills a read's
    // bytes with `fill` or sends a write's, the record gets the outcome and
    // the event is set.
    void Complete(Request& request, DWORD moved, DWORD error, std::uint8_t fill)
    {
        if (request.done) {
            return;
        }
        if (request.read) {
            std::memset(request.bytes, fill, moved);
        } else {
            request.sent.assign(request.bytes, request.bytes + moved);
        }
        request.done = true;
        request.moved = moved;
        request.error = error;
        request.record->Internal = error;
        request.record->InternalHigh = moved;
        if (request.record->hEvent != nullptr) {
            ::SetEvent(request.record->hEvent);
        }
    }

    HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        return Device();
    }

    BOOL CloseHandle(HANDLE handle) override
    {
        if (handle == Device()) {
            if (closeCompletes) {
                for (Request& request : requests) {
                    Complete(request, 0, ERROR_OPERATION_ABORTED, 0);
                }
            }
            return TRUE;
        }
        liveEvents.erase(handle);
        return Win32CommCalls::CloseHandle(handle);
    }

    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) override
    {
        HANDLE event = Win32CommCalls::CreateEventA(security, manualReset, initialState, name);
        liveEvents.insert(event);
        return event;
    }

    DWORD WaitForSingleObject(HANDLE handle, DWORD ms) override
    {
        if (!inSeamWait) {
            longestWait = std::max(longestWait, ms);
        }
        return Win32CommCalls::WaitForSingleObject(handle, ms);
    }

    BOOL SetCommState(HANDLE, DCB*) override
    {
        ++setCommStateCalls;
        return TRUE;
    }

    BOOL ClearCommError(HANDLE, DWORD* errors, COMSTAT* status) override
    {
        *errors = 0;
        *status = {};
        return TRUE;
    }

    BOOL ReadFile(HANDLE, void* buffer, DWORD count, DWORD*, OVERLAPPED* record) override
    {
        return Pending(true, static_cast<std::uint8_t*>(buffer), count, record);
    }

    BOOL WriteFile(HANDLE, const void* buffer, DWORD count, DWORD*, OVERLAPPED* record) override
    {
        return Pending(false, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), count, record);
    }

    BOOL GetOverlappedResult(HANDLE, OVERLAPPED* record, DWORD* done, BOOL wait) override
    {
        Request* request = Find(record);
        if (request == nullptr) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!request->done) {
            // A driver that never ends the request would hold a waiting
            // caller for good; the test notes it instead of hanging.
            waitedWithoutBound = waitedWithoutBound || wait != FALSE;
            ::SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        *done = request->moved;
        if (request->error != 0) {
            ::SetLastError(request->error);
            return FALSE;
        }
        return TRUE;
    }

    BOOL CancelIoEx(HANDLE, OVERLAPPED* record) override
    {
        Request* request = Find(record);
        if (request == nullptr || request->done) {
            ::SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        switch (cancel) {
        case Cancel::Completes:
            // What it had taken so far comes with the abort.
            Complete(*request, 3, ERROR_OPERATION_ABORTED, 0x55);
            return TRUE;
        case Cancel::NeverCompletes:
            return TRUE;
        case Cancel::Refused:
            ::SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        return FALSE;
    }

    static HANDLE Device() { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x4321)); }

private:
    BOOL Pending(bool read, std::uint8_t* bytes, DWORD count, OVERLAPPED* record)
    {
        if (record->hEvent != nullptr) {
            ::ResetEvent(record->hEvent);  // as the system does on every start
        }
        record->Internal = STATUS_PENDING;
        requests.push_back({record, read, bytes, count, false, 0, 0, {}});
        ::SetLastError(platform::ERROR_IO_PENDING);
        return FALSE;
    }

    // The newest request on `record` (a record is reused once its request
    // was collected).
    Request* Find(OVERLAPPED* record)
    {
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->record == record) {
                return &*it;
            }
        }
        return nullptr;
    }
};

std::unique_ptr<Win32CommDevice> OpenOn(Driver& driver)
{
    std::uint32_t error = 0;
    auto device = Win32CommDevice::Open("\\\\.\\COM1", error, driver);
    EXPECT_NE(device, nullptr);
    EXPECT_TRUE(device->CreateEvent());
    return device;
}

// The seam's own Wait() takes the caller's limit; every other wait the
// device makes on its own must keep within its bound.
WaitResult SeamWait(Driver& driver, Win32CommDevice& device, std::uint32_t ms)
{
    driver.inSeamWait = true;
    const WaitResult result = device.Wait(ms);
    driver.inSeamWait = false;
    return result;
}

struct CancelCase {
    const char* name;
    Driver::Cancel cancel;
    bool abandoned;  // the request is still under way after EndTransfer
};

const CancelCase kCancelCases[] = {
    {"cancel completes", Driver::Cancel::Completes, false},
    {"cancel accepted, never completes", Driver::Cancel::NeverCompletes, true},
    {"cancel refused, request never ends", Driver::Cancel::Refused, true},
};

TEST(Win32CommCancel, EndingAReadReturnsWithinItsBoundAndTheCallersBufferStaysUntouched)
{
    for (const CancelCase& c : kCancelCases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.cancel = c.cancel;
        {
            auto device = OpenOn(driver);
            Overlapped overlapped;
            std::uint32_t done = 0;
            std::array<std::uint8_t, 16> buffer;
            buffer.fill(0xAA);
            ASSERT_EQ(device->StartRead(buffer.data(), buffer.size(), done, overlapped), IoStart::Pending);
            EXPECT_EQ(SeamWait(driver, *device, 10), WaitResult::TimedOut);

            const auto start = SteadyClock::now();
            device->EndTransfer();
            EXPECT_LE(MsSince(start), Win32CommDevice::CANCEL_WAIT_MS + SLACK_MS);
            EXPECT_FALSE(driver.waitedWithoutBound);
            EXPECT_LE(driver.longestWait, Win32CommDevice::CANCEL_WAIT_MS);
            EXPECT_EQ(driver.requests.front().done, !c.abandoned);

            // The next read runs while the first one's driver completes late.
            std::array<std::uint8_t, 16> next;
            next.fill(0xBB);
            ASSERT_EQ(device->StartRead(next.data(), next.size(), done, overlapped), IoStart::Pending);
            ASSERT_EQ(driver.requests.size(), 2u);
            driver.Complete(driver.requests[0], 16, 0, 0x55);
            EXPECT_TRUE(std::ranges::all_of(buffer, [](std::uint8_t b) { return b == 0xAA; }))
                << "written after the read was ended";
            EXPECT_EQ(SeamWait(driver, *device, 0), WaitResult::TimedOut) << "the late completion woke the next read";

            driver.Complete(driver.requests[1], 4, 0, 0x33);
            ASSERT_EQ(SeamWait(driver, *device, 100), WaitResult::Signalled);
            ASSERT_TRUE(device->GetResult(done));
            EXPECT_EQ(done, 4u);
            EXPECT_EQ(next[0], 0x33);
            EXPECT_EQ(next[3], 0x33);
            EXPECT_EQ(next[4], 0xBB);
        }
        EXPECT_TRUE(driver.liveEvents.empty());
    }
}

TEST(Win32CommCancel, AnAbandonedWriteSendsTheBytesItWasGiven)
{
    Driver driver;
    driver.cancel = Driver::Cancel::NeverCompletes;
    auto device = OpenOn(driver);
    Overlapped overlapped;
    std::uint32_t done = 0;
    std::array<std::uint8_t, 4> buffer = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(device->StartWrite(buffer.data(), buffer.size(), done, overlapped), IoStart::Pending);
    device->EndTransfer();
    // The caller reuses its buffer; the driver reads the request's bytes later.
    buffer.fill('z');
    driver.Complete(driver.requests.front(), buffer.size(), 0, 0);
    EXPECT_EQ(driver.requests.front().sent, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
}

// A driver that never completes a cancelled request, and reads on it.
class AbandonedTransfers : public ::testing::Test {
protected:
    AbandonedTransfers() { driver.cancel = Driver::Cancel::NeverCompletes; }

    void StartRead()
    {
        std::uint32_t done = 0;
        ASSERT_EQ(device->StartRead(buffer.data(), buffer.size(), done, overlapped), IoStart::Pending);
    }
    void StartAndAbandonRead()
    {
        StartRead();
        device->EndTransfer();
    }

    Driver driver;
    std::unique_ptr<Win32CommDevice> device = OpenOn(driver);
    Overlapped overlapped;
    std::array<std::uint8_t, 8> buffer{};
};

TEST_F(AbandonedTransfers, OneIsReleasedOnceItCompletesAndNotBefore)
{
    StartAndAbandonRead();
    HANDLE firstEvent = driver.requests.front().record->hEvent;

    // Still under way: its event must stay open for the system to set.
    StartAndAbandonRead();
    EXPECT_EQ(driver.liveEvents.count(firstEvent), 1u);
    EXPECT_EQ(driver.liveEvents.size(), 2u);

    // The first completes late: the next start frees it (the second, still
    // under way, stays) and makes an event for itself. Counted, as the
    // system may give the new event the freed one's number.
    driver.Complete(driver.requests[0], 0, ERROR_OPERATION_ABORTED, 0);
    StartRead();
    EXPECT_EQ(driver.liveEvents.size(), 2u);
}

TEST_F(AbandonedTransfers, ClosingReleasesThoseTheCloseEnds)
{
    for (int i = 0; i < 3; ++i) {
        StartAndAbandonRead();
    }
    EXPECT_EQ(driver.liveEvents.size(), 3u);
    device.reset();
    EXPECT_TRUE(driver.liveEvents.empty());
    EXPECT_FALSE(driver.waitedWithoutBound);
}

TEST_F(AbandonedTransfers, ClosingKeepsWithinItsBoundWhenTheCloseEndsNothing)
{
    driver.closeCompletes = false;
    StartAndAbandonRead();
    StartRead();
    HANDLE abandonedEvent = driver.requests.front().record->hEvent;

    const auto start = SteadyClock::now();
    device.reset();  // the second read is ended, then both wait out one bound
    EXPECT_LE(MsSince(start), Win32CommDevice::CANCEL_WAIT_MS + Win32CommDevice::CLOSE_WAIT_MS + SLACK_MS);
    EXPECT_FALSE(driver.waitedWithoutBound);
    // The system may still set it and write the record: it is kept.
    EXPECT_EQ(driver.liveEvents.count(abandonedEvent), 1u);
}

TEST(Win32CommSettings, AValueTheDcbCannotHoldNeverReachesTheDriver)
{
    Driver driver;
    auto device = OpenOn(driver);
    platform::LineSettings settings;
    settings.fDtrControl = 4;
    EXPECT_FALSE(device->SetState(settings));
    EXPECT_EQ(device->LastError(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(driver.setCommStateCalls, 0);
}

}  // namespace
