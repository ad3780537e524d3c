#pragma once

// What the parts of PosixCommDevice share about the line: its speeds, its
// quiet settings and its modem lines. Not for use outside them.

#include <cstdint>
#include <string>
#include <termios.h>

namespace platform::posix::line {

// The termios speed for `baud`; false where there is none.
bool SpeedForBaud(std::uint32_t baud, speed_t& speed);
// The baud rate of a termios speed; 0 where it is not one of ours.
std::uint32_t BaudForSpeed(speed_t speed);

// Devices without modem lines or error counters (pseudo-terminals among
// them) refuse those requests this way; that is not a fault of the line.
bool NotSupported(int error);

// Asserts or drops one modem line (TIOCM_DTR, TIOCM_RTS): 0 or an errno.
int SetModemLine(int fd, int line, bool on);

// Raw input and output, echo off: no byte that arrives is sent back or
// changed. Only clears flags, so the settings of a port held already by a
// program that set it raw stay as they are.
void MakeQuiet(termios& attributes);

// For the trace: the line settings and the modem lines as JSON objects.
std::string SettingsJson(const termios& attributes);
std::string LinesJson(int lines);

}  // namespace platform::posix::line
