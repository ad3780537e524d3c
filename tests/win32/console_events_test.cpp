// The console's events that take the terminal away (a closed console
// window, a log-off, a shutdown), through the handler's own code with
// doubles for its waits: Wine sends none of them to a program run here.
// The upload runs in virtual time on this thread, as the command line runs
// it; the handler on a thread of its own, as the system runs it.
#include "cli/CommandLine.h"
#include "cli/ConsoleEvents.h"
#include "cli/ExitStatus.h"
#include "cli/Interrupt.h"
#include "platform/PowerGuard.h"
#include "platform/Services.h"
#include "platform/fake/FakePower.h"
#include "support/MemoryTerminal.h"
#include "support/SimLine.h"

#include "platform/win32/Win32Api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr std::uint64_t IMAGE_BYTES = 27038;

struct Outcome {
    int status = -1;
    bool handled = false;
    bool waitedForTheImage = false;
    bool stoppedTheUpload = false;
    bool portClosedInTime = false;
    std::uint64_t imageBytes = 0;
    bool imageComplete = false;
    bool portOpen = true;
    bool guardGoneAtReturn = false;  // the port closed, the upload let go
};

// An update with the console event `event` at 30 % of the image; the
// handler's upload wait reaches the system's limit before the image's end
// when `limitFirst`.
Outcome RunUpdate(DWORD event, bool limitFirst)
{
    sim::ScannerConfig config;
    config.mode = sim::ScannerMode::Auto;
    test::SimLine line(config, 5);
    line.clock.SetCostPerTick(1);
    platform::ScopedServices services(line.clock, line.ports);
    platform::fake::FakePower power(line.clock);
    platform::ScopedPower use(power);
    testing_support::MemoryTerminal terminal;
    terminal.inputIsTerminal = true;
    terminal.input = {""};

    Outcome outcome;
    std::atomic<bool> waiting{false};
    cli::ConsoleWaits waits;
    waits.uploadEnd = [&](std::uint32_t ms) {
        waiting = true;
        if (limitFirst) {
            return false;  // the limit, at once
        }
        outcome.waitedForTheImage = cli::WaitForUploadEnd(ms);
        return outcome.waitedForTheImage;
    };
    waits.portClosed = [&](std::uint32_t ms) {
        outcome.stoppedTheUpload = true;
        outcome.portClosedInTime = platform::PowerGuard::WaitUntilReleased(ms);
        return outcome.portClosedInTime;
    };
    std::promise<void> programEnded;
    waits.programEnd = [ended = programEnded.get_future().share()](std::uint32_t ms) {
        ended.wait_for(std::chrono::milliseconds(ms));
    };

    std::future<bool> handler;
    line.clock.OnAdvance([&](std::uint64_t) {
        const std::uint64_t bytes = line.model.Record().imageBytes;
        if (!handler.valid() && bytes > IMAGE_BYTES * 3 / 10) {
            // The session marks the upload's span from its header; the
            // handler alone is under test here.
            cli::SetUploadRunning(true);
            handler = std::async(std::launch::async, [&] {
                const bool handled = cli::AnswerConsoleEvent(event, waits, cli::ConsoleEventLimitMs(event));
                // The system ends the process right after this.
                outcome.guardGoneAtReturn = !platform::PowerGuard::Active();
                return handled;
            });
            // The system's thread is in the handler before the upload goes on.
            for (int i = 0; i < 2000 && !waiting; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (limitFirst) {
                for (int i = 0; i < 2000 && !cli::InterruptRequested(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
        if (bytes == IMAGE_BYTES && cli::UploadRunning()) {
            cli::SetUploadRunning(false);
        }
    });
    outcome.status = cli::RunCommandLine({"update", "--port", "COM5", "--yes"}, terminal);
    cli::SetUploadRunning(false);
    programEnded.set_value();
    outcome.handled = handler.valid() && handler.get();
    line.clock.OnAdvance({});
    outcome.imageBytes = line.model.Record().imageBytes;
    outcome.imageComplete = line.model.ImageComplete();
    outcome.portOpen = line.ports.Record().open;
    cli::ClearInterrupt();
    cli::ClearTerminalLost();
    return outcome;
}

TEST(ConsoleEventsTest, AClosedConsoleLetsTheImageFinishWithinTheLimit)
{
    for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        const Outcome o = RunUpdate(event, false);
        EXPECT_TRUE(o.handled);
        EXPECT_TRUE(o.waitedForTheImage);
        EXPECT_FALSE(o.stoppedTheUpload);
        EXPECT_TRUE(o.guardGoneAtReturn);
        EXPECT_TRUE(o.imageComplete);
        EXPECT_EQ(o.imageBytes, IMAGE_BYTES);
        EXPECT_FALSE(o.portOpen);
        // Not stopped: the image went out, only the output may be lost.
        EXPECT_TRUE(o.status == cli::EXIT_DONE || o.status == cli::EXIT_OUTPUT) << o.status;
    }
}

TEST(ConsoleEventsTest, WhenTheLimitComesFirstThePortIsClosedBeforeTheHandlerReturns)
{
    const Outcome o = RunUpdate(CTRL_CLOSE_EVENT, true);
    EXPECT_TRUE(o.handled);
    EXPECT_TRUE(o.stoppedTheUpload);
    EXPECT_TRUE(o.portClosedInTime);
    EXPECT_TRUE(o.guardGoneAtReturn);
    EXPECT_FALSE(o.portOpen);
    EXPECT_FALSE(o.imageComplete);
    EXPECT_LT(o.imageBytes, IMAGE_BYTES / 2);
    EXPECT_EQ(o.status, cli::EXIT_SIGNAL_BASE + 1);
}

TEST(ConsoleEventsTest, LimitsAndTheEventsLeftToOthers)
{
    // The system ends the process 5 s after a console closes.
    EXPECT_LE(cli::ConsoleEventLimitMs(CTRL_CLOSE_EVENT), 5000u);
    EXPECT_GT(cli::ConsoleEventLimitMs(CTRL_CLOSE_EVENT), cli::CONSOLE_CLOSE_MARGIN_MS);
    cli::ConsoleWaits none;
    EXPECT_TRUE(cli::AnswerConsoleEvent(CTRL_C_EVENT, none, 5000));
    EXPECT_EQ(cli::InterruptSignal(), 2);
    cli::ClearInterrupt();
    EXPECT_FALSE(cli::AnswerConsoleEvent(7, none, 5000));  // not ours
    EXPECT_FALSE(cli::InterruptRequested());
}

}  // namespace
