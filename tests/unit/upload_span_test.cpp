// The upload's span, in virtual time over the fake line: it begins as the
// header goes out, and a lost terminal within it lets the image finish and
// still ends with its own status, whatever standard output is.
#include "cli/CommandLine.h"
#include "cli/Interrupt.h"
#include "firmware/FirmwareImage.h"
#include "platform/Services.h"
#include "support/MemoryTerminal.h"
#include "support/SimLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

// What the model had received of the header when the span began.
std::optional<std::size_t> g_headerAtSpan;
const sim::ScannerModel* g_model = nullptr;

void RecordSpan(bool running)
{
    if (running && g_model != nullptr && !g_headerAtSpan) {
        g_headerAtSpan = g_model->Record().header.size();
    }
}

// A scanner already in its update mode on COM5, on the services of the
// program run.
struct ScannerInUpdateMode {
    ScannerInUpdateMode()
    {
        line.clock.SetCostPerTick(1);  // the sync wait polls without sleeping
        line.model.EnterUpdateMode(line.clock.Now());
        g_model = &line.model;
        g_headerAtSpan.reset();
        cli::SetUploadSpanHook(RecordSpan);
    }
    ~ScannerInUpdateMode()
    {
        cli::SetUploadSpanHook(nullptr);
        g_model = nullptr;
        cli::ClearInterrupt();
        cli::ClearTerminalLost();
    }

    bool ImageArrived() const
    {
        const auto& record = line.model.Record();
        return record.imageBytes == g_firmwareImage.length &&
               std::equal(record.image.begin(), record.image.end(), g_firmwareImage.payload);
    }

    test::SimLine line{[] {
                           sim::ScannerConfig config;
                           config.mode = sim::ScannerMode::Auto;
                           return config;
                       }(),
                       5};
    platform::ScopedServices services{line.clock, line.ports};
    testing_support::MemoryTerminal terminal;
};

// Nothing of the header has gone out when the span begins: a hang-up or
// Ctrl+Z in the header's own 200 ms pause is already answered as one
// during the upload.
TEST(UploadSpan, BeginsAsTheHeaderGoesOut)
{
    ScannerInUpdateMode scanner;
    EXPECT_EQ(cli::RunCommandLine({"update", "-p", "COM5", "-y", "--skip-test"}, scanner.terminal), 0)
        << scanner.terminal.err;
    EXPECT_TRUE(scanner.ImageArrived());
    ASSERT_TRUE(g_headerAtSpan.has_value());
    EXPECT_EQ(*g_headerAtSpan, 0u);
    EXPECT_FALSE(cli::UploadRunning());
}

// The terminal is lost (what the hang-up handler reports) while standard
// output takes every write, as a file does: before the header that ends
// the program with SIGHUP's status and nothing sent; within the span the
// image goes out whole and the status says the terminal was lost.
TEST(UploadSpan, ALostTerminalHasItsStatusWhateverStandardOutputIs)
{
    struct Case {
        const char* when;  // the text whose writing the hang-up follows
        int status;
        bool imageWhole;
    };
    const Case cases[] = {
        {"Are you ready to proceed", 129, false},
        {"Updating DSP: 30%", 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        ScannerInUpdateMode fresh;
        fresh.terminal.onWrite = [&](platform::console::Stream, std::string_view text) {
            if (text.find(c.when) != std::string_view::npos) {
                cli::ReportTerminalLost(1);
            }
        };
        EXPECT_EQ(cli::RunCommandLine({"update", "-p", "COM5", "-y", "--skip-test"}, fresh.terminal), c.status)
            << fresh.terminal.err;
        EXPECT_EQ(fresh.ImageArrived(), c.imageWhole);
        EXPECT_FALSE(fresh.terminal.WriteFailed(platform::console::Stream::Out));
        EXPECT_FALSE(fresh.line.ports.Record().open);
        cli::ClearInterrupt();
        cli::ClearTerminalLost();
    }
}

}  // namespace
