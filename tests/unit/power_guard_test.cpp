// Sleep, shutdown and log-off are held off while UPDATE uploads, and only
// then: taken at the click, released the moment the upload ends, before
// the box that ends it, however it ends. TEST takes nothing.
#include "cli/CommandLine.h"
#include "cli/Interrupt.h"
#include "platform/PowerGuard.h"
#include "platform/fake/FakePower.h"
#include "support/AppHarness.h"
#include "support/MemoryTerminal.h"
#include "support/SimLine.h"

#include <gtest/gtest.h>

using namespace platform;
using testing_support::AppHarness;

namespace {

constexpr const char* kReason = "Updating the scanner's DSP firmware";

enum class Way { Done, PortHeld, Placeholder, NoSync, LineGone };

struct Press {
    std::uint64_t pressedAt = 0;
    std::uint64_t endedAt = 0;
    std::size_t boxes = 0;          // boxes after the test's
    bool heldDuringBox = false;     // at any of them
    bool heldAtEveryWrite = true;   // of the upload
    bool heldAfterTest = false;
};

// Tests COM1 (allowed), then presses UPDATE with the scanner arranged for `way`.
Press RunUpdate(AppHarness& h, fake::FakePower& power, Way way)
{
    h.clock.SetCostPerTick(1);
    CUpdaterDlg dlg(nullptr, g_firmwareImage, way == Way::Placeholder);
    h.NormalScanner(0x01, 0x13);
    Press press;
    h.Run(dlg, [&](testwin::TestDialog& d) {
        ASSERT_TRUE(d.Click(IDC_TEST));
        press.heldAfterTest = power.Held() || !power.Events().empty();
        h.peer.chunks.clear();
        h.peer.onReceive = [&](testing_support::ScriptedPeer&, std::span<const std::uint8_t>, std::uint64_t) {
            press.heldAtEveryWrite = press.heldAtEveryWrite && power.Held();
        };
        h.windows.OnMessageBox([&](const testwin::MessageBoxRecord&) {
            ++press.boxes;
            press.heldDuringBox = press.heldDuringBox || power.Held();
        });
        h.ports.SetSimulator(way != Way::Placeholder);
        h.ports.SetHeld(way == Way::PortHeld);
        if (way != Way::NoSync) {
            h.peer.Send({'U'}, h.clock.Now() + 150);
        }
        if (way == Way::LineGone) {
            h.peer.hangUpAt = h.clock.Now() + 10000;
        }
        press.pressedAt = h.clock.Now();
        ASSERT_TRUE(d.Click(IDC_UPDATE));
        press.endedAt = h.clock.Now();
    });
    return press;
}

TEST(PowerGuardTest, UpdateHoldsFromTheClickUntilTheUploadEndsWhicheverWayItEnds)
{
    const struct {
        Way way;
        const char* name;
        std::size_t boxes;
    } cases[] = {
        {Way::Done, "done", 0},
        {Way::PortHeld, "port held", 1},
        {Way::Placeholder, "placeholder refused", 1},
        {Way::NoSync, "no sync", 1},
        {Way::LineGone, "line gone part way", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        fake::FakePower power(h.clock);
        ScopedPower use(power);
        const Press press = RunUpdate(h, power, c.way);

        EXPECT_FALSE(press.heldAfterTest);
        ASSERT_EQ(power.Events().size(), 2u);
        EXPECT_TRUE(power.Events()[0].hold);
        EXPECT_EQ(power.Events()[0].why, kReason);
        EXPECT_EQ(power.Events()[0].at, press.pressedAt);
        EXPECT_FALSE(power.Events()[1].hold);
        EXPECT_FALSE(power.Held());
        EXPECT_FALSE(PowerGuard::Active());
        EXPECT_EQ(press.boxes, c.boxes);
        EXPECT_FALSE(press.heldDuringBox);
        EXPECT_TRUE(press.heldAtEveryWrite);
        if (c.way == Way::Done) {
            // Nothing after the last chunk's pause takes time.
            EXPECT_EQ(power.Events()[1].at, press.endedAt);
            EXPECT_EQ(h.peer.Written().size(), 6u + 27038u);
        }
    }
}

TEST(PowerGuardTest, WithoutTheServiceTheUploadGoesOnAndTheWindowSaysNothing)
{
    AppHarness h;
    fake::FakePower power(h.clock);
    power.SetAvailable(false);
    ScopedPower use(power);
    const Press press = RunUpdate(h, power, Way::Done);
    EXPECT_EQ(press.boxes, 0u);
    EXPECT_EQ(h.peer.Written().size(), 6u + 27038u);
    EXPECT_TRUE(h.Main().Control(IDC_DONE_TEXT)->visible);
}

TEST(PowerGuardTest, SessionEndedAnywayClosesThePortAtOnceAndStopsWithoutABox)
{
    AppHarness h;
    fake::FakePower power(h.clock);
    ScopedPower use(power);
    // The window system hears of it while the bar moves, about 30 chunks in.
    bool portOpenAfter = true;
    std::uint64_t endAt = UINT64_MAX;
    h.clock.OnAdvance([&](std::uint64_t now) {
        if (now >= endAt && PowerGuard::Active()) {
            endAt = UINT64_MAX;
            PowerGuard::EndSession();
            portOpenAfter = h.ports.Record().open;
        }
    });
    h.clock.SetCostPerTick(1);
    CUpdaterDlg dlg;
    h.NormalScanner(0x01, 0x13);
    h.Run(dlg, [&](testwin::TestDialog& d) {
        d.Click(IDC_TEST);
        h.peer.onReceive = {};
        h.peer.Send({'U'}, h.clock.Now() + 150);
        endAt = h.clock.Now() + 5000;
        d.Click(IDC_UPDATE);
    });
    EXPECT_FALSE(portOpenAfter);
    EXPECT_EQ(h.windows.MessageBoxes().size(), 2u);  // the warning and the test's
    const std::size_t sent = h.peer.Written().size();
    EXPECT_GT(sent, 6u);
    EXPECT_LT(sent, 6u + 27038u);
    EXPECT_FALSE(h.Main().Control(IDC_DONE_TEXT)->visible);
    EXPECT_TRUE(h.windows.DialogsFrom(IDD_PROGRESS)[0]->destroyed);
    ASSERT_EQ(power.Events().size(), 2u);
    EXPECT_FALSE(power.Held());
    EXPECT_FALSE(h.windows.IsWaitCursorOn());

    // Outside an upload the news changes nothing.
    PowerGuard::EndSession();
    EXPECT_FALSE(PowerGuard::Active());
}

TEST(PowerGuardTest, CommandLineReleasesOnCtrlCAndTestHoldsNothing)
{
    sim::ScannerConfig config;
    config.mode = sim::ScannerMode::Auto;
    {
        test::SimLine line(config, 5);
        ScopedServices services(line.clock, line.ports);
        fake::FakePower power(line.clock);
        ScopedPower use(power);
        testing_support::MemoryTerminal terminal;
        EXPECT_EQ(cli::RunCommandLine({"test", "--port", "COM5", "--yes"}, terminal), 0) << terminal.err;
        EXPECT_TRUE(power.Events().empty());
    }

    test::SimLine line(config, 5);
    line.clock.SetCostPerTick(1);
    ScopedServices services(line.clock, line.ports);
    fake::FakePower power(line.clock);
    ScopedPower use(power);
    testing_support::MemoryTerminal terminal;

    terminal.inputIsTerminal = true;
    terminal.input = {""};  // Enter after steps 4 to 6
    bool heldAtInterrupt = false;
    terminal.onWrite = [&](console::Stream, std::string_view text) {
        if (text.starts_with("Updating DSP: 30%")) {
            heldAtInterrupt = power.Held();
            cli::RequestInterrupt();
        }
    };
    EXPECT_EQ(cli::RunCommandLine({"update", "--port", "COM5", "--yes"}, terminal), 130);
    cli::ClearInterrupt();
    EXPECT_TRUE(heldAtInterrupt);
    ASSERT_EQ(power.Events().size(), 2u);
    EXPECT_FALSE(power.Held());
    EXPECT_FALSE(line.ports.Record().open);
}

}  // namespace
