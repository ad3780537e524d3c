#pragma once

#include "CommDevice.h"

#include <string>

// What the product asks of the machine it runs on, beyond the clock: its
// serial ports and its own name. One backend provides them: posix/ on Linux,
// win32/ on Windows.
namespace platform {

// This machine's serial ports, opened by the product's device path.
CommPorts& SystemPorts();

// The running program's file name without its folder and extension
// ("VRT58DSPUpdater"); `fallback` when the system cannot tell.
std::string ExecutableName(const std::string& fallback);

// Opens /dev/null onto each of descriptors 0, 1 and 2 that the program was
// started with closed, before anything else opens a file: else the next
// open (a serial port) would take that number, and a write meant for the
// terminal would go to the port. Nothing to do where the system has no
// such numbering.
void ReserveStandardDescriptors();

}  // namespace platform
