// vrt58-dsp-update.exe under Wine: its version, a test against the scanner
// model served here on a pseudo-terminal that the run's prefix maps as a COM
// port, and the status of a port that does not open.
#include "support/ServedScanner.h"
#include "support/WinePrefix.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing_support::RunProgram;
using testing_support::ServedScanner;
using testing_support::WinePrefix;

namespace {

// The COM number of this test in the shared prefix.
constexpr int kCom = 11;

// The lines without the carriage returns of the Windows console.
std::vector<std::string> Lines(std::vector<std::string> lines)
{
    for (std::string& line : lines) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
    }
    return lines;
}

TEST(WindowsCli, SaysItsVersionTestsTheScannerOnAComAndTellsAPortThatDoesNotOpen)
{
    WinePrefix wine;
    ASSERT_TRUE(wine.Ok()) << wine.Error();
    const std::string exe = WinePrefix::WindowsBuild() + "/vrt58-dsp-update.exe";

    int status = -1;
    std::vector<std::string> out = Lines(RunProgram(wine.Command(exe, {"--version"}), 60, &status));
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "vrt58-dsp-update 0.0.1.4");

    ServedScanner scanner(sim::ScannerConfig{}, kCom);  // holds 1.3
    ASSERT_TRUE(scanner.Started()) << scanner.Error();
    ASSERT_TRUE(wine.AttachPort(kCom, scanner.SlavePath()));
    out = Lines(RunProgram(wine.Command(exe, {"test", "--port", "COM11"}), 60, &status));
    wine.DetachPort(kCom);

    EXPECT_EQ(status, 0) << scanner.Log();
    // Standard output: the results only; the warning and its answer are on
    // standard error.
    const std::vector<std::string> tail = {
        "SCANNER VERSION: 1.3 (a field upgrade)",
        "UPDATER VERSION: 1.4",
        "",
        "The version of the DSP Application in the scanner is 1.3, and",
        "is a field-upgraded version.",
        "",
        "This update utility contains version 1.4.",
        "",
        "The update may go ahead. Next:",
        "4. Turn the scanner OFF and disconnect the programming cable.",
        "5. Turn the scanner back ON and, while the \"Welcome\" message is displayed, press 0 PGM ENTER (in "
        "sequence). This will place the scanner in its DSP update mode.",
        "6. Reconnect the programming cable.",
        "7. Run: vrt58-dsp-update update --port COM11 --skip-test",
    };
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(out.end() - static_cast<long>(tail.size()), out.end()), tail);
    const auto requests = scanner.With([](sim::ScannerModel& m) { return m.Record().requests.size(); });
    EXPECT_EQ(requests, 2u);  // ENQ and VERSION

    // The port is gone: its own status, and nothing on standard output.
    out = Lines(RunProgram(wine.Command(exe, {"test", "-q", "-p", "COM11"}), 60, &status));
    EXPECT_EQ(status, 4);
    EXPECT_TRUE(out.empty());
}

}  // namespace
