// The console window system headless: message boxes printed and answered,
// controls in memory, texts that change once the dialog is up, and the
// progress bar on a terminal and in a log, in virtual time.
#include "platform/Services.h"
#include "platform/console/ConsoleWindowSystem.h"
#include "platform/console/ProgressLine.h"
#include "platform/fake/VirtualClock.h"
#include "resources/ResourceIds.h"
#include "resources/Resources.h"
#include "support/MemoryTerminal.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace platform;
using platform::console::ConsoleDialog;
using platform::console::ConsoleWindowSystem;
using platform::console::ProgressLine;
using testing_support::MemoryTerminal;

namespace {

struct NoPorts final : CommPorts {
    std::unique_ptr<CommDevice> Open(const std::string&, std::uint32_t& error) override
    {
        error = 2;
        return nullptr;
    }
};

struct BoxCase {
    const char* name;
    std::uint32_t style;
    const char* yesBecause;
    bool inputIsTerminal;
    std::optional<std::string> typed;  // nothing: the input ends
    const char* out;
    const char* err;
    int answer;
};

TEST(ConsoleWindowSystem, PrintsEachBoxAndAnswersItFromTheFlagOrTheUser)
{
    // Questions go to standard error with their prompt, so that they are
    // seen when standard output goes to a file.
    const std::vector<BoxCase> cases = {
        {"information", MB_ICONINFORMATION, "", true, "y", "Text\nsecond line\n", "", IDOK},
        {"warning", MB_ICONWARNING, "--yes", true, "y", "", "Text\nsecond line\n", IDOK},
        {"yes flag", MB_YESNO | MB_ICONQUESTION, "--yes", true, "n", "", "Text\nsecond line\n[y/N] yes (--yes)\n",
         IDYES},
        {"no terminal", MB_YESNO | MB_ICONQUESTION, "", false, "y", "",
         "Text\nsecond line\n[y/N] no (standard input is not a terminal)\n", IDNO},
        {"typed y", MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2, "", true, "y", "", "Text\nsecond line\n[y/N] ",
         IDYES},
        {"typed Yes", MB_YESNO | MB_ICONQUESTION, "", true, " Yes ", "", "Text\nsecond line\n[y/N] ", IDYES},
        {"just Enter", MB_YESNO | MB_ICONQUESTION, "", true, "", "", "Text\nsecond line\n[y/N] ", IDNO},
        {"typed yep", MB_YESNO | MB_ICONQUESTION, "", true, "yep", "", "Text\nsecond line\n[y/N] ", IDNO},
        {"input ended", MB_YESNO | MB_ICONQUESTION, "", true, std::nullopt, "", "Text\nsecond line\n[y/N] \n", IDNO},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTerminal terminal;
        terminal.inputIsTerminal = c.inputIsTerminal;
        if (c.typed) {
            terminal.input.push_back(*c.typed);
        }
        ConsoleWindowSystem windows(terminal);
        windows.AnswerYes(c.yesBecause);
        EXPECT_EQ(windows.ShowMessageBox(nullptr, "Text\nsecond line", "caption", c.style), c.answer);
        EXPECT_EQ(terminal.out, c.out);
        EXPECT_EQ(terminal.err, c.err);
        EXPECT_EQ(windows.WarningsShown(), (c.style & MB_ICONMASK) == MB_ICONWARNING ? 1 : 0);
        // Only a question on a terminal without the flag reads an answer.
        const bool asks = (c.style & MB_TYPEMASK) == MB_YESNO && c.inputIsTerminal && *c.yesBecause == 0;
        EXPECT_EQ(terminal.reads, asks ? 1 : 0);
    }
}

TEST(ConsoleWindowSystem, SetsBoxesApartByAnEmptyLineOnWhicheverStream)
{
    MemoryTerminal terminal;
    ConsoleWindowSystem windows(terminal);
    windows.ShowMessageBox(nullptr, "one", "", MB_ICONINFORMATION);
    windows.ShowMessageBox(nullptr, "two", "", MB_ICONWARNING);
    windows.ShowMessageBox(nullptr, "three", "", MB_ICONINFORMATION);
    EXPECT_EQ(terminal.out, "one\n\nthree\n");
    EXPECT_EQ(terminal.err, "two\n\n");
}

// Sets texts while the dialog initialises, then records its commands.
struct Handler final : DialogHandler {
    void OnInitDialog(Dialog& dialog) override
    {
        dialog.GetDlgItem(IDC_VERSION_TEXT)->SetText("set while initialising");
        dialog.GetDlgItem(IDC_PORT_LIST)->AddString("COM1");
        dialog.GetDlgItem(IDC_PORT_LIST)->AddString("COM2");
        dialog.GetDlgItem(IDC_PORT_LIST)->SetCurSel(0);
        if (closeAtOnce) {
            dialog.PostClose();
        }
    }
    bool OnCommand(Dialog& dialog, int id) override
    {
        commands.push_back(id);
        if (id == IDC_TEST) {
            dialog.GetDlgItem(IDC_VERSION_TEXT)->SetText("banner\nsecond line");
            dialog.GetDlgItem(IDC_DONE_TEXT)->Show(true);
            dialog.GetDlgItem(IDC_DONE_TEXT)->Show(true);  // already shown: nothing more
            dialog.GetDlgItem(IDC_TEST)->Enable(false);
            return true;
        }
        return false;
    }
    bool closeAtOnce = false;
    std::vector<int> commands;
};

TEST(ConsoleWindowSystem, KeepsControlsAndPrintsTextsThatChangeOnceTheDialogIsUp)
{
    MemoryTerminal terminal;
    ConsoleWindowSystem windows(terminal);
    Handler handler;
    bool ran = false;
    windows.OnModal(IDD_MAIN, [&](ConsoleDialog& d) {
        ran = true;
        EXPECT_EQ(d.GetDlgItem(IDC_VERSION_TEXT)->GetText(), "set while initialising");
        EXPECT_FALSE(d.Click(IDC_UPDATE));  // disabled by the template
        EXPECT_FALSE(d.Click(IDC_VERSION_TEXT));  // no button
        EXPECT_TRUE(d.Select(IDC_PORT_LIST, 1));
        EXPECT_FALSE(d.Select(IDC_PORT_LIST, 2));
        EXPECT_EQ(d.GetDlgItem(IDC_PORT_LIST)->GetText(), "");  // the failed pick cleared it
        EXPECT_TRUE(d.Select(IDC_PORT_LIST, 1));
        EXPECT_EQ(d.GetDlgItem(IDC_PORT_LIST)->GetText(), "COM2");
        EXPECT_TRUE(d.Click(IDC_TEST));
        EXPECT_FALSE(d.Click(IDC_TEST));  // it disabled itself
        EXPECT_TRUE(d.Click(IDOK));
        EXPECT_FALSE(d.Click(IDOK));      // ended
    });
    const DialogTemplate& main = *resources::FindTemplate(IDD_MAIN);
    EXPECT_EQ(windows.RunModal(main, nullptr, handler), IDOK);
    EXPECT_TRUE(ran);
    EXPECT_EQ(handler.commands, (std::vector<int>{IDC_TEST, IDOK}));
    EXPECT_EQ(terminal.out,
              "banner\nsecond line\n\nOperation complete. You may exit this utility by clicking the 'EXIT' button.\n");
    EXPECT_EQ(terminal.err, "");
}

TEST(ConsoleWindowSystem, ADialogClosedWhileInitialisingOrLeftOpenEndsWithCancel)
{
    const DialogTemplate& main = *resources::FindTemplate(IDD_MAIN);
    for (const bool closeAtOnce : {true, false}) {
        SCOPED_TRACE(closeAtOnce ? "closed at once" : "left open");
        MemoryTerminal terminal;
        ConsoleWindowSystem windows(terminal);
        Handler handler;
        handler.closeAtOnce = closeAtOnce;
        bool ran = false;
        windows.OnModal(IDD_MAIN, [&](ConsoleDialog&) { ran = true; });
        EXPECT_EQ(windows.RunModal(main, nullptr, handler), IDCANCEL);
        EXPECT_EQ(ran, !closeAtOnce);
        EXPECT_EQ(handler.commands, std::vector<int>{IDCANCEL});
    }
}

class ConsoleProgress : public testing::Test {
protected:
    // The program's progress window with `positions` set on its bar, then
    // destroyed; `msPerStep` passes before each position.
    void Run(std::uint16_t upper, const std::vector<int>& positions, std::uint32_t msPerStep)
    {
        ConsoleWindowSystem windows(terminal);
        terminal.out.clear();
        std::unique_ptr<Dialog> window = windows.CreateModeless(*resources::FindTemplate(IDD_PROGRESS), nullptr);
        window->SetText("Updating DSP");
        Window* bar = window->GetDlgItem(IDC_PROGRESS);
        bar->SetRange(0, upper);
        for (const int position : positions) {
            clock.Advance(msPerStep);
            bar->SetPos(position);
        }
        window.reset();
    }

