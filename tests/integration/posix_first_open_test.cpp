// The first open of a port: a terminal that was never set up echoes what
// arrives. The open takes the port for itself first (so a refused open
// changes nothing, and two openers cannot both set it up); nothing else may
// happen to the port while it still echoes.
//
// This program replaces flock() and ioctl() with versions that note, for the
// terminal under watch, every call made while it would still echo.

#include "platform/posix/PosixCommPorts.h"
#include "support/PtyPort.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_mutex;
dev_t g_watched = 0;                 // 0: nothing watched
std::vector<std::string> g_calls;    // every call on the watched terminal
std::vector<std::string> g_echoing;  // ... made while it still echoed

bool Watched(int fd)
{
    struct stat status {};
    return g_watched != 0 && fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == g_watched;
}

// Asked of the kernel directly: the C library's tcgetattr may come back
// through the ioctl() below. The kernel's record starts with the same four
// flag words as the library's.
bool Echoes(int fd)
{
    std::array<tcflag_t, 32> kernelTermios{};
    if (syscall(SYS_ioctl, fd, TCGETS, kernelTermios.data()) != 0) {
        return false;
    }
    return (kernelTermios[3] & (ECHO | ICANON)) != 0;
}

void Note(int fd, const std::string& call)
{
    std::lock_guard lock(g_mutex);
    if (!Watched(fd)) {
        return;
    }
    g_calls.push_back(call);
    if (Echoes(fd)) {
        g_echoing.push_back(call);
    }
}

void Watch(const std::string& path)
{
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    std::lock_guard lock(g_mutex);
    g_watched = status.st_rdev;
    g_calls.clear();
    g_echoing.clear();
}

void StopWatching()
{
    std::lock_guard lock(g_mutex);
    g_watched = 0;
}

}  // namespace

extern "C" int flock(int fd, int operation) noexcept
{
    Note(fd, "flock");
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    Note(fd, "ioctl " + std::to_string(request));
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

namespace {

using testing_support::PtyPort;
using namespace std::chrono_literals;

termios SlaveSettings(const PtyPort& pty)
{
    termios attributes{};
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &attributes), 0);
    close(fd);
    return attributes;
}

TEST(PosixFirstOpenTest, WhileThePortEchoesItIsOnlyLocked)
{
    PtyPort pty;
    // A terminal nobody set up: the kernel's defaults.
    ASSERT_NE(SlaveSettings(pty).c_lflag & ECHO, 0u);

    Watch(pty.SlavePath());
    std::uint32_t error = 0;
    auto device = platform::posix::SystemPorts().Open(pty.ComPath(), error);
    StopWatching();
    ASSERT_NE(device, nullptr) << error;

    EXPECT_FALSE(g_calls.empty()) << "the calls on the port were not seen; the check below proves nothing";
    // The lock and the exclusive-use flag (asked, then set) come first and
    // move no byte; the purge, the modem lines and everything after them
    // find the port quiet.
    std::vector<std::string> locking = {"flock"};
#ifdef TIOCGEXCL
    locking.push_back("ioctl " + std::to_string(TIOCGEXCL));
#endif
    locking.push_back("ioctl " + std::to_string(TIOCEXCL));
    EXPECT_EQ(g_echoing, locking);
    EXPECT_GT(g_calls.size(), g_echoing.size()) << "nothing was seen after the lock";

    // Still quiet when the caller gets the device, before any line settings.
    const termios now = SlaveSettings(pty);
    EXPECT_EQ(now.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
}

TEST(PosixFirstOpenTest, BytesFromBeforeTheOpenAreDiscardedLaterOnesKept)
{
    PtyPort pty;
    const int observer = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(observer, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(observer, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(observer, TCSANOW, &raw), 0);

    const std::array<std::uint8_t, 4> sync{'U', 'U', 'U', 'U'};
    ASSERT_EQ(pty.WriteMaster(sync), sync.size());
    int queued = 0;
    for (int i = 0; i < 1000 && queued < 4; ++i) {  // a pseudo-terminal delivers asynchronously
        ASSERT_EQ(ioctl(observer, FIONREAD, &queued), 0);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(queued, 4);

    std::uint32_t error = 0;
    auto device = platform::posix::SystemPorts().Open(pty.ComPath(), error);
    ASSERT_NE(device, nullptr) << error;
    std::uint32_t errors = 0;
    std::uint32_t inQueue = 99;
    ASSERT_TRUE(device->ClearError(errors, inQueue));
    EXPECT_EQ(inQueue, 0u);

    ASSERT_EQ(pty.WriteMaster(std::span(sync).first(1)), 1u);
    for (int i = 0; i < 1000 && inQueue == 0; ++i) {
        ASSERT_TRUE(device->ClearError(errors, inQueue));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(inQueue, 1u);
    close(observer);
}

// Another program holding the port keeps its own settings, echo included,
// when our open is refused (root gets as far as seeing them).
TEST(PosixFirstOpenTest, ARefusedOpenLeavesTheHoldersSettingsAlone)
{
    PtyPort pty;
    const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(holder, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);

    std::uint32_t error = 0;
    EXPECT_EQ(platform::posix::SystemPorts().Open(pty.ComPath(), error), nullptr);
    EXPECT_EQ(error, static_cast<std::uint32_t>(EBUSY));
    termios after{};
    ASSERT_EQ(tcgetattr(holder, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(holder);
}

}  // namespace
