#pragma once

#include "../CommDevice.h"
#include "PortWatch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

struct termios;

namespace platform::posix {

// Whether a file of type `mode` and device number `rdev` is the slave side
// of a pseudo-terminal: the only devices a build carrying the placeholder
// image may send it to (the scanner simulator serves one).
bool IsPseudoTerminalSlaveDevice(mode_t mode, dev_t rdev);

// The same for the open descriptor `fd`, told by the device itself, whatever
// name or link it was opened by.
bool IsPseudoTerminalSlave(int fd);

// A serial device driven with termios. Transfers are overlapped in the
// caller's sense without threads: a transfer moves what it can at once and
// the rest during Wait, which polls the device up to its limit. Error codes
// are errno values.
class PosixCommDevice final : public CommDevice {
public:
    // Opens `devicePath` for exclusive use: an flock keeps out every
    // program that honours it, root included, and TIOCEXCL other users
    // (root ignores it). Only then is the terminal made raw with echo off,
    // so that nothing that arrives is sent back. Then no other process may
    // have the device open (the far side of a pseudo-terminal aside), no
    // live UUCP lock file may name it, and it may not be the system console:
    // such a port is refused with EBUSY before a byte goes out, its settings
    // put back and its exclusive-use flag cleared. Last, its input is
    // purged. Null with `error` set when the device is missing, held, or not
    // a terminal. The line settings and modem lines found here are put back
    // at the close.
    static std::unique_ptr<PosixCommDevice> Open(const std::string& devicePath, std::uint32_t& error);

    ~PosixCommDevice() override;
    PosixCommDevice(const PosixCommDevice&) = delete;
    PosixCommDevice& operator=(const PosixCommDevice&) = delete;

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

    // A pseudo-terminal: the simulator always serves one, a scanner's cable
    // never is one.
    bool IsSimulator() const override;

    // Another open of the device, or its settings changed, since the open.
    std::string Intrusion() override { return m_watch ? m_watch->Look() : std::string(); }

    // The time-outs last set; the device always behaves as if all were zero.
    const CommTimeouts& Timeouts() const { return m_timeouts; }

private:
    explicit PosixCommDevice(int fd);

    enum class Transfer { None, Read, Write };
    enum class Progress { Done, Partial, Failed };

    IoStart Start(Transfer kind, std::uint8_t* readBuffer, const std::uint8_t* writeBuffer, std::uint32_t count,
                  std::uint32_t& done);
    // Moves what the device takes or gives without blocking.
    Progress Advance();
    void Finish(bool ok, std::uint32_t error);
    bool ReadLineErrors(std::uint32_t& errors);

    void RestoreFound();

    int m_fd;
    std::unique_ptr<PortWatch> m_watch;  // from the open to the close
    std::uint32_t m_lastError = 0;
    std::unique_ptr<termios> m_found;  // the settings found at the open
    std::optional<int> m_foundLines;  // TIOCM_* bits, where the device has modem lines
    LineSettings m_settings;
    CommTimeouts m_timeouts;

    bool m_eventOpen = false;
    bool m_signalled = false;

    // The transfer under way; its buffer is held only while it is pending.
    Transfer m_transfer = Transfer::None;
    std::uint8_t* m_readBuffer = nullptr;
    const std::uint8_t* m_writeBuffer = nullptr;
    std::uint32_t m_count = 0;
    std::uint32_t m_moved = 0;
    // Outcome of the last transfer that ended: moved count and error.
    bool m_resultKnown = false;
    bool m_resultOk = false;
    std::uint32_t m_resultError = 0;

    // Line-error counters as last reported, where the driver keeps them.
    bool m_countersKnown = false;
    int m_overrun = 0, m_bufferOverrun = 0, m_parity = 0, m_frame = 0, m_break = 0;
};

}  // namespace platform::posix
