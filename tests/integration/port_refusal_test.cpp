// What the command line refuses as its port, and that a refusal leaves the
// refused terminal as it was: its settings, its exclusive-use flag and the
// input queued on it. The program runs as a user runs it: a job on a
// pseudo-terminal of its own (its controlling terminal), or from a script.
#include "support/Emulation.h"
#include "support/PortHolder.h"
#include "support/PtyPc.h"
#include "support/Spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kCli = std::string(VRT_BUILD_DIR) + "/vrt58-dsp-update";
const std::string kSim = std::string(VRT_BUILD_DIR) + "/vrt58-sim";
const std::string kImage = std::string(VRT_SOURCE_DIR) + "/firmware/dsp-1.4.bin";

constexpr int EXIT_PORT = 4;
// A refusal comes at once; detect also probes the machine's own ports, each
// within 1.5 s. Far beyond both, short of a hang.
constexpr auto kRunLimit = std::chrono::seconds(30);

// Links COM<n> to `device` in the port map under `home`.
void Pin(const std::string& home, int n, const std::string& device)
{
    const std::string folder = home + "/vrt58-dsp-updater/ports";
    fs::create_directories(folder);
    fs::remove(folder + "/com" + std::to_string(n));
    fs::create_symlink(device, folder + "/com" + std::to_string(n));
}

// A pseudo-terminal the test holds the master of.
class Pty {
public:
    Pty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
            m_slave = ::ptsname(m_master);
            ::fcntl(m_master, F_SETFL, O_NONBLOCK);
        }
    }
    ~Pty()
    {
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return m_master; }
    const std::string& Slave() const { return m_slave; }

    // What came out of the terminal so far (what it shows).
    const std::string& Screen()
    {
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_master, buffer, sizeof buffer)) > 0;) {
            m_screen.append(buffer, static_cast<std::size_t>(n));
        }
        return m_screen;
    }
    void Type(const std::string& text) { ASSERT_EQ(::write(m_master, text.data(), text.size()), ssize_t(text.size())); }

private:
    int m_master = -1;
    std::string m_slave;
    std::string m_screen;
};

// Everything a refusal must leave as it was on a terminal.
struct TerminalState {
    termios settings{};
    std::optional<bool> exclusive;
    int queued = -1;  // complete lines' bytes waiting to be read

    static TerminalState Of(const Pty& pty)
    {
        TerminalState state;
        EXPECT_EQ(::tcgetattr(pty.Master(), &state.settings), 0);  // the master reads the slave's
        // Opened without O_NOCTTY's alternative: a user who is not root
        // cannot open a terminal with the flag set at all.
        const int fd = ::open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            state.exclusive = errno == EBUSY;
            return state;
        }
        state.exclusive = testing_support::ExclusiveFlag(fd);
        if (::ioctl(fd, FIONREAD, &state.queued) != 0) {
            state.queued = -1;  // a line discipline that keeps no queue
        }
        ::close(fd);
        return state;
    }
};

void ExpectUnchanged(const TerminalState& before, const TerminalState& after)
{
    EXPECT_EQ(after.settings.c_lflag, before.settings.c_lflag);
    EXPECT_EQ(after.settings.c_iflag, before.settings.c_iflag);
    EXPECT_EQ(after.settings.c_oflag, before.settings.c_oflag);
    EXPECT_EQ(after.settings.c_cflag, before.settings.c_cflag);
    EXPECT_EQ(after.exclusive, before.exclusive);
    // A partial line typed before stays partial: a line made raw and then
    // canonical again would hand it out as a line of its own.
    EXPECT_EQ(after.queued, before.queued);
}

struct Outcome {
    std::optional<int> status;
    std::string output;
};

// The program as a job on `terminal`, which becomes its controlling
// terminal, as a shell on a terminal of its own would start it.
Outcome RunOnTerminal(const std::string& home, Pty& terminal, std::vector<std::string> argv)
{
    std::vector<std::string> env = testing_support::EnvironmentWithPortMap(home);
    std::vector<char*> args = testing_support::Pointers(argv);
    std::vector<char*> envp = testing_support::Pointers(env);
    const std::string slave = terminal.Slave();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR);  // a session leader's first terminal: its own
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) {
            ::_exit(120);
        }
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        ::close(tty);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    Outcome outcome;
    const auto end = Clock::now() + kRunLimit;
    for (int status = 0; Clock::now() < end;) {
        terminal.Screen();
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!outcome.status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last output reaches the master
    outcome.output = terminal.Screen();
    return outcome;
}