    // The positions of this build's upload: 100 bytes at a time.
    static std::vector<int> Chunks(int length)
    {
        std::vector<int> positions;
        for (int total = 100; total < length + 100; total += 100) {
            positions.push_back(std::min(total, length));
        }
        return positions;
    }

    MemoryTerminal terminal;
    fake::VirtualClock clock;
    NoPorts ports;
    ScopedServices services{clock, ports};
};

TEST_F(ConsoleProgress, InALogWritesALineAtEachTenth)
{
    Run(27038, Chunks(27038), 152);
    EXPECT_EQ(terminal.err,
              "Updating DSP: 10% (2800 of 27038 bytes)\n"
              "Updating DSP: 20% (5500 of 27038 bytes)\n"
              "Updating DSP: 30% (8200 of 27038 bytes)\n"
              "Updating DSP: 40% (10900 of 27038 bytes)\n"
              "Updating DSP: 50% (13600 of 27038 bytes)\n"
              "Updating DSP: 60% (16300 of 27038 bytes)\n"
              "Updating DSP: 70% (19000 of 27038 bytes)\n"
              "Updating DSP: 80% (21700 of 27038 bytes)\n"
              "Updating DSP: 90% (24400 of 27038 bytes)\n"
              "Updating DSP: 100% (27038 of 27038 bytes)\n");
    EXPECT_EQ(terminal.out, "");
}

TEST_F(ConsoleProgress, OnATerminalRedrawsOneLineWithRateAndTimeLeftAndEndsWithTheTimeTaken)
{
    terminal.errorIsTerminal = true;
    std::vector<std::string> draws;
    terminal.onWrite = [&](console::Stream, std::string_view text) { draws.emplace_back(text); };
    Run(27038, Chunks(27038), 152);

    ASSERT_EQ(draws.size(), 271u + 1u);
    // 152 ms for 100 bytes: 657 bytes a second, and the 26938 bytes left
    // take 41 s. An unknown width is taken for 80 columns.
    EXPECT_EQ(draws.front(), "\rUpdating DSP [----------------------]   0%  100/27038 bytes  657 B/s  0:41 left");
    EXPECT_EQ(draws[135], "\rUpdating DSP [##########----------]  50%  13600/27038 bytes  657 B/s  0:21 left");
    EXPECT_EQ(draws[270], "\rUpdating DSP [######################] 100%  27038/27038 bytes  656 B/s  in 0:41");
    EXPECT_EQ(draws.back(), "\n");
}

TEST_F(ConsoleProgress, FitsTheTerminalAsItIsResized)
{
    terminal.errorIsTerminal = true;
    terminal.columns = 120;
    std::vector<std::string> draws;
    terminal.onWrite = [&](console::Stream, std::string_view text) {
        draws.emplace_back(text);
        terminal.columns = 40;  // narrowed after the first draw
    };
    Run(1000, {500, 600}, 100);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0], "\rUpdating DSP [###############---------------]  50%  500/1000 bytes  5000 B/s  0:01 left");
    // Within 39 columns; the blanks reach no further than the line can.
    EXPECT_EQ(draws[1], "\r 60%  600/1000 bytes  0:01 left        ");
    EXPECT_LE(draws[1].size(), 1u + 39u);
}

