// The window program under VRT58_TRACE: the same windows, boxes and bytes as
// without it, and a trace that holds the bytes and every box shown.
#include "app/TracedRun.h"
#include "platform/Trace.h"
#include "support/AppHarness.h"
#include "support/TraceLines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using testing_support::AppHarness;
using testing_support::Json;

namespace {

void SetTraceVariable(const std::string& value)
{
#ifdef _WIN32
    _putenv_s("VRT58_TRACE", value.c_str());
#else
    if (value.empty()) {
        ::unsetenv("VRT58_TRACE");
    } else {
        ::setenv("VRT58_TRACE", value.c_str(), 1);
    }
#endif
}

struct Seen {
    std::vector<std::string> boxes;
    std::string banner;
    std::vector<std::uint8_t> written;
};

// A TEST pressed in the window, with the trace variable set to `trace`
// (empty: not set); what the user and the scanner saw.
Seen PressTest(const std::string& trace)
{
    SetTraceVariable(trace);
    AppHarness h;
    h.NormalScanner(0x01, 0x13);
    Seen seen;
    {
        TracedRun traced("VRT58DSPUpdater");
        platform::ScopedWindowSystem use(traced.Windows(h.windows));
        CUpdaterDlg dlg;
        h.Run(dlg, [&](platform::testwin::TestDialog& d) { d.Click(IDC_TEST); });
    }
    SetTraceVariable("");
    for (const auto& box : h.windows.MessageBoxes()) {
        seen.boxes.push_back(box.text);
    }
    seen.banner = h.Main().Control(IDC_VERSION_TEXT)->text;
    seen.written = h.peer.Written();
    return seen;
}

TEST(WindowTrace, TheWindowIsTheSameAndTheTraceHoldsItsBoxesAndBytes)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("window_trace_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".jsonl");
    const Seen plain = PressTest("");
    const Seen traced = PressTest(path.string());
    EXPECT_FALSE(platform::trace::Enabled());

    EXPECT_EQ(traced.boxes, plain.boxes);
    EXPECT_EQ(traced.banner, plain.banner);
    EXPECT_EQ(traced.written, plain.written);
    ASSERT_EQ(plain.boxes.size(), 2u);  // the warning, then the versions

    std::stringstream text;
    {
        std::ifstream file(path, std::ios::binary);
        text << file.rdbuf();
    }
    std::filesystem::remove(path);
    std::string error;
    const auto events = testing_support::ParseTrace(text.str(), error);
    ASSERT_TRUE(events) << error;
    const std::vector<std::string> kinds = testing_support::Kinds(*events);
    EXPECT_EQ(kinds.front(), "trace");
    EXPECT_EQ(events->front().Get("program")->text, "VRT58DSPUpdater");
    EXPECT_EQ(kinds.back(), "end");
    for (const char* kind : {"open", "settings", "lines", "write", "read"}) {
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
    }
    EXPECT_EQ(testing_support::BytesWritten(*events), plain.written);

    const Json& end = events->back();
    EXPECT_EQ(end.Get("status")->number, 0);
    std::vector<std::string> texts;
    for (const Json& item : end.Get("texts")->items) {
        texts.push_back(item.text);
    }
    EXPECT_EQ(texts, plain.boxes);
    // Each box is also noted where it came, with the button that closed it.
    std::vector<std::string> notes;
    for (const Json& event : *events) {
        if (event.Get("ev")->text == "note") {
            notes.push_back(event.Get("text")->text);
        }
    }
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0], "message box: " + plain.boxes[0]);
    EXPECT_EQ(notes[1], "answered: Yes");
}

TEST(WindowTrace, AFileThatCannotBeMadeLeavesTheProgramUntraced)
{
    SetTraceVariable("/nonexistent-folder/of/trace.jsonl");
    {
        TracedRun traced("VRT58DSPUpdater");
        EXPECT_FALSE(platform::trace::Enabled());
    }
    SetTraceVariable("");
}

}  // namespace
