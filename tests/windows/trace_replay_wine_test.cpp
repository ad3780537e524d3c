// vrt58-dsp-update.exe under Wine traced against a scanner that answers NAK,
// then the trace replayed on a pseudo-terminal to a fresh run of the same
// command: the same texts and the same exit status.
#include "sim/PtyServer.h"
#include "sim/Replay.h"
#include "sim/TraceReader.h"
#include "support/PtyPc.h"
#include "support/ServedScanner.h"
#include "support/WinePrefix.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using testing_support::RunProgram;
using testing_support::ServedScanner;
using testing_support::WinePrefix;

namespace {

// The COM number of this test in the shared prefix.
constexpr int kCom = 27;

TEST(WindowsTraceReplay, TheReplayedRunEndsAsTheRecordedOne)
{
    WinePrefix wine;
    ASSERT_TRUE(wine.Ok()) << wine.Error();
    const std::string exe = WinePrefix::WindowsBuild() + "/vrt58-dsp-update.exe";
    const test::TempFolder folder;
    const std::string trace = folder.Path() + "/run.trace";
    const std::vector<std::string> args = {"test", "-qy", "-p", "COM" + std::to_string(kCom)};

    int recordedStatus = -1;
    std::vector<std::string> recorded;
    {
        sim::ScannerConfig config;
        config.faults.nak = sim::ScannerFaults::kAlways;
        ServedScanner scanner(config, kCom);
        ASSERT_TRUE(scanner.Started()) << scanner.Error();
        ASSERT_TRUE(wine.AttachPort(kCom, scanner.SlavePath()));
        std::vector<std::string> traced = args;
        traced.insert(traced.end(), {"--trace", "Z:" + trace});
        recorded = RunProgram(wine.Command(exe, traced), 60, &recordedStatus);
        wine.DetachPort(kCom);
    }
    ASSERT_EQ(recordedStatus, 1);
    sim::trace::Error error;
    const auto loaded = sim::trace::Load(trace, error);
    ASSERT_TRUE(loaded.has_value()) << error.Text();

    sim::Replay replay(*loaded, sim::Replay::Options{3000});
    sim::PtyServer server(static_cast<platform::fake::LinePeer&>(replay));
    sim::PtyServer::Options options;
    options.port = kCom;
    options.folder = folder.Path() + "/ports";
    std::string startError;
    ASSERT_TRUE(server.Start(options, startError)) << startError;
    std::atomic<bool> ended{false};
    std::thread serving([&] {
        server.Serve();
        ended = true;
    });
    ASSERT_TRUE(wine.AttachPort(kCom, server.SlavePath()));
    int replayedStatus = -1;
    const auto replayed = RunProgram(wine.Command(exe, args), 60, &replayedStatus);
    wine.DetachPort(kCom);
    // The replay ends by itself once the program has closed the port.
    test::WaitFor([&] { return ended.load(); }, 5000);
    server.RequestStop();
    serving.join();

    EXPECT_EQ(replayedStatus, recordedStatus);
    EXPECT_EQ(replayed, recorded);
    EXPECT_EQ(replay.Result(), sim::Replay::Outcome::Matched) << replay.Report();
}

}  // namespace