// The program from a script: no terminal, output read from a pipe.
Outcome RunFromScript(const std::string& home, std::vector<std::string> argv,
                      std::chrono::seconds limit = kRunLimit)
{
    std::vector<std::string> env = testing_support::EnvironmentWithPortMap(home);
    std::vector<char*> args = testing_support::Pointers(argv);
    std::vector<char*> envp = testing_support::Pointers(env);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Outcome outcome;
    const auto end = Clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd wait{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;  // the program and its children closed their output
        }
        outcome.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Its output closed: it is ending, if it has not yet.
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return outcome;
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// `test`, `update --skip-test` and `detect` against a port that is no
// serial line, each from a job on `terminal`: refused with the port's
// status (detect: skipped) and `cause`, the terminal and `port` untouched.
void ExpectRefusedEverywhere(const std::string& port, const std::string& cause, Pty* portPty = nullptr)
{
    const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
        {"test", {kCli, "test", "--port", "COM3"}},
        {"update", {kCli, "update", "--port", "COM3", "--skip-test", "--yes"}},
        {"detect", {kCli, "detect"}},
    };
    for (const auto& [what, argv] : commands) {
        SCOPED_TRACE(what);
        test::TempFolder home;
        Pin(home.Path(), 3, port);
        Pty terminal;
        ASSERT_FALSE(terminal.Slave().empty());
        terminal.Type("typed");  // a partial line, waiting on a canonical terminal
        const TerminalState before = TerminalState::Of(terminal);
        const std::optional<TerminalState> portBefore =
            portPty != nullptr ? std::optional(TerminalState::Of(*portPty)) : std::nullopt;

        const Outcome outcome = RunOnTerminal(home.Path(), terminal, argv);
        ASSERT_TRUE(outcome.status) << "no end within the limit:\n" << outcome.output;
        if (std::string(what) == "detect") {
            EXPECT_NE(outcome.output.find("skipped: " + cause), std::string::npos) << outcome.output;
        } else {
            EXPECT_EQ(*outcome.status, EXIT_PORT) << outcome.output;
            EXPECT_NE(outcome.output.find("cannot open COM3 ("), std::string::npos) << outcome.output;
            EXPECT_NE(outcome.output.find("): " + cause), std::string::npos) << outcome.output;
        }
        ExpectUnchanged(before, TerminalState::Of(terminal));
        if (portBefore) {
            ExpectUnchanged(*portBefore, TerminalState::Of(*portPty));
        }
    }
}

TEST(OnlyASerialLine, TheProgramsOwnTerminalByAnyName)
{
    // /dev/tty is this process's terminal whatever it is; a link to the
    // pts the job runs on is the same terminal under another name.
    ExpectRefusedEverywhere("/dev/tty", "not a serial line: it is this program's own terminal");
    // The job's own pts by its name: the test cannot know the name before
    // the job's terminal exists, so it runs the commands itself.
    for (const char* command : {"test", "detect"}) {
        SCOPED_TRACE(command);
        test::TempFolder home;
        Pty terminal;
        Pin(home.Path(), 3, terminal.Slave());
        terminal.Type("typed");
        const TerminalState before = TerminalState::Of(terminal);
        std::vector<std::string> argv = {kCli, command};
        if (std::string(command) == "test") {
            argv.insert(argv.end(), {"--port", terminal.Slave()});
        }
        const Outcome outcome = RunOnTerminal(home.Path(), terminal, argv);
        ASSERT_TRUE(outcome.status) << outcome.output;
        if (std::string(command) == "test") {
            EXPECT_EQ(*outcome.status, EXIT_PORT) << outcome.output;
        }
        EXPECT_NE(outcome.output.find("not a serial line: it is this program's own terminal"), std::string::npos)
            << outcome.output;
        ExpectUnchanged(before, TerminalState::Of(terminal));
    }
}

TEST(OnlyASerialLine, APseudoTerminalsMasterSide)
{
    ExpectRefusedEverywhere("/dev/ptmx", "not a serial line: it is the master side of a pseudo-terminal");
}

TEST(OnlyASerialLine, ALineWithAnotherLineDiscipline)
{
    Pty linked;
    {
        // Attached the way slcand attaches its own, then let go of: the
        // discipline stays with the line while its far end is open.
        const int fd = ::open(linked.Slave().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        constexpr int N_NULL_DISCIPLINE = 27;
        const int discipline = N_NULL_DISCIPLINE;
        if (::ioctl(fd, TIOCSETD, &discipline) != 0) {
            ::close(fd);
            GTEST_SKIP() << "no line discipline but N_TTY can be attached here (error " << errno << ")";
        }
        ::close(fd);
    }
    ExpectRefusedEverywhere(linked.Slave(),
                            "not a serial line: another program uses it as a network or device link", &linked);
}

TEST(OnlyASerialLine, TheSystemConsoleAsRoot)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: /dev/console opens for root alone";
    }
    ExpectRefusedEverywhere("/dev/console", "not a serial line: it is the system console");
}