TEST(ConsoleProgressText, FitsAnyWidthAndCoversShortLongAndEmptyRanges)
{
    struct Case {
        const char* title;
        int upper;
        int position;
        std::uint32_t elapsedMs;
        int columns;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"", 0, 0, 0, 0, "Progress [##############################] 100%  0/0 bytes  in 0:00"},
        {"T", 1000, 0, 500, 0, "T [------------------------------]   0%  0/1000 bytes"},
        {"T", 60000, 1, 1, 0, "T [------------------------------]   0%  1/60000 bytes  1000 B/s  1:00 left"},
        {"T", 1000, 2000, 10, 0, "T [##############################] 100%  1000/1000 bytes  100000 B/s  in 0:00"},
        {"T", 1000, 500, 1000, 120, "T [###############---------------]  50%  500/1000 bytes  500 B/s  0:01 left"},
        {"T", 1000, 500, 1000, 60, "T [#######-------]  50%  500/1000 bytes  500 B/s  0:01 left"},
        {"T", 1000, 500, 1000, 40, "T:  50%  500/1000 bytes  0:01 left"},
        {"Updating DSP", 1000, 500, 1000, 32, " 50%  500/1000 bytes  0:01 left"},
        {"Updating DSP", 1000, 500, 1000, 30, " 50%  0:01 left"},
        {"T", 1000, 500, 1000, 6, " 50%"},
        {"T", 1000, 500, 1000, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = ProgressLine::BarText(c.title, 0, c.upper, c.position, c.elapsedMs, c.columns);
        EXPECT_EQ(text, c.text);
        EXPECT_LT(text.size(), static_cast<std::size_t>(c.columns > 0 ? c.columns : 80));
    }
    EXPECT_EQ(ProgressLine::StepText("T", 0, 0, 0), "T: 100% (0 of 0 bytes)");
}

}  // namespace
