// The logind inhibitor in real time, against python3-dbusmock's logind on
// a system bus of the test's own: the backend itself, then the command line
// uploading to the scanner model on a pseudo-terminal.
#include "platform/posix/LogindPower.h"
#include "support/LogindMock.h"
#include "support/ServedScanner.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr const char* kReason = "Updating the scanner's DSP firmware";
const std::string kCli = std::string(VRT_BUILD_DIR) + "/vrt58-dsp-update";
constexpr std::uint64_t kImageBytes = 27038;

// DBUS_SYSTEM_BUS_ADDRESS set for the object's lifetime.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string& address)
    {
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
            m_previous = previous;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedBusAddress()
    {
        if (m_previous) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previous->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

private:
    std::optional<std::string> m_previous;
};

TEST(LogindPowerTest, HoldsTheExactLockUntilReleased)
{
    LogindMock logind;
    ASSERT_TRUE(logind.Started()) << logind.Error();
    std::vector<std::string> heard;
    {
        platform::posix::LogindPower power("power-test", [&](const std::string& why) { heard.push_back(why); });
        EXPECT_TRUE(power.Hold(kReason));
        EXPECT_TRUE(logind.WaitForInhibitors({UpdateInhibitor("power-test")}, 2000));
        // Held again, it is still one lock.
        EXPECT_TRUE(power.Hold(kReason));
        EXPECT_TRUE(logind.WaitForInhibitors({UpdateInhibitor("power-test")}, 2000));
        power.Release();
        EXPECT_TRUE(logind.WaitForInhibitors({}, 2000));
        power.Release();

        EXPECT_TRUE(power.Hold(kReason));  // then let go by the object's end
        EXPECT_TRUE(logind.WaitForInhibitors({UpdateInhibitor("power-test")}, 2000));
    }
    EXPECT_TRUE(logind.WaitForInhibitors({}, 2000));
    EXPECT_TRUE(heard.empty());
}

TEST(LogindPowerTest, WithoutLogindHoldFailsWithinItsBoundAndSaysSoOnce)
{
    test::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    // A bus that takes the connection and never says a word.
    const std::string mute = folder.Path() + "/mute";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    mute.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    const struct {
        const char* name;
        std::string address;  // empty: a bus with nobody owning logind's name
    } cases[] = {
        {"no bus", "unix:path=" + folder.Path() + "/none"},
        {"a bus that never answers", "unix:path=" + mute},
        {"a bus without logind", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<LogindMock> bare;
        std::optional<ScopedBusAddress> bus;
        if (c.address.empty()) {
            bare.emplace(false);
            ASSERT_TRUE(bare->Started()) << bare->Error();
        } else {
            bus.emplace(c.address);
        }
        std::vector<std::string> heard;
        platform::posix::LogindPower power("power-test", [&](const std::string& why) { heard.push_back(why); });
        for (int i = 0; i < 2; ++i) {
            const auto start = Clock::now();
            EXPECT_FALSE(power.Hold(kReason));
            EXPECT_LT(Clock::now() - start, platform::posix::LogindPower::LIMIT + std::chrono::milliseconds(300));
            power.Release();
        }
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_FALSE(heard[0].empty());
    }
    ::close(listener);
}

// The command line with its standard error in its output lines, no
// terminal on standard input.
std::unique_ptr<ChildProgram> StartCli(const std::string& args)
{
    return std::make_unique<ChildProgram>(
        std::vector<std::string>{"/bin/sh", "-c", "exec " + kCli + " " + args + " 2>&1 </dev/null"});
}

std::uint64_t ImageBytes(ServedScanner& scanner)
{
    return scanner.With([](sim::ScannerModel& model) { return model.Record().imageBytes; });
}

int Count(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

TEST(CommandLinePowerTest, LockHeldForTheWholeUploadThenReleased)
{
    LogindMock logind;
    ASSERT_TRUE(logind.Started()) << logind.Error();
    sim::ScannerConfig config;
    config.mode = sim::ScannerMode::Update;
    ServedScanner scanner(config, 1);
    ASSERT_TRUE(scanner.Started()) << scanner.Error();

    auto cli = StartCli("update --port COM1 --yes --skip-test");
    ASSERT_TRUE(cli->Started());
    // Looked at every half second from the first image byte to the last.
    int looks = 0;
    bool alwaysHeld = true;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    for (std::uint64_t bytes = 0; bytes < kImageBytes && Clock::now() < deadline; bytes = ImageBytes(scanner)) {
        if (bytes > 0) {
            ++looks;
            alwaysHeld = alwaysHeld && logind.Inhibitors() == std::vector{UpdateInhibitor("vrt58-dsp-update")};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(cli->Finish(10000), 0);
    EXPECT_GT(looks, 50);
    EXPECT_TRUE(alwaysHeld);
    EXPECT_TRUE(logind.WaitForInhibitors({}, 2000));
    EXPECT_EQ(Count(cli->Lines(), "awake"), 0);
}

TEST(CommandLinePowerTest, ReleasedOnEveryWayOut)
{
    enum class Way { NoSync, HangUp, CtrlC };
    const struct {
        Way way;
        const char* name;
        int status;  // -1: any failure (the command line's own tests tell them apart)
    } cases[] = {
        {Way::NoSync, "no sync", -1},
        {Way::HangUp, "hang-up part way", -1},
        {Way::CtrlC, "Ctrl+C part way", 130},
    };
    LogindMock logind;
    ASSERT_TRUE(logind.Started()) << logind.Error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ScannerConfig config;
        config.mode = sim::ScannerMode::Update;
        config.faults.noSync = c.way == Way::NoSync;
        config.faults.hangupAfter = c.way == Way::HangUp ? 3000 : -1;
        ServedScanner scanner(config, 1);
        ASSERT_TRUE(scanner.Started()) << scanner.Error();

        auto cli = StartCli("update --port COM1 --yes --skip-test");
        ASSERT_TRUE(cli->Started());
        // Held while the program waits for the scanner or sends to it.
        EXPECT_TRUE(logind.WaitForInhibitors({UpdateInhibitor("vrt58-dsp-update")}, 1500));
        if (c.way == Way::CtrlC) {
            ASSERT_TRUE(test::WaitFor([&] { return ImageBytes(scanner) > 1000; }, 10000));
            cli->Signal(SIGINT);
        }
        const int status = cli->Finish(20000);
        if (c.status < 0) {
            EXPECT_GT(status, 0);
            EXPECT_LT(status, 128);
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_TRUE(logind.WaitForInhibitors({}, 2000));
    }
}

TEST(CommandLinePowerTest, WithoutABusTheUploadCompletesAndSaysSoOnce)
{
    test::TempFolder folder;
    ScopedBusAddress bus("unix:path=" + folder.Path() + "/none");
    sim::ScannerConfig config;
    config.mode = sim::ScannerMode::Update;
    ServedScanner scanner(config, 1);
    ASSERT_TRUE(scanner.Started()) << scanner.Error();

    auto cli = StartCli("update --port COM1 --yes --skip-test");
    ASSERT_TRUE(cli->Started());
    EXPECT_EQ(cli->Finish(90000), 0);
    EXPECT_EQ(ImageBytes(scanner), kImageBytes);
    const auto lines = cli->Lines();
    EXPECT_EQ(Count(lines, "vrt58-dsp-update: nothing keeps the computer awake during the update ("), 1)
        << testing::PrintToString(lines);
}

}  // namespace
