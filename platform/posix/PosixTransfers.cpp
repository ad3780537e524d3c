// The reads and writes, overlapped in the caller's sense without threads,
// and the line's error counters.
#include "PosixCommDevice.h"

#include "PosixLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace platform::posix {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Line-error bits as the serial port object expects them.
constexpr std::uint32_t CE_RXOVER = 0x0001;
constexpr std::uint32_t CE_OVERRUN = 0x0002;
constexpr std::uint32_t CE_RXPARITY = 0x0004;
constexpr std::uint32_t CE_FRAME = 0x0008;
constexpr std::uint32_t CE_BREAK = 0x0010;

}  // namespace

bool PosixCommDevice::CreateEvent()
{
    m_eventOpen = true;
    m_signalled = false;
    return true;
}

void PosixCommDevice::CloseEvent()
{
    m_eventOpen = false;
    m_signalled = false;
}

void PosixCommDevice::ResetEvent()
{
    m_signalled = false;
}

bool PosixCommDevice::ReadLineErrors(std::uint32_t& errors)
{
    errors = 0;
    serial_icounter_struct counters{};
    if (ioctl(m_fd, TIOCGICOUNT, &counters) != 0) {
        return line::NotSupported(errno);
    }
    if (m_countersKnown) {
        if (counters.buf_overrun != m_bufferOverrun) {
            errors |= CE_RXOVER;
        }
        if (counters.overrun != m_overrun) {
            errors |= CE_OVERRUN;
        }
        if (counters.parity != m_parity) {
            errors |= CE_RXPARITY;
        }
        if (counters.frame != m_frame) {
            errors |= CE_FRAME;
        }
        if (counters.brk != m_break) {
            errors |= CE_BREAK;
        }
    }
    m_countersKnown = true;
    m_bufferOverrun = counters.buf_overrun;
    m_overrun = counters.overrun;
    m_parity = counters.parity;
    m_frame = counters.frame;
    m_break = counters.brk;
    return true;
}

bool PosixCommDevice::ClearError(std::uint32_t& errors, std::uint32_t& inQueue)
{
    errors = 0;
    inQueue = 0;
    std::uint32_t mask = 0;
    int queued = 0;
    if (!ReadLineErrors(mask) || ioctl(m_fd, FIONREAD, &queued) != 0) {
        m_lastError = static_cast<std::uint32_t>(errno);
        return false;
    }
    errors = mask;
    inQueue = queued > 0 ? static_cast<std::uint32_t>(queued) : 0;
    return true;
}

IoStart PosixCommDevice::StartRead(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done,
                                   Overlapped& /*overlapped*/)
{
    return Start(Transfer::Read, buffer, nullptr, count, done);
}

IoStart PosixCommDevice::StartWrite(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done,
                                    Overlapped& /*overlapped*/)
{
    return Start(Transfer::Write, nullptr, buffer, count, done);
}

IoStart PosixCommDevice::Start(Transfer kind, std::uint8_t* readBuffer, const std::uint8_t* writeBuffer,
                               std::uint32_t count, std::uint32_t& done)
{
    // One transfer at a time: a transfer left pending is let go of here so
    // its buffer can never be touched again.
    EndTransfer();
    done = 0;
    m_signalled = false;
    m_transfer = kind;
    m_readBuffer = readBuffer;
    m_writeBuffer = writeBuffer;
    m_count = count;
    m_moved = 0;
    switch (Advance()) {
    case Progress::Done:
        Finish(true, 0);
        done = m_moved;
        return IoStart::Completed;
    case Progress::Failed:
        Finish(false, m_lastError);
        m_signalled = false;
        return IoStart::Failed;
    case Progress::Partial:
        break;
    }
    m_lastError = ERROR_IO_PENDING;
    return IoStart::Pending;
}

PosixCommDevice::Progress PosixCommDevice::Advance()
{
    while (m_moved < m_count) {
        const std::size_t left = m_count - m_moved;
        const ssize_t n = m_transfer == Transfer::Read ? ::read(m_fd, m_readBuffer + m_moved, left)
                                                       : ::write(m_fd, m_writeBuffer + m_moved, left);
        if (n > 0) {
            m_moved += static_cast<std::uint32_t>(n);
        } else if (n == 0) {
            if (m_transfer == Transfer::Read) {
                m_lastError = EIO;  // end of file on a terminal: the far side hung up
                return Progress::Failed;
            }
            return Progress::Partial;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Progress::Partial;
        } else if (errno != EINTR) {
            m_lastError = static_cast<std::uint32_t>(errno);
            return Progress::Failed;
        }
    }
    return Progress::Done;
}

void PosixCommDevice::Finish(bool ok, std::uint32_t error)
{
    m_transfer = Transfer::None;
    m_readBuffer = nullptr;
    m_writeBuffer = nullptr;
    m_resultKnown = true;
    m_resultOk = ok;
    m_resultError = error;
    m_signalled = true;
}

WaitResult PosixCommDevice::Wait(std::uint32_t ms)
{
    if (!m_eventOpen) {
        m_lastError = EINVAL;
        return WaitResult::Failed;
    }
    if (m_signalled) {
        return WaitResult::Signalled;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    if (m_transfer == Transfer::None) {
        // Nothing can signal the event: the whole limit passes.
        for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
            std::this_thread::sleep_for(deadline - now);
        }
        return WaitResult::TimedOut;
    }

    const short ready = m_transfer == Transfer::Read ? POLLIN : POLLOUT;
    bool woken = false;
    for (;;) {
        const std::uint32_t before = m_moved;
        switch (Advance()) {
        case Progress::Done:
            Finish(true, 0);
            return WaitResult::Signalled;
        case Progress::Failed:
            Finish(false, m_lastError);
            return WaitResult::Failed;
        case Progress::Partial:
            break;
        }
        // Checked after a last attempt, so bytes the device took just
        // before the limit (a late POLLOUT) still count.
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            return WaitResult::TimedOut;
        }
        if (woken && m_moved == before) {
            // Woken without progress: do not spin on a device that keeps
            // reporting ready.
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(std::chrono::milliseconds(1), deadline - now));
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        pollfd descriptor{m_fd, ready, 0};
        const int polled = poll(&descriptor, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (polled < 0 && errno != EINTR) {
            m_lastError = static_cast<std::uint32_t>(errno);
            Finish(false, m_lastError);
            return WaitResult::Failed;
        }
        woken = polled > 0;
        if (polled > 0 && (descriptor.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // Take what is still there; a transfer it does not finish has
            // lost its line.
            const Progress last = Advance();
            if (last == Progress::Done) {
                Finish(true, 0);
                return WaitResult::Signalled;
            }
            if (last == Progress::Partial) {
                m_lastError = EIO;
            }
            Finish(false, m_lastError);
            return WaitResult::Failed;
        }
    }
}

bool PosixCommDevice::GetResult(std::uint32_t& done)
{
    done = 0;
    if (m_transfer != Transfer::None) {
        m_lastError = EINPROGRESS;
        return false;
    }
    if (!m_resultKnown) {
        m_lastError = EINVAL;
        return false;
    }
    if (!m_resultOk) {
        m_lastError = m_resultError;
        return false;
    }
    done = m_moved;
    return true;
}

void PosixCommDevice::EndTransfer()
{
    if (m_transfer == Transfer::None) {
        return;
    }
    m_transfer = Transfer::None;
    m_readBuffer = nullptr;
    m_writeBuffer = nullptr;
    m_moved = 0;
    m_resultKnown = true;
    m_resultOk = false;
    m_resultError = ECANCELED;
}

}  // namespace platform::posix
