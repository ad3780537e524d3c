// The commonest USB serial adapters hold what they receive for up to their
// latency timer (16 ms) before the computer sees it. vrt58-sim can deliver
// everything the PC receives in such bursts; TEST and UPDATE of the command
// line must come through it as they do without.
#include "sim/PtyServer.h"
#include "sim/ScannerModel.h"
#include "support/PtyPc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

const std::string kCli = std::string(VRT_BUILD_DIR) + "/vrt58-dsp-update";
const std::string kSim = std::string(VRT_BUILD_DIR) + "/vrt58-sim";
const std::string kImage = std::string(VRT_SOURCE_DIR) + "/firmware/dsp-1.4.bin";

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// vrt58-sim as COM5 in `home`'s port map, its output in `home`/sim.out;
// stopped (SIGTERM, then SIGKILL) with the object.
class Simulator {
public:
    Simulator(const std::string& home, std::vector<std::string> args) : m_out(home + "/sim.out")
    {
        args.insert(args.begin(), {kSim, "--port", "5"});
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        const std::string link = home + "/vrt58-dsp-updater/ports/com5";
        m_ready = m_pid > 0 && test::WaitFor([&] { return std::filesystem::is_symlink(link); }, 5000);
    }
    ~Simulator() { Stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool Ready() const { return m_ready; }

    // Stops it; what it printed.
    std::string Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            if (!test::WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
            m_pid = -1;
        }
        return Read(m_out);
    }

private:
    std::string m_out;
    pid_t m_pid = -1;
    bool m_ready = false;
};

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The command line with `args`, input from /dev/null, bounded by `timeout`.
CliRun RunCli(const std::string& home, const std::string& args, int seconds)
{
    const std::string command = "XDG_CONFIG_HOME=" + home + " timeout " + std::to_string(seconds) + " " + kCli +
                                " " + args + " </dev/null >" + home + "/cli.out 2>" + home + "/cli.err";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(home + "/cli.out"), Read(home + "/cli.err")};
}

CliRun TestThrough(const std::vector<std::string>& simArgs)
{
    test::TempFolder home;
    Simulator sim(home.Path(), simArgs);
    EXPECT_TRUE(sim.Ready()) << sim.Stop();
    return RunCli(home.Path(), "test --port COM5 --yes", 20);
}

// What the PC sends comes back as the cable's echo: byte by byte as it
// arrives, or on the timer's ticks, a steady stream included.
TEST(LatencyTimer, TheEchoArrivesInBurstsOnTheTimer)
{
    struct Case {
        const char* name;
        std::uint32_t timerMs;
        std::size_t bytes;
        std::size_t chunk;  // written at once, 10 ms apart
        int minReads;
        int maxReads;
    };
    const Case cases[] = {
        {"no timer, bytes 10 ms apart", 0, 5, 1, 3, 5},
        {"200 ms timer, bytes 10 ms apart: one burst, two if a tick falls among them", 200, 5, 1, 1, 2},
        {"16 ms timer, 100 bytes at once (52 ms on the line): a burst a tick", 16, 100, 100, 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedConfigHome home;
        // Update mode without its sync byte: the scanner only echoes.
        sim::ScannerConfig config;
        config.mode = sim::ScannerMode::Update;
        config.faults.noSync = true;
        sim::ScannerModel model(config);
        sim::PtyServer server(model);
        sim::PtyServer::Options options;
        options.port = 5;
        options.latencyTimerMs = c.timerMs;
        std::string error;
        ASSERT_TRUE(server.Start(options, error)) << error;
        std::thread serving([&] { server.Serve(); });

        const int pc = open(server.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(pc, 0);
        termios raw{};
        tcgetattr(pc, &raw);
        cfmakeraw(&raw);
        tcsetattr(pc, TCSANOW, &raw);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server sees the open

        std::string sent;
        while (sent.size() < c.bytes) {
            sent += static_cast<char>('a' + sent.size() % 26);
        }
        int reads = 0;
        std::string echo;
        std::size_t written = 0;
        const auto start = std::chrono::steady_clock::now();
        while (echo.size() < sent.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            if (written < sent.size()) {
                const std::size_t n = std::min(c.chunk, sent.size() - written);
                ASSERT_EQ(write(pc, sent.data() + written, n), static_cast<ssize_t>(n));
                written += n;
            }
            pollfd ready{pc, POLLIN, 0};
            poll(&ready, 1, 10);
            char buffer[128];
            const ssize_t n = read(pc, buffer, sizeof buffer);
            if (n > 0) {
                ++reads;
                echo.append(buffer, static_cast<std::size_t>(n));
            }
        }
        close(pc);
        server.RequestStop();
        serving.join();

        EXPECT_EQ(echo, sent);
        EXPECT_GE(reads, c.minReads);
        EXPECT_LE(reads, c.maxReads);
    }
}

TEST(LatencyTimer, TestPassesWithTheSameTexts)
{
    const CliRun direct = TestThrough({});
    const CliRun held = TestThrough({"--latency-timer"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.status, direct.status);
    EXPECT_EQ(held.out, direct.out);
    EXPECT_EQ(held.err, direct.err);
    EXPECT_NE(held.out.find("The update may go ahead."), std::string::npos) << held.out;
}

TEST(LatencyTimer, UpdateDeliversTheImageWithTheSameTexts)
{
    test::TempFolder home;
    Simulator sim(home.Path(), {"--mode", "update", "--expect", kImage, "--latency-timer"});
    ASSERT_TRUE(sim.Ready()) << sim.Stop();
    const CliRun run = RunCli(home.Path(), "update --port COM5 --yes --skip-test", 90);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Operation complete.\n");
    std::string progress;
    for (const char* line : {"10% (2800", "20% (5500", "30% (8200", "40% (10900", "50% (13600", "60% (16300",
                             "70% (19000", "80% (21700", "90% (24400", "100% (27038"}) {
        progress += std::string("Updating DSP: ") + line + " of 27038 bytes)\n";
    }
    // The blank line that parts the bar from the completion ends the bar's stream.
    EXPECT_TRUE(run.err.ends_with(progress + "\n")) << run.err;
    const std::string summary = sim.Stop();
    EXPECT_NE(summary.find("summary: image matches the expected payload (27038 bytes)"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("summary: bytes received: 27044"), std::string::npos) << summary;
}

}  // namespace
