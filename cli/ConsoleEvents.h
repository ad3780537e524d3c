#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// The Windows console's control events, as the command line answers them.
// Ctrl+C and Ctrl+Break raise the interrupt flag, as SIGINT does on Linux.
// A console window closed takes the terminal away: before the upload's
// header that ends the program as a hang-up does; from the header on the
// image goes out to its end with the output dropped. The system ends the
// process once the handler returns, or at its limit regardless (the
// hung-application time-out, 5 s unless the machine's owner changed it), so
// the handler holds on while the upload finishes; when the limit would come
// first, it stops the upload and holds on until the port is closed.
//
// A log-off or a shutdown is no console event here: a program that loads
// user32, as this one does for its windows, never gets CTRL_LOGOFF_EVENT or
// CTRL_SHUTDOWN_EVENT; its windows get WM_QUERYENDSESSION and WM_ENDSESSION
// instead (platform/win32/Win32SessionWindow). The handler leaves both
// events to the next handler, the system's default.
namespace cli {

// What the handler waits for. The system's own waits by default; a test
// puts its doubles in.
struct ConsoleWaits {
    // The upload's span to end, at most `ms`; true when no upload runs.
    std::function<bool(std::uint32_t ms)> uploadEnd;
    // The port to be closed (the power guard let go), at most `ms`.
    std::function<bool(std::uint32_t ms)> portClosed;
    // `ms` for the program to end on its own: its exit ends this wait.
    std::function<void(std::uint32_t ms)> programEnd;
};
ConsoleWaits SystemConsoleWaits();

// The system's hung-application time-out (SPI_GETHUNGAPPTIMEOUT) in ms;
// empty when the system does not say.
using HungAppTimeout = std::function<std::optional<std::uint32_t>()>;
HungAppTimeout SystemHungAppTimeout();

// What the system allows a handler of `event` before it ends the process:
// for a closed console the hung-application time-out, 5000 ms where the
// system does not say. 0 for the events the handler does not hold.
inline constexpr std::uint32_t DEFAULT_HUNG_APP_TIMEOUT_MS = 5000;
std::uint32_t ConsoleEventLimitMs(unsigned long event, const HungAppTimeout& timeout = SystemHungAppTimeout());

// The part of the limit kept back for the program to stop and close its
// port when the upload cannot finish in time (all of it when the limit is
// shorter still): the close itself takes a few ms, the rest is the upload's
// way to its next step.
inline constexpr std::uint32_t CONSOLE_CLOSE_MARGIN_MS = 1000;

// The handler's answer to `event` (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...):
// true when handled.
bool AnswerConsoleEvent(unsigned long event, const ConsoleWaits& waits, std::uint32_t limitMs);

// On an interactive desktop the upload shows the window program's own
// progress window ("Updating DSP"), which holds a log-off or restart off
// with the reason the shutdown screen lists; elsewhere a hidden window lets
// the session end and closes the port first (platform/win32/
// Win32SessionWindow). Sets what that window looks like and moves its bar
// with the console's. InstallInterruptHandlers does it.
void ShowUploadOnDesktop();

}  // namespace cli
