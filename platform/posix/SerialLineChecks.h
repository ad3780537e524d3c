#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::posix {

// The error an open reports for a device that is a terminal but not a
// serial line: one this program must never take as the scanner's port.
constexpr int NOT_A_SERIAL_LINE = EMEDIUMTYPE;

enum class NotSerial {
    No,              // may be a serial line
    OwnTerminal,     // this process's controlling terminal (/dev/tty, its pts, a link to it)
    Console,         // /dev/console
    VirtualConsole,  // /dev/tty0 to /dev/tty63
    PtyMaster,       // /dev/ptmx, /dev/pts/ptmx, an old-style master
    Discipline,      // a line discipline other than the terminal's own is attached
};

// Whether the character device `rdev` is a terminal, told by its entry in
// the system's device folder (pseudo-terminal slaves, which have none, by
// their numbers); nothing where there is no entry.
std::optional<bool> IsTerminalNumber(dev_t rdev, const std::string& sys = "/sys");

// What the device number alone tells, before anything is opened.
// `ownTerminal` is this process's controlling terminal (0 for none).
NotSerial NotSerialByNumber(dev_t rdev, dev_t ownTerminal);

// This process's controlling terminal, from the proc folder's stat of
// itself; 0 when it has none.
dev_t ControllingTerminal(const std::string& proc = "/proc");

// What the open descriptor `fd` tells besides its number: whether it is
// this process's controlling terminal by any name (TIOCGSID), a
// pseudo-terminal's master (TIOCGPTN), or carries a line discipline other
// than N_TTY (TIOCGETD). Only asks; changes nothing.
NotSerial NotSerialOf(int fd);

// The plain cause, "not a serial line: ...".
std::string NotSerialCause(NotSerial what);

}  // namespace platform::posix
