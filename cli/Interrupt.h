#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <functional>
#include <stdexcept>

// Ctrl+C (and on Linux a hang-up or termination signal) only raises a flag;
// the program notices it at its next tick or pause and unwinds with an
// Interrupted exception, so that every port and window is closed by its
// owner on the way out. A port left open by an abrupt exit would keep its
// exclusive-use flag on a terminal that outlives the program.
namespace cli {

class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// Routes the interrupt signals (Ctrl+C, Ctrl+\ and SIGTERM) to the flag. Once per program.
void InstallInterruptHandlers();

// Raises and lowers the flag (the handlers raise it; tests may too), with
// the number of the signal that asked (SIGINT for Ctrl+C).
void RequestInterrupt(int signal = 2);
void ClearInterrupt();
bool InterruptRequested();
// The signal of the request; 0 when there is none.
int InterruptSignal();

// A resize of the terminal (SIGWINCH) only raises a flag of its own too;
// the clock answers it at its next tick with its redraw action.
void RequestRedraw();

// The terminal can go away under the program: a hang-up (SIGHUP), or on
// Windows a console window closed, a log-off or a shutdown. Before the
// upload's header is out that ends the program as an interrupt does. From
// the header on it does not: the image goes out to its end, what would be
// written is dropped, and the program then exits with the status of output
// that could not be written, read from the lost terminal itself (standard
// output may be a file that took every write). Ctrl+C, Ctrl+\ and SIGTERM
// still stop an upload: they are the owner's own choice.
//
// Says the terminal is gone. Safe in a signal handler and from any thread
// (a console control handler). `signal` is the signal the program ends with
// when no upload runs: SIGHUP (1), also for the Windows console events.
void ReportTerminalLost(int signal = 1);
bool TerminalLost();
// Forgets a lost terminal (tests).
void ClearTerminalLost();

// The upload's span, from the header's first byte to the image's end (or its
// failure): set by the session, read by the handlers.
void SetUploadRunning(bool running);
bool UploadRunning();

// Sets the span for its own lifetime.
class UploadSpan {
public:
    UploadSpan() { SetUploadRunning(true); }
    ~UploadSpan() { SetUploadRunning(false); }
    UploadSpan(const UploadSpan&) = delete;
    UploadSpan& operator=(const UploadSpan&) = delete;
};

// Ctrl+Z (SIGTSTP) during the span does not stop the program; it only
// raises a flag of its own, which the clock answers at its next tick with
// its pause action (a line that says the upload goes on).
void RequestPause();

// What the system's handlers change for the span (the POSIX job-control
// signals), set by InstallInterruptHandlers; called with true as the span
// begins and false as it ends.
void SetUploadSpanHook(void (*hook)(bool running));

// Waits, for at most `limitMs` of real time, until no upload runs: true
// when none runs (any more). For a handler that must hold the process
// until the image is out (a closed console window). Not in a signal
// handler.
bool WaitForUploadEnd(std::uint32_t limitMs);

// Throws Interrupted once the flag is up.
void CheckInterrupt();

// A clock that checks the flag at every tick and around every pause, so a
// handler that waits on the clock ends with Interrupted at its next step.
class InterruptibleClock final : public platform::Clock {
public:
    explicit InterruptibleClock(platform::Clock& inner) : m_inner(inner) {}

    std::uint32_t TickCount() override;
    void Sleep(std::uint32_t ms) override;

    // What a resize of the terminal redraws (the progress bar).
    void OnRedraw(std::function<void()> redraw) { m_redraw = std::move(redraw); }
    // What answers a pause asked for during the upload.
    void OnPause(std::function<void()> pause) { m_pause = std::move(pause); }

private:
    void Check();

    platform::Clock& m_inner;
    std::function<void()> m_redraw;
    std::function<void()> m_pause;
};

}  // namespace cli