// A holder on a canonical, echoing line (a serial getty, cat) that writes on
// its own: `test` and `update` refuse the port and leave the holder's line
// exactly as it was, the partial line it has not read yet included.
TEST(PortRefusal, ARefusedOpenChangesNothing)
{
    Pty line;
    ASSERT_FALSE(line.Slave().empty());
    testing_support::PortHolder holder(line.Slave(), testing_support::PortHolder::How::Writer);
    ASSERT_TRUE(holder.Holding());
    line.Type("abc");  // echoed, and waiting for its end of line
    const TerminalState before = TerminalState::Of(line);
    ASSERT_NE(before.settings.c_lflag & ICANON, 0u);
    ASSERT_NE(before.settings.c_lflag & ECHO, 0u);
    ASSERT_EQ(before.queued, 0);

    test::TempFolder home;
    Pin(home.Path(), 5, line.Slave());
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{kCli, "test", "--port", "COM5"},
          std::vector<std::string>{kCli, "update", "--port", "COM5", "--skip-test", "--yes"}}) {
        SCOPED_TRACE(argv[1]);
        const Outcome outcome = RunFromScript(home.Path(), argv);
        ASSERT_TRUE(outcome.status) << outcome.output;
        EXPECT_EQ(*outcome.status, EXIT_PORT) << outcome.output;
        EXPECT_NE(outcome.output.find("busy: held by "), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find("(process " + std::to_string(holder.Pid()) + ")"), std::string::npos)
            << outcome.output;
        ExpectUnchanged(before, TerminalState::Of(line));
    }
    line.Type("\n");  // the partial line ends: all of it is one line
    const auto end = Clock::now() + std::chrono::seconds(2);
    TerminalState after = TerminalState::Of(line);
    while (after.queued != 4 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = TerminalState::Of(line);
    }
    EXPECT_EQ(after.queued, 4);
}

// A second instance started as root while the first uploads: root passes
// TIOCEXCL, and every open of a UART raises RTS. It is refused by what it
// sees before it opens anything, so the node is never opened, and the
// first upload goes on to its end, whole.
TEST(PortRefusal, ASecondInstanceDuringAnUploadIsRefusedWithoutOpeningItAsRoot)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: only root passes the first instance's exclusive flag";
    }
    test::TempFolder home;
    std::vector<std::string> simArgs = {kSim,   "--port",   "5",    "--mode",
                                        "update", "--expect", kImage, "--exit-after-update"};
    std::optional<Outcome> simOutcome;
    // A whole upload takes some 41 s.
    constexpr auto kUploadLimit = std::chrono::seconds(120);
    std::thread sim([&] { simOutcome = RunFromScript(home.Path(), simArgs, kUploadLimit); });
    const std::string link = home.Path() + "/vrt58-dsp-updater/ports/com5";
    for (auto end = Clock::now() + std::chrono::seconds(10); !fs::exists(link) && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(link));
    std::optional<Outcome> first;
    std::thread upload(
        [&] { first = RunFromScript(home.Path(), {kCli, "update", "--port", "COM5", "--skip-test", "--yes", "--quiet"},
                              kUploadLimit);
    });

    // Once the first instance holds the port, every open of its node counts.
    // It is looked for in /proc: an open of the node by the test would be
    // another program on the port, which stops the first upload.
    const std::string node = fs::canonical(link).string();
    const auto heldByAnother = [&] {
        std::error_code error;
        for (const auto& process : fs::directory_iterator("/proc", error)) {
            const std::string pid = process.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) {
                continue;
            }
            std::error_code unreadable;
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", unreadable)) {
                std::error_code gone;
                if (fs::read_symlink(fd.path(), gone) == node) {
                    return true;
                }
            }
        }
        return false;
    };
    bool held = false;
    for (auto end = Clock::now() + std::chrono::seconds(15); !held && Clock::now() < end;) {
        held = heldByAnother();
        if (!held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(held) << "the first instance never held the port";
    // Past its open's own checks and well into the wait for the scanner.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);

    const Outcome second = RunFromScript(home.Path(), {kCli, "test", "--port", "COM5"});
    inotify_event events[16];
    const ssize_t opened = ::read(watch, events, sizeof events);
    ::close(watch);

    upload.join();
    sim.join();
    ASSERT_TRUE(second.status) << second.output << "\nfirst:\n" << (first ? first->output : "") << "\nsim:\n"
                               << (simOutcome ? simOutcome->output : "");
    EXPECT_EQ(*second.status, EXIT_PORT) << second.output;
    EXPECT_NE(second.output.find("busy: held by vrt58-dsp-update (process "), std::string::npos) << second.output;
    EXPECT_LT(opened, 0) << "the second instance opened the port it refused";
    ASSERT_TRUE(first && first->status);
    EXPECT_EQ(*first->status, 0) << first->output;
    ASSERT_TRUE(simOutcome);
    EXPECT_NE(simOutcome->output.find("image matches the expected payload"), std::string::npos)
        << simOutcome->output;
}

}  // namespace
