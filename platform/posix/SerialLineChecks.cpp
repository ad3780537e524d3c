#include "SerialLineChecks.h"

#include <cstdio>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// Linux's numbers: /dev/tty, /dev/console and /dev/ptmx are major 5;
// the virtual consoles are major 4 below 64 (from 64 on, the same major
// numbers the 8250 serial ports); old-style pty masters are major 2.
constexpr unsigned TTYAUX_MAJOR = 5;
constexpr unsigned TTY_MAJOR = 4;
constexpr unsigned VIRTUAL_CONSOLES = 64;
constexpr unsigned BSD_PTY_MASTER_MAJOR = 2;
constexpr unsigned CONSOLE_MINOR = 1;
constexpr unsigned PTMX_MINOR = 2;

}  // namespace

std::optional<bool> IsTerminalNumber(dev_t rdev, const std::string& sys)
{
    constexpr unsigned PTY_SLAVE_FIRST_MAJOR = 136;
    constexpr unsigned PTY_SLAVE_LAST_MAJOR = 143;
    constexpr unsigned BSD_PTY_SLAVE_MAJOR = 3;
    const unsigned deviceMajor = ::major(rdev);
    if ((deviceMajor >= PTY_SLAVE_FIRST_MAJOR && deviceMajor <= PTY_SLAVE_LAST_MAJOR) ||
        deviceMajor == BSD_PTY_SLAVE_MAJOR) {
        return true;
    }
    const std::string entry = sys + "/dev/char/" + std::to_string(deviceMajor) + ":" + std::to_string(::minor(rdev));
    char subsystem[PATH_MAX];
    const ssize_t length = ::readlink((entry + "/subsystem").c_str(), subsystem, sizeof subsystem - 1);
    if (length <= 0) {
        return std::nullopt;  // no entry (a container's own sysfs, say): only the open can tell
    }
    const std::string target(subsystem, static_cast<std::size_t>(length));
    return target.ends_with("/tty");
}

NotSerial NotSerialByNumber(dev_t rdev, dev_t ownTerminal)
{
    const unsigned deviceMajor = ::major(rdev);
    const unsigned deviceMinor = ::minor(rdev);
    if (ownTerminal != 0 && rdev == ownTerminal) {
        return NotSerial::OwnTerminal;
    }
    if (deviceMajor == TTYAUX_MAJOR) {
        if (deviceMinor == CONSOLE_MINOR) {
            return NotSerial::Console;
        }
        return deviceMinor == PTMX_MINOR ? NotSerial::PtyMaster : NotSerial::OwnTerminal;  // 5:0 is /dev/tty
    }
    if (deviceMajor == TTY_MAJOR && deviceMinor < VIRTUAL_CONSOLES) {
        return NotSerial::VirtualConsole;
    }
    if (deviceMajor == BSD_PTY_MASTER_MAJOR) {
        return NotSerial::PtyMaster;
    }
    return NotSerial::No;
}

namespace {

// The controlling terminal among the standard descriptors, where one of
// them is it; 0 otherwise.
dev_t ControllingTerminalOfStandardDescriptors()
{
    for (const int fd : {0, 1, 2}) {
        pid_t group = 0;
        struct stat node {};
        if (::ioctl(fd, TIOCGPGRP, &group) == 0 && ::fstat(fd, &node) == 0 && S_ISCHR(node.st_mode)) {
            return node.st_rdev;
        }
    }
    return 0;
}

dev_t ControllingTerminalOfProc(const std::string& proc)
{
    char text[1024] = {};
    std::FILE* stat = std::fopen((proc + "/self/stat").c_str(), "re");
    if (stat == nullptr) {
        return 0;
    }
    const std::size_t length = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // "pid (name) state ppid pgrp session tty_nr ...": the name may hold
    // anything, so the fields are counted after its last parenthesis.
    const std::string line(text, length);
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    char state = 0;
    long ppid = 0;
    long group = 0;
    long session = 0;
    long ttyNumber = 0;
    if (std::sscanf(line.c_str() + end + 1, " %c %ld %ld %ld %ld", &state, &ppid, &group, &session, &ttyNumber) != 5 ||
        ttyNumber <= 0) {
        return 0;
    }
    const auto number = static_cast<unsigned long>(ttyNumber);
    return ::makedev((number >> 8) & 0xfff, (number & 0xff) | ((number >> 12) & 0xfff00));
}

}  // namespace

dev_t ControllingTerminal(const std::string& proc)
{
    // An emulator's proc folder may give no terminal number: the standard
    // descriptors then tell, where one of them is the terminal.
    const dev_t fromProc = ControllingTerminalOfProc(proc);
    return fromProc != 0 ? fromProc : ControllingTerminalOfStandardDescriptors();
}

NotSerial NotSerialOf(int fd)
{
    struct stat node {};
    if (::fstat(fd, &node) == 0 && S_ISCHR(node.st_mode)) {
        if (const NotSerial byNumber = NotSerialByNumber(node.st_rdev, ControllingTerminal());
            byNumber != NotSerial::No) {
            return byNumber;
        }
    }
    int index = 0;
    if (::ioctl(fd, TIOCGPTN, &index) == 0) {
        return NotSerial::PtyMaster;  // only a master answers it
    }
    // A terminal tells its session and its foreground group only to the
    // processes it controls (asked both ways: an emulator may pass on one).
    pid_t session = 0;
    pid_t group = 0;
    if (::ioctl(fd, TIOCGSID, &session) == 0 || ::ioctl(fd, TIOCGPGRP, &group) == 0) {
        return NotSerial::OwnTerminal;
    }
    int discipline = N_TTY;
    if (::ioctl(fd, TIOCGETD, &discipline) == 0 && discipline != N_TTY) {
        return NotSerial::Discipline;
    }
    return NotSerial::No;
}

std::string NotSerialCause(NotSerial what)
{
    switch (what) {
    case NotSerial::No:
        return {};
    case NotSerial::OwnTerminal:
        return "not a serial line: it is this program's own terminal";
    case NotSerial::Console:
        return "not a serial line: it is the system console";
    case NotSerial::VirtualConsole:
        return "not a serial line: it is a virtual console";
    case NotSerial::PtyMaster:
        return "not a serial line: it is the master side of a pseudo-terminal";
    case NotSerial::Discipline:
        return "not a serial line: another program uses it as a network or device link (a line discipline "
               "other than a terminal's is attached, as pppd, slcand or hciattach attach one)";
    }
    return {};
}

}  // namespace platform::posix
