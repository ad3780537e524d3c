// Who else has a serial device, found by looking at the processes, the lock
// folders and the console: real processes on real pseudo-terminals.
#include "platform/posix/PortHolders.h"
#include "support/AsNobody.h"
#include "support/Emulation.h"
#include "support/PtyPc.h"
#include "support/PtyPort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::posix::HolderSources;
using platform::posix::SurveyHolders;
using platform::posix::WatchedDevice;

// Another process that does `setup` (plain system calls only) and then
// stays until this object goes.
class Child {
public:
    explicit Child(const std::function<void()>& setup)
    {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            // Nothing of this process's but the two pipe ends: an inherited
            // pseudo-terminal master would make the child that line's far end.
            ::dup3(release[0], 0, 0);
            ::dup3(ready[1], 1, 0);
            ::close_range(3, ~0U, 0);
            setup();
            char c = 'y';
            [[maybe_unused]] auto n = ::write(1, &c, 1);
            while (::read(0, &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char c = 0;
        pollfd wait{ready[0], POLLIN, 0};
        m_ready = ::poll(&wait, 1, 5000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Child()
    {
        ::close(m_release);
        if (m_pid > 0) {
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Ready() const { return m_ready; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_ready = false;
};

WatchedDevice Watch(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {path, st.st_rdev};
}

// A program that has the line open is a holder; one that also has the
// pseudo-terminal's master is the line's other end (the way the simulator
// serves it), and so is this process itself.
TEST(PortHolders, OtherProcessesWithTheDeviceOpenHoldItButNotItsOtherEnd)
{
    testing_support::PtyPort pty;  // this process holds the master and may open the slave
    const std::string slave = pty.SlavePath();
    const int mine = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    const WatchedDevice device = Watch(slave);

    EXPECT_FALSE(SurveyHolders({device}).Of(device.rdev).Held()) << "this process is no holder of its own line";

    Child reader([&] { ::open(slave.c_str(), O_RDWR | O_NOCTTY); });
    ASSERT_TRUE(reader.Ready());
    const auto survey = SurveyHolders({device});
    const auto& held = survey.Of(device.rdev);
    ASSERT_EQ(held.processes.size(), 1u);
    EXPECT_EQ(held.processes.front().pid, reader.Pid());
    EXPECT_EQ(held.processes.front().name, testing_support::NameInProc("integration_port_holders_test"));

    // A second line, served by a child of its own from the master side.
    int servedMaster = -1;
    std::string servedSlave;
    Child server([&] {
        servedMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(servedMaster);
        ::unlockpt(servedMaster);
        ::open(::ptsname(servedMaster), O_RDWR | O_NOCTTY);
    });
    ASSERT_TRUE(server.Ready());
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server.Pid()) + "/fd")) {
        const std::string target = std::filesystem::read_symlink(entry.path()).string();
        if (target.starts_with("/dev/pts/") && target != "/dev/pts/ptmx") {
            servedSlave = target;
        }
    }
    ASSERT_FALSE(servedSlave.empty());
    const WatchedDevice served = Watch(servedSlave);
    const auto both = SurveyHolders({device, served});
    EXPECT_FALSE(both.Of(served.rdev).Held()) << "the server of " << servedSlave << " is its other end";
    EXPECT_EQ(both.Of(device.rdev).processes.size(), 1u) << "one walk answers for every device";
    ::close(mine);
}

// Lock files name their holder by process number; a process that has
// ended holds nothing.
TEST(PortHolders, ALiveLockFileHoldsTheDeviceAStaleOneDoesNot)
{
    testing_support::PtyPort pty;
    const WatchedDevice device = Watch(pty.SlavePath());
    test::TempFolder locks;
    HolderSources sources;
    sources.lockFolders = {locks.Path() + "/missing", locks.Path()};
    const std::string name = "LCK.." + pty.SlavePath().substr(5).replace(3, 1, "_");  // LCK..pts_N

    Child live([] {});
    ASSERT_TRUE(live.Ready());
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ::waitpid(ended, nullptr, 0);

    struct Case {
        const char* what;
        std::string content;
        bool held;
    };
    const int livePid = live.Pid();
    std::string binary(sizeof livePid, '\0');
    std::memcpy(binary.data(), &livePid, sizeof livePid);
    const std::vector<Case> cases = {
        {"ten digits, live", std::string(10 - std::to_string(livePid).size(), ' ') + std::to_string(livePid) + "\n",
         true},
        {"binary, live", binary, true},
        {"ten digits, ended", std::to_string(ended) + "\n", false},
        {"no number", "garbage\n", false},
        {"this process", std::to_string(::getpid()) + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(locks.Path() + "/" + name, std::ios::binary | std::ios::trunc) << c.content;
        const auto held = SurveyHolders({device}, {}, sources).Of(device.rdev);
        EXPECT_EQ(held.Held(), c.held);
        if (c.held) {
            ASSERT_TRUE(held.lockFile);
            EXPECT_EQ(held.lockFile->pid, livePid);
            EXPECT_EQ(held.lockPath, locks.Path() + "/" + name);
        }
    }
}

TEST(PortHolders, TheSystemConsoleIsHeldAndAModemManagerIsNoticed)
{
    testing_support::PtyPort pty;
    const WatchedDevice device = Watch(pty.SlavePath());
    test::TempFolder sys;
    std::filesystem::create_directories(sys.Path() + "/class/tty/console");
    HolderSources sources;
    sources.sys = sys.Path();
    sources.lockFolders = {};
    const std::string number = pty.SlavePath().substr(pty.SlavePath().rfind('/') + 1);

    std::ofstream(sys.Path() + "/class/tty/console/active") << "tty0 ttyS" << number << "\n";
    EXPECT_FALSE(SurveyHolders({device}, {}, sources).Of(device.rdev).console);
    std::ofstream(sys.Path() + "/class/tty/console/active") << "tty0 " << number << "\n";
    EXPECT_TRUE(SurveyHolders({device}, {}, sources).Of(device.rdev).console);

    // Whether one runs already depends on the machine (the unit tests tell
    // that from a proc folder of their own); one that starts is noticed.
    Child daemon([] { ::prctl(PR_SET_NAME, "ModemManager"); });
    ASSERT_TRUE(daemon.Ready());
    EXPECT_TRUE(SurveyHolders({}, {}, sources).modemManager);
}

// What a user who is not root is told: root's processes cannot be looked
// into, so the walk says so, names an flock's holder from the lock table,
// and takes a lock file of another user's live process as held. Run in a
// child that drops to an unprivileged user, the holders staying root's.
TEST(PortHolders, AUserWhoIsNotRootSeesWhatTheLocksTellAsRoot)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the holders must belong to another user than the walk's";
    }
    testing_support::PtyPort pty;
    const WatchedDevice device = Watch(pty.SlavePath());
    const std::string slave = pty.SlavePath();
    Child locker([&] {
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ::flock(fd, LOCK_EX);
    });
    ASSERT_TRUE(locker.Ready());
    Child lockFileOwner([] {});
    ASSERT_TRUE(lockFileOwner.Ready());
    test::TempFolder locks;
    ASSERT_EQ(::chmod(locks.Path().c_str(), 0755), 0);
    const std::string name = "LCK.." + slave.substr(5).replace(3, 1, "_");  // LCK..pts_N
    std::ofstream(locks.Path() + "/" + name) << std::setw(10) << lockFileOwner.Pid() << "\n";
    HolderSources sources;
    sources.lockFolders = {locks.Path()};

    const std::optional<std::string> report = testing_support::AsNobody([&] {
        const auto survey = SurveyHolders({device}, {}, sources);
        const auto& held = survey.Of(device.rdev);
        std::string text = std::to_string(survey.someUnseen ? 1 : 0) + " " +
                           std::to_string(held.lockFile ? held.lockFile->pid : 0);
        for (const auto& holder : held.processes) {
            text += " " + std::to_string(holder.pid);
        }
        return text;
    });
    ASSERT_TRUE(report) << "the walker did not run as another user";
    EXPECT_EQ(*report, "1 " + std::to_string(lockFileOwner.Pid()) + " " + std::to_string(locker.Pid()))
        << "expected: some processes unseen, the lock file's owner, the flock's holder";
}

// Ctrl+C ends the walk at the next process.
TEST(PortHolders, TheWalkStopsWhenAsked)
{
    testing_support::PtyPort pty;
    const WatchedDevice device = Watch(pty.SlavePath());
    Child reader([&] { ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY); });
    ASSERT_TRUE(reader.Ready());
    int asked = 0;
    const auto survey = SurveyHolders({device}, [&] { return ++asked > 1; });
    EXPECT_TRUE(survey.stopped);
    EXPECT_EQ(asked, 2);
}

}  // namespace
