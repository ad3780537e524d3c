#include "PosixCommDevice.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

namespace platform::posix {

PosixCommDevice::PosixCommDevice(int fd) : m_fd(fd) {}

bool IsPseudoTerminalSlaveDevice(mode_t mode, dev_t rdev)
{
    // Linux numbers pseudo-terminal slaves 136-143 (Unix 98) and 3 (the
    // old BSD ones); a serial port or a USB adapter is never among them.
    constexpr unsigned UNIX98_PTY_SLAVE_FIRST = 136;
    constexpr unsigned UNIX98_PTY_SLAVE_LAST = 143;
    constexpr unsigned BSD_PTY_SLAVE = 3;
    if (!S_ISCHR(mode)) {
        return false;
    }
    const unsigned deviceMajor = major(rdev);
    return (deviceMajor >= UNIX98_PTY_SLAVE_FIRST && deviceMajor <= UNIX98_PTY_SLAVE_LAST) ||
           deviceMajor == BSD_PTY_SLAVE;
}

bool IsPseudoTerminalSlave(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && IsPseudoTerminalSlaveDevice(status.st_mode, status.st_rdev);
}

bool PosixCommDevice::IsSimulator() const
{
    return IsPseudoTerminalSlave(m_fd);
}

bool PosixCommDevice::SetTimeouts(const CommTimeouts& timeouts)
{
    // Transfers here always run until all bytes have moved, as with all-zero
    // time-outs; the caller's wait is the only bound. Kept for Timeouts().
    m_timeouts = timeouts;
    return true;
}

}  // namespace platform::posix
