#pragma once

#include <cstdint>
#include <functional>

// The Windows console's control events, as the command line answers them.
// Ctrl+C and Ctrl+Break raise the interrupt flag, as SIGINT does on Linux.
// A console window closed, a log-off and a shutdown take the terminal
// away: before the upload's header that ends the program as a hang-up
// does; from the header on the image goes out to its end with the output
// dropped. The system ends the process once the handler returns, or at
// its limit regardless, so the handler holds on while the upload
// finishes; when the limit would come first, it stops the upload and
// holds on until the port is closed.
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

// What the system allows a handler of `event` before it ends the process.
std::uint32_t ConsoleEventLimitMs(unsigned long event);

// The part of the limit kept back for the program to stop and close its
// port when the upload cannot finish in time.
inline constexpr std::uint32_t CONSOLE_CLOSE_MARGIN_MS = 1000;

// The handler's answer to `event` (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...):
// true when handled.
bool AnswerConsoleEvent(unsigned long event, const ConsoleWaits& waits, std::uint32_t limitMs);

}  // namespace cli
