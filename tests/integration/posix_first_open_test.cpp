// The first open of a port: a terminal that was never set up echoes what
// arrives. The open takes the port for itself first (so a refused open
// changes nothing, and two openers cannot both set it up); while the port
// still echoes, no call may move a byte or change a setting, but the one
// that makes it quiet.
//
// This program replaces the calls that reach a terminal (ioctl, flock, the
// termios functions, read and write) with versions that judge, for the
// terminal under watch, every call made while it would still echo. The
// terminal's state is asked of the kernel directly, so it does not matter
// whether the C library routes its termios functions through ioctl().

#include "platform/posix/PosixCommPorts.h"
#include "support/PortHolder.h"
#include "support/PtyPort.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <dlfcn.h>
#include <cstdarg>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <utility>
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
dev_t g_watched = 0;                // 0: nothing watched
std::vector<std::string> g_calls;   // every call on the watched terminal
std::vector<std::string> g_faults;  // ... that moved a byte or changed a setting while it echoed

bool Watched(int fd)
{
    struct stat status {};
    return g_watched != 0 && fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == g_watched;
}

// The kernel's record starts with the same four flag words as the
// library's; the local modes are the fourth.
constexpr std::size_t LOCAL_MODES = 3;

bool Echoes(int fd)
{
    std::array<tcflag_t, 32> kernelTermios{};
    if (syscall(SYS_ioctl, fd, TCGETS, kernelTermios.data()) != 0) {
        return false;
    }
    return (kernelTermios[LOCAL_MODES] & (ECHO | ICANON)) != 0;
}

// Requests that only ask, and the exclusive-use flag (set, or cleared by a
// refusal), which moves no byte
// and changes nothing of the line.
bool Harmless(unsigned long request)
{
    switch (request) {
    case TCGETS:
    case TIOCGEXCL:
    case TIOCEXCL:
    case TIOCNXCL:
    case TIOCGETD:
    case TIOCGSID:
    case TIOCGPTN:
    case TIOCGPGRP:
    case TIOCMGET:
    case TIOCGICOUNT:
    case TIOCGSERIAL:
    case TIOCGWINSZ:
    case FIONREAD:
    case TIOCOUTQ:
        return true;
    default:
        return false;
    }
}

// `harmless`: the call moves no byte and changes nothing but, at most,
// makes the line quiet.
void Note(int fd, const std::string& call, bool harmless)
{
    std::lock_guard lock(g_mutex);
    if (!Watched(fd)) {
        return;
    }
    g_calls.push_back(call);
    if (!harmless && Echoes(fd)) {
        g_faults.push_back(call);
    }
}

void Watch(const std::string& path)
{
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    std::lock_guard lock(g_mutex);
    g_watched = status.st_rdev;
    g_calls.clear();
    g_faults.clear();
}

void StopWatching()
{
    std::lock_guard lock(g_mutex);
    g_watched = 0;
}

// Run once, just before the next lock of the watched terminal is taken.
std::function<void()> g_beforeLock;

}  // namespace

extern "C" int flock(int fd, int operation) noexcept
{
    Note(fd, "flock", true);
    if (g_beforeLock && Watched(fd)) {
        std::exchange(g_beforeLock, nullptr)();
    }
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    bool harmless = Harmless(request);
    if ((request == TCSETS || request == TCSETSW || request == TCSETSF) && argument != nullptr) {
        tcflag_t modes[4] = {};
        std::memcpy(modes, argument, sizeof modes);
        harmless = (modes[LOCAL_MODES] & (ECHO | ICANON)) == 0;  // it makes the line quiet
    }
    Note(fd, "ioctl " + std::to_string(request), harmless);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

// The termios calls that act on the line, whatever way the library takes to
// the kernel: noted here, then made by the library's own.
template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

extern "C" int tcsetattr(int fd, int when, const termios* attributes) noexcept
{
    Note(fd, "tcsetattr", attributes != nullptr && (attributes->c_lflag & (ECHO | ICANON)) == 0);
    static const auto next = Next<int (*)(int, int, const termios*)>("tcsetattr");
    return next(fd, when, attributes);
}

extern "C" int tcflush(int fd, int queue) noexcept
{
    Note(fd, "tcflush", false);
    static const auto next = Next<int (*)(int, int)>("tcflush");
    return next(fd, queue);
}

extern "C" int tcflow(int fd, int action) noexcept
{
    Note(fd, "tcflow", false);
    static const auto next = Next<int (*)(int, int)>("tcflow");
    return next(fd, action);
}

extern "C" int tcsendbreak(int fd, int duration) noexcept
{
    Note(fd, "tcsendbreak", false);
    static const auto next = Next<int (*)(int, int)>("tcsendbreak");
    return next(fd, duration);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    Note(fd, "write", false);
    return syscall(SYS_write, fd, buffer, count);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    Note(fd, "read", false);
    return syscall(SYS_read, fd, buffer, count);
}

namespace {

using testing_support::PtyPort;
using namespace std::chrono_literals;

TEST(PosixFirstOpenTest, WhileThePortEchoesItIsOnlyLocked)
{
    PtyPort pty;
    // A terminal nobody set up: the kernel's defaults. The master reads the
    // slave's settings without opening it (which TIOCEXCL would refuse to
    // a user who is not root).
    termios fresh{};
    ASSERT_EQ(tcgetattr(pty.Master(), &fresh), 0);
    ASSERT_NE(fresh.c_lflag & ECHO, 0u);

    Watch(pty.SlavePath());
    std::uint32_t error = 0;
    auto device = platform::posix::SystemPorts().Open(pty.ComPath(), error);
    StopWatching();
    ASSERT_NE(device, nullptr) << error;

    EXPECT_FALSE(g_calls.empty()) << "the calls on the port were not seen; the check below proves nothing";
    std::string calls;
    for (const std::string& call : g_calls) {
        calls += call + "; ";
    }
    EXPECT_TRUE(g_faults.empty()) << "while the port echoed: " << g_faults.front() << " (all calls: " << calls << ")";

    // Still quiet when the caller gets the device, before any line settings.
    termios now{};
    ASSERT_EQ(tcgetattr(pty.Master(), &now), 0);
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

// A program that opens the port after the look at its holders and before
// the lock (cat, a modem probe): the open sees that the node was opened
// meanwhile, looks again, and refuses the port before changing anything.
TEST(PosixFirstOpenTest, AHolderThatCameBetweenTheLookAndTheLockIsRefused)
{
    PtyPort pty;
    std::unique_ptr<testing_support::PortHolder> late;
    g_beforeLock = [&] {
        late = std::make_unique<testing_support::PortHolder>(pty.SlavePath(), testing_support::PortHolder::How::Reader);
    };
    Watch(pty.SlavePath());
    std::uint32_t error = 0;
    auto device = platform::posix::SystemPorts().Open(pty.ComPath(), error);
    StopWatching();
    g_beforeLock = nullptr;
    ASSERT_TRUE(late && late->Holding()) << "the late holder did not come";
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(error, static_cast<std::uint32_t>(EBUSY));
    EXPECT_TRUE(g_faults.empty()) << g_faults.front();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Master(), &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "the refused port was made quiet";
    EXPECT_NE(after.c_lflag & ICANON, 0u);
}

}  // namespace
