#include "CSerial.h"

#include "SerialTrace.h"
#include "platform/Services.h"
#include "platform/Trace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

using platform::IoStart;
using platform::WaitResult;

namespace {

// The line time of `count` characters in whole milliseconds, truncated. A
// negative count, or a rate that gives no usable character time (zero or
// negative baud: infinite, NaN or negative), paces nothing; a time beyond
// the 32-bit tick counter is held at its largest value. Either way the
// conversion to an unsigned count stays defined.
std::uint32_t LineTimeMs(std::int32_t count, double msPerChar)
{
    const double ms = static_cast<double>(count) * msPerChar;
    if (!std::isfinite(ms) || ms <= 0.0) {
        return 0;
    }
    if (ms >= static_cast<double>(UINT32_MAX)) {
        return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(ms);
}

// Which open of the run a port object is, for the trace: detect has several
// ports open at once, each probed on a thread of its own. Kept only while a
// trace is on.
std::mutex g_opensMutex;
std::map<const void*, long long> g_opens;
long long g_lastOpen = 0;

long long TraceOpened(const void* port)
{
    const std::lock_guard<std::mutex> lock(g_opensMutex);
    return g_opens[port] = ++g_lastOpen;
}

void TraceClosed(const void* port)
{
    const std::lock_guard<std::mutex> lock(g_opensMutex);
    g_opens.erase(port);
}

long long TraceOpenOf(const void* port)
{
    const std::lock_guard<std::mutex> lock(g_opensMutex);
    const auto found = g_opens.find(port);
    return found == g_opens.end() ? 0 : found->second;
}

// One read or write call in the trace: the bytes it moved, what it was
// asked, whether it moved them all and how long it took. Only a check when
// no trace is on.
class TracedCall {
public:
    TracedCall(const void* port, const char* kind, const std::uint8_t* data, std::int32_t count)
        : m_on(platform::trace::Enabled()), m_port(port), m_kind(kind), m_data(data),
          m_count(std::max<std::int32_t>(count, 0))
    {
        if (m_on) {
            m_start = platform::trace::Now();
        }
    }

    // Records the call as it ends with `result` bytes moved; returns it.
    std::int32_t Done(std::int32_t result) const
    {
        if (!m_on) {
            return result;
        }
        namespace trace = platform::trace;
        const long long ms = (trace::Now() - m_start) / 1000;
        const auto moved = static_cast<std::size_t>(std::clamp<std::int32_t>(result, 0, m_count));
        if (m_kind[0] == 'w') {
            trace::Record("write", {{"data", trace::Bytes(m_data, static_cast<std::size_t>(m_count))},
                                    {"n", trace::Num(result)},
                                    {"ok", trace::Bool(result == m_count)},
                                    {"ms", trace::Num(ms)},
                                    {"port", trace::Num(TraceOpenOf(m_port))}});
        } else {
            trace::Record("read", {{"want", trace::Num(m_count)},
                                   {"data", trace::Bytes(m_data, moved)},
                                   {"ok", trace::Bool(result == m_count)},
                                   {"ms", trace::Num(ms)},
                                   {"port", trace::Num(TraceOpenOf(m_port))}});
        }
        return result;
    }

private:
    bool m_on;
    const void* m_port;
    const char* m_kind;
    const std::uint8_t* m_data;
    std::int32_t m_count;
    std::int64_t m_start = 0;
};

// The line settings that the trace shows, as a JSON object.
std::string SettingsJson(const platform::LineSettings& dcb)
{
    namespace trace = platform::trace;
    const char* parity = dcb.Parity == platform::NOPARITY     ? "none"
                         : dcb.Parity == platform::ODDPARITY  ? "odd"
                         : dcb.Parity == platform::EVENPARITY ? "even"
                                                              : "other";
    const char* stop = dcb.StopBits == platform::ONESTOPBIT ? "1" : dcb.StopBits == 1 ? "1.5" : "2";
    return "{\"baud\":" + trace::Num(dcb.BaudRate) + ",\"data_bits\":" + trace::Num(dcb.ByteSize) +
           ",\"parity\":" + trace::Str(parity) + ",\"stop_bits\":" + trace::Str(stop) +
           ",\"cts_flow\":" + trace::Bool(dcb.fOutxCtsFlow != 0) + ",\"dsr_flow\":" + trace::Bool(dcb.fOutxDsrFlow != 0) +
           ",\"xon_xoff\":" + trace::Bool(dcb.fOutX != 0 || dcb.fInX != 0) + "}";
}

// The modem lines that the settings raise, as a JSON object.
std::string LinesJson(const platform::LineSettings& dcb)
{
    namespace trace = platform::trace;
    return "{\"dtr\":" + trace::Bool(dcb.fDtrControl != platform::DTR_CONTROL_DISABLE) +
           ",\"rts\":" + trace::Bool(dcb.fRtsControl != platform::RTS_CONTROL_DISABLE) + "}";
}

}  // namespace

CSerial::CSerial(const char* path, std::int32_t baud, std::int32_t parity, std::int32_t dataBits,
                 std::int32_t stopBits, bool dtr, bool rts)
{
    if (!Open(path, baud, parity, dataBits, stopBits, dtr, rts)) {
        Close();
        throw 1;
    }
}

CSerial::~CSerial()
{
    Close();
}

bool CSerial::Open(const char* path, std::int32_t baud, std::int32_t parity, std::int32_t dataBits,
                   std::int32_t stopBits, bool dtr, bool rts)
{
    std::uint32_t error = 0;
    const std::uint64_t opens = platform::trace::Count("open");
    m_hPort = platform::CurrentPorts().Open(path, error);
    if (platform::trace::Enabled()) {
        // The open as this layer saw it, where the backend did not say.
        namespace trace = platform::trace;
        const long long number = m_hPort ? TraceOpened(this) : 0;
        if (trace::Count("open") == opens) {
            trace::Record("open", {{"device", trace::Str(path)},
                                   {"ok", trace::Bool(m_hPort != nullptr)},
                                   {"error", trace::Num(m_hPort ? 0 : error)},
                                   {"cause", trace::Str(m_hPort ? "" : "the serial backend refused the open")},
                                   {"port", trace::Num(number)}});
        }
    }
    if (!m_hPort) {
        SerialTrace("CSerial::Open - CreateFile(%s) failed, GetLastError()==0x%08X", path, error);
        return false;
    }
    m_overlapped = platform::Overlapped{};
    m_hPort->CreateEvent();
    m_bOpen = true;
    return SetParams(baud, parity, dataBits, stopBits, dtr, rts);
}

bool CSerial::SetParams(std::int32_t baud, std::int32_t parity, std::int32_t dataBits, std::int32_t stopBits,
                        bool dtr, bool rts)
{
    if (!m_bOpen) {
        return false;
    }
    m_dMsPerChar = 1.0;
    if (!m_hPort) {
        return false;
    }

    platform::LineSettings dcb;
    if (!m_hPort->GetState(dcb)) {
        SerialTrace("CSerial::SetParams - GetCommState() failed, GetLastError()==0x%08X", m_hPort->LastError());
        return false;
    }
    const platform::LineSettings found = dcb;

    dcb.BaudRate = static_cast<std::uint32_t>(baud);
    dcb.fBinary = 1;
    dcb.fParity = parity != 'N' ? 1 : 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = dtr ? platform::DTR_CONTROL_ENABLE : platform::DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = rts ? platform::RTS_CONTROL_ENABLE : platform::RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;
    dcb.wReserved = 0;
    dcb.XonLim = 0;
    dcb.XoffLim = 0;
    dcb.ByteSize = static_cast<std::uint8_t>(dataBits & 0xFF);
    dcb.Parity = parity == 'E' ? platform::EVENPARITY : parity == 'O' ? platform::ODDPARITY : platform::NOPARITY;
    dcb.StopBits = stopBits == 1 ? platform::ONESTOPBIT : platform::TWOSTOPBITS;
    dcb.XonChar = 0;
    dcb.XoffChar = 1;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    const std::uint64_t settings = platform::trace::Count("settings");
    const std::uint64_t lines = platform::trace::Count("lines");
    const bool set = m_hPort->SetState(dcb);
    if (platform::trace::Enabled()) {
        // The settings as this layer asked for them, where the backend did
        // not say what it found and set.
        namespace trace = platform::trace;
        if (trace::Count("settings") == settings) {
            trace::Record("settings",
                          {{"found", SettingsJson(found)}, {"set", SettingsJson(dcb)}, {"ok", trace::Bool(set)}});
        }
        if (trace::Count("lines") == lines) {
            trace::Record("lines", {{"found", LinesJson(found)}, {"set", LinesJson(dcb)}, {"ok", trace::Bool(set)}});
        }
    }
    if (!set) {
        SerialTrace("CSerial::SetParams - SetCommState() failed, GetLastError()==0x%08X", m_hPort->LastError());
        return false;
    }

    const double bitsPerChar = 1.0 + dataBits + stopBits + (parity != 'N' ? 1 : 0);
    m_dMsPerChar = 1000.0 / (static_cast<double>(baud) / bitsPerChar);

    const platform::CommTimeouts timeouts{};  // the device never ends a transfer itself
    if (!m_hPort->SetTimeouts(timeouts)) {
        SerialTrace("CSerial::SetParams - SetCommTimeouts() failed, GetLastError()==0x%08X", m_hPort->LastError());
        return false;
    }
    return true;
}

bool CSerial::Close()
{
    if (!m_bOpen) {
        return false;
    }
    m_hPort->CloseEvent();
    m_hPort.reset();
    if (platform::trace::Enabled()) {
        TraceClosed(this);
    }
    m_bOpen = false;
    return true;
}

std::int32_t CSerial::BytesWaiting()
{
    if (!m_bOpen || !m_hPort) {
        return 0;
    }
    std::uint32_t errors = 0;
    std::uint32_t inQueue = 0;
    if (!m_hPort->ClearError(errors, inQueue)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::min<std::uint32_t>(inQueue, INT32_MAX));
}

std::int32_t CSerial::Read(std::uint8_t* buffer, std::int32_t count, std::uint32_t waitMs)
{
    if (!m_bOpen) {
        return 0;
    }
    const TracedCall traced(this, "read", buffer, count);
    std::uint32_t received = 0;
    m_overlapped.Offset = 0;
    m_overlapped.OffsetHigh = 0;

    std::uint32_t errors = 0;
    std::uint32_t inQueue = 0;
    m_hPort->ClearError(errors, inQueue);
    if (errors != 0) {
        SerialTrace("CSerial::Read - ClearCommError returns 0x%08X", errors);
    }

    const auto wanted = static_cast<std::uint32_t>(std::max<std::int32_t>(count, 0));
    switch (m_hPort->StartRead(buffer, wanted, received, m_overlapped)) {
    case IoStart::Completed:
        return traced.Done(static_cast<std::int32_t>(received));
    case IoStart::Failed:
        SerialTrace("CSerial::Read - ReadFile() failed, GetLastError()==0x%08X", m_hPort->LastError());
        return traced.Done(0);
    case IoStart::Pending:
        break;
    }

    switch (m_hPort->Wait(waitMs)) {
    case WaitResult::Signalled:
        if (!m_hPort->GetResult(received)) {
            SerialTrace("CSerial::Read - GetOverlappedResult() failed, GetLastError()==0x%08X",
                        m_hPort->LastError());
        }
        m_hPort->ResetEvent();
        return traced.Done(static_cast<std::int32_t>(received));
    case WaitResult::TimedOut:
        SerialTrace("CSerial::Read - WaitForSingleObject() timed out");
        m_hPort->EndTransfer();
        return traced.Done(0);
    case WaitResult::Failed:
        break;
    }
    m_hPort->EndTransfer();
    return traced.Done(0);
}

std::int32_t CSerial::Write(const std::uint8_t* buffer, std::int32_t count, std::uint32_t waitMs)
{
    if (!m_bOpen) {
        return 0;
    }
    const TracedCall traced(this, "write", buffer, count);
    platform::Clock& clock = platform::CurrentClock();
    std::uint32_t written = 0;
    const std::uint32_t start = clock.TickCount();
    m_overlapped.Offset = 0;
    m_overlapped.OffsetHigh = 0;

    std::uint32_t errors = 0;
    std::uint32_t inQueue = 0;
    m_hPort->ClearError(errors, inQueue);

    const auto wanted = static_cast<std::uint32_t>(std::max<std::int32_t>(count, 0));
    switch (m_hPort->StartWrite(buffer, wanted, written, m_overlapped)) {
    case IoStart::Completed:
        break;
    case IoStart::Failed:
        SerialTrace("CSerial::Write - WriteFile() failed, GetLastError()==0x%08X", m_hPort->LastError());
        return traced.Done(0);
    case IoStart::Pending:
        switch (m_hPort->Wait(waitMs)) {
        case WaitResult::Signalled:
            if (!m_hPort->GetResult(written)) {
                SerialTrace("CSerial::Write (writing data) - GetOverlappedResult() failed, GetLastError()==0x%08X",
                            m_hPort->LastError());
                return traced.Done(0);
            }
            m_hPort->ResetEvent();
            break;
        case WaitResult::TimedOut:
            SerialTrace("CSerial::Write (writing data) - WaitForSingleObject() timed out");
            m_hPort->EndTransfer();
            return traced.Done(0);
        case WaitResult::Failed:
            // No line; the line time is still waited out and nothing is reported written.
            m_hPort->EndTransfer();
            written = 0;
            break;
        }
        break;
    }

    // Pace to the line rate: never return before the requested bytes' line
    // time has passed since the write began.
    const std::uint32_t expected = LineTimeMs(count, m_dMsPerChar);
    const std::uint32_t elapsed = clock.TickCount() - start;
    if (elapsed < expected) {
        clock.Sleep(expected - elapsed);
    }
    return traced.Done(static_cast<std::int32_t>(written));
}

bool CSerial::ReadBack(const std::uint8_t* expected, std::int32_t length, std::int32_t verify, std::uint32_t waitMs)
{
    if (verify == 0) {
        PurgeInput();
        return true;
    }
    platform::Clock& clock = platform::CurrentClock();
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::max<std::int32_t>(length, 0)));
    std::int32_t matched = 0;
    bool mismatch = false;
    const std::uint32_t start = clock.TickCount();
    while (matched < length) {
        if (clock.TickCount() - start >= waitMs) {
            break;
        }
        const std::int32_t waiting = BytesWaiting();
        if (waiting == 0) {
            clock.Sleep(2);
            continue;
        }
        const std::int32_t n = std::min(waiting, length - matched);
        const std::int32_t got = Read(scratch.data(), n, waitMs);
        if (!std::equal(scratch.data(), scratch.data() + got, expected + matched)) {
            mismatch = true;
            break;
        }
        matched += got;
    }
    return matched >= length && !mismatch;
}

void CSerial::PurgeInput()
{
    std::uint8_t scratch[100];
    std::int32_t waiting = BytesWaiting();
    // Bounded: a line that keeps babbling could otherwise hold the caller
    // here for ever. The bound is far above anything a scanner sends at
    // once (a full READ reply is under 33 KiB).
    std::int32_t rounds = 0;
    constexpr std::int32_t maxRounds = 1000;  // 100 KB
    while (waiting != 0 && rounds++ < maxRounds) {
        Read(scratch, std::min<std::int32_t>(waiting, static_cast<std::int32_t>(sizeof scratch)), 1000);
        waiting = BytesWaiting();
    }
}
