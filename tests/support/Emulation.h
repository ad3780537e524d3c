// What differs, seen from a test, when the program under test runs under
// qemu-user (the arm label runs the arm64 build that way on this machine).
// Only the tests that meet such a difference ask; natively every answer is
// the kernel's own.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace testing_support {

// The emulator that runs this test program (the arm label sets
// VRT_EMULATOR to its file name); empty when it runs natively. To the
// kernel, and so to anyone reading /proc, the process is the emulator.
inline std::string Emulator()
{
    const char* name = std::getenv("VRT_EMULATOR");
    return name != nullptr ? name : "";
}

// This test program's name as other processes see it in /proc.
inline std::string NameInProc(const std::string& program)
{
    const std::string emulator = Emulator();
    return emulator.empty() ? program : emulator;
}

// Whether a terminal's exclusive flag (TIOCEXCL) is set; nothing where it
// cannot be read: qemu-user does not implement TIOCGEXCL (ENOSYS). Then
// the product cannot see another program's flag either, and as root only
// the lock keeps a second opener out.
inline std::optional<bool> ExclusiveFlag(int fd)
{
    int exclusive = -1;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        if (errno != ENOSYS) {
            ADD_FAILURE() << "TIOCGEXCL failed with error " << errno;
        }
        return std::nullopt;
    }
    return exclusive != 0;
}

// Whether TIOCGEXCL answers here at all.
inline bool ExclusiveFlagReadable()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return true;  // no terminal to ask: let the test meet what it meets
    }
    int exclusive = 0;
    const bool readable = ::ioctl(master, TIOCGEXCL, &exclusive) == 0 || errno != ENOSYS;
    ::close(master);
    return readable;
}

}  // namespace testing_support
