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
#include <atomic>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr const char* kReason = "Updating the scanner's DSP firmware";
const std::string kCli = std::string(VRT_BUILD_DIR) + "/vrt58-dsp-update";
constexpr std::uint64_t kImageBytes = 27038;
// How long a Hold may take when logind cannot be had: UPDATE's click waits
// for it, so about half a second, never the bus's own 25 s.
constexpr auto kHoldBound = std::chrono::milliseconds(700);
const std::string kRefusesLidSwitch = std::string(VRT_SOURCE_DIR) + "/tests/support/logind/refuses_lid_switch.py";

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

// A bus that lets a client in (authenticated, Unix descriptors agreed)
// and then never says another word: not even to the Hello every bus
// connection starts with.
class SilentBus {
public:
    explicit SilentBus(const std::string& path)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        m_ready = ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(m_listener, 8) == 0;
        m_thread = std::thread([this] { Serve(); });
    }
    ~SilentBus()
    {
        m_stop = true;
        m_thread.join();
        for (const int fd : m_clients) {
            ::close(fd);
        }
        ::close(m_listener);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    bool Ready() const { return m_ready; }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            m_clients.push_back(client);
            Authenticate(client);
        }
    }

    // The client's side of the handshake is a NUL, then lines; BEGIN ends it.
    void Authenticate(int client) const
    {
        std::string line;
        char c = 0;
        pollfd readable{client, POLLIN, 0};
        while (!m_stop && ::poll(&readable, 1, 2000) > 0 && ::read(client, &c, 1) == 1) {
            if (c == '\0' && line.empty()) {
                continue;
            }
            line += c;
            if (!line.ends_with("\r\n")) {
                continue;
            }
            std::string answer;
            if (line.starts_with("BEGIN")) {
                return;
            } else if (line.starts_with("AUTH ")) {
                answer = "OK 0123456789abcdef0123456789abcdef\r\n";
            } else if (line.starts_with("NEGOTIATE_UNIX_FD")) {
                answer = "AGREE_UNIX_FD\r\n";
            } else {
                answer = "REJECTED EXTERNAL\r\n";
            }
            [[maybe_unused]] auto n = ::write(client, answer.data(), answer.size());
            line.clear();
        }
    }

    int m_listener = -1;
    bool m_ready = false;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_clients;
    std::thread m_thread;
};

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

    // A bus that takes the connection, authenticates it, then goes silent.
    const std::string silent = folder.Path() + "/silent";
    SilentBus silentBus(silent);
    ASSERT_TRUE(silentBus.Ready());

    const struct {
        const char* name;
        std::string address;  // empty: a bus with nobody owning logind's name
    } cases[] = {
        {"no bus", "unix:path=" + folder.Path() + "/none"},
        {"a bus that never answers", "unix:path=" + mute},
        {"a bus that lets us in, then says nothing", "unix:path=" + silent},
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
            EXPECT_LT(Clock::now() - start, kHoldBound);
            power.Release();
        }
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_FALSE(heard[0].empty());
    }
    ::close(listener);
}

// A session that may not block the lid switch (a remote one, under some
// polkit rules) still gets sleep and shutdown held off, and hears once
// what is not.
TEST(LogindPowerTest, ALockRefusedForTheLidSwitchStillHoldsSleepAndShutdown)
{
    LogindMock logind(true, kRefusesLidSwitch);
    ASSERT_TRUE(logind.Started()) << logind.Error();
    std::vector<std::string> unavailable;
    std::vector<std::string> partly;
    platform::posix::LogindPower power(
        "power-test", [&](const std::string& why) { unavailable.push_back(why); }, platform::posix::LogindPower::LIMIT,
        [&](const std::string& why) { partly.push_back(why); });
    for (int i = 0; i < 2; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(power.Hold(kReason));
        EXPECT_LT(Clock::now() - start, kHoldBound);
        EXPECT_TRUE(logind.WaitForInhibitors({{"sleep:shutdown:idle", "power-test", kReason, "block"}}, 2000));
        power.Release();
        EXPECT_TRUE(logind.WaitForInhibitors({}, 2000));
    }
    EXPECT_TRUE(unavailable.empty());
    ASSERT_EQ(partly.size(), 1u);
    EXPECT_NE(partly[0].find("Access denied"), std::string::npos) << partly[0];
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

TEST(CommandLinePowerTest, SaysWhichPartCouldNotBeHeld)
{
    LogindMock logind(true, kRefusesLidSwitch);
    ASSERT_TRUE(logind.Started()) << logind.Error();
    sim::ScannerConfig config;
    config.mode = sim::ScannerMode::Update;
    config.faults.noSync = true;  // the lock is taken at the click: no upload needed
    ServedScanner scanner(config, 1);
    ASSERT_TRUE(scanner.Started()) << scanner.Error();

    auto cli = StartCli("update --port COM1 --yes --skip-test");
    ASSERT_TRUE(cli->Started());
    EXPECT_TRUE(logind.WaitForInhibitors({{"sleep:shutdown:idle", "vrt58-dsp-update", kReason, "block"}}, 1500));
    EXPECT_EQ(cli->Finish(20000), 1);  // no sync byte
    const auto lines = cli->Lines();
    EXPECT_EQ(Count(lines, "vrt58-dsp-update: the lid switch and the sleep and power keys are not held off during "
                           "the update ("),
              1)
        << testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "awake"), 0) << testing::PrintToString(lines);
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
