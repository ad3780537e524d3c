// The open of a port: every check that can refuse it comes before anything
// about the line changes, and those that need no descriptor come before the
// open itself (the kernel raises DTR and RTS at the first open of a UART).
#include "PosixCommDevice.h"

#include "PortHolders.h"
#include "PosixLine.h"
#include "SerialLineChecks.h"

#include "../Trace.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// Every open of the nodes watched, counted by one inotify instance for the
// whole process. It is never closed: closing an instance waits for the
// kernel's grace period (some 10 ms), which every TEST would pay.
class OpenCounter {
public:
    static OpenCounter& Instance()
    {
        static OpenCounter counter;
        return counter;
    }

    // The watch of `path`'s node (-1 where none can be set) and the opens
    // counted on it so far.
    std::pair<int, long> Add(const std::string& path)
    {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0) {
            return {-1, 0};
        }
        const int wd = ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
        if (wd < 0) {
            return {-1, 0};
        }
        Drain();
        Entry& entry = m_watches[wd];
        ++entry.users;
        return {wd, entry.opens};
    }

    // The opens counted on `wd`; none where they cannot be told.
    std::optional<long> Opens(int wd)
    {
        std::lock_guard lock(m_mutex);
        if (!Drain()) {
            return std::nullopt;
        }
        const auto found = m_watches.find(wd);
        return found != m_watches.end() && !found->second.lost ? std::optional<long>(found->second.opens)
                                                               : std::nullopt;
    }

    void Remove(int wd)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_watches.find(wd);
        if (found != m_watches.end() && --found->second.users == 0) {
            ::inotify_rm_watch(m_fd, wd);  // does not wait for the grace period
            m_watches.erase(found);
        }
    }

private:
    struct Entry {
        int users = 0;
        long opens = 0;
        bool lost = false;  // the kernel dropped the watch (the node went)
    };

    OpenCounter() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Counts what has come; false when events were lost.
    bool Drain()
    {
        bool whole = true;
        alignas(inotify_event) char buffer[4096];
        for (int round = 0; round < 64; ++round) {  // bounded: the queue holds at most what the kernel allows
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return whole;  // EAGAIN: all read
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event{};
                std::memcpy(&event, buffer + at, sizeof event);
                if ((event.mask & IN_Q_OVERFLOW) != 0) {
                    whole = false;
                } else if (const auto found = m_watches.find(event.wd); found != m_watches.end()) {
                    found->second.opens += (event.mask & IN_OPEN) != 0 ? 1 : 0;
                    found->second.lost = found->second.lost || (event.mask & IN_IGNORED) != 0;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
        return false;
    }

    std::mutex m_mutex;
    int m_fd;
    std::map<int, Entry> m_watches;
};

// Notices the opens of a device node, by whatever link leads to the node;
// the opens of the node itself, not of another node of the same device.
// The kernel folds an open into the one queued just before it, so opens are
// only told apart across looks: a look right after an open of our own takes
// that one away, and any open seen at a later look is another program's.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path)
    {
        std::tie(m_wd, m_seen) = OpenCounter::Instance().Add(path);
    }
    ~OpenWatch()
    {
        if (m_wd >= 0) {
            OpenCounter::Instance().Remove(m_wd);
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Whether the node was opened since the last look; true where that
    // cannot be told.
    bool Opened()
    {
        const std::optional<long> opens = m_wd >= 0 ? OpenCounter::Instance().Opens(m_wd) : std::nullopt;
        if (!opens) {
            return true;
        }
        const bool opened = *opens != m_seen;
        m_seen = *opens;
        return opened;
    }

private:
    int m_wd = -1;
    long m_seen = 0;
};

HolderSources OpenSources()
{
    HolderSources sources;
    sources.modemManager = false;  // told once by the caller, not at every open
    return sources;
}

// The survey's verdict on the device, with the trace told of it.
bool Held(const std::string& path, dev_t rdev)
{
    const HolderSurvey survey = SurveyHolders({{path, rdev}}, {}, OpenSources());
    const DeviceHolders& holders = survey.Of(rdev);
    if (trace::Enabled()) {
        std::string result = "free";
        std::optional<Holder> first;
        if (!holders.processes.empty()) {
            first = holders.processes.front();
            result = "held";
        } else if (holders.lockFile) {
            first = holders.lockFile;
            result = "locked through " + holders.lockPath;
        } else if (holders.console) {
            result = "the system console";
        } else if (survey.someUnseen) {
            result = "no holder visible";
        }
        trace::Record("holders", {{"device", trace::Str(path)},
                                  {"result", trace::Str(result)},
                                  {"holder", first ? trace::Str(first->name) : std::string("null")},
                                  {"pid", first ? trace::Num(first->pid) : std::string("null")}});
    }
    return holders.Held();
}

}  // namespace

std::unique_ptr<PosixCommDevice> PosixCommDevice::Open(const std::string& devicePath, std::uint32_t& error)
{
    auto done = [&](std::unique_ptr<PosixCommDevice> device, int code, const std::string& cause) {
        error = static_cast<std::uint32_t>(code);
        trace::Record("open", {{"device", trace::Str(devicePath)},
                               {"ok", trace::Bool(device != nullptr)},
                               {"error", trace::Num(code)},
                               {"cause", trace::Str(cause)}});
        return device;
    };

    // What the number tells, and who visibly holds the device, before the
    // open: a refused port is never opened, so its modem lines stay as
    // its holder has them.
    struct stat node {};
    const bool known = ::stat(devicePath.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
    if (known) {
        // Opening some devices does something (a watchdog starts, a tape
        // rewinds): only a terminal is opened at all.
        if (IsTerminalNumber(node.st_rdev) == false) {
            return done(nullptr, ENOTTY, "not a terminal");
        }
        if (const NotSerial what = NotSerialByNumber(node.st_rdev, ControllingTerminal()); what != NotSerial::No) {
            return done(nullptr, NOT_A_SERIAL_LINE, NotSerialCause(what));
        }
    }
    OpenWatch watch(devicePath);  // before the survey: an opener after it is seen
    if (known && Held(devicePath, node.st_rdev)) {
        return done(nullptr, EBUSY, "held");
    }
    bool openedMeanwhile = watch.Opened();  // during the survey

    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return done(nullptr, errno, std::strerror(errno));
    }
    watch.Opened();  // our own open
    bool exclusiveSet = false;
    auto refuse = [&](int code, const std::string& cause) {
        if (exclusiveSet) {
            ioctl(fd, TIOCNXCL);  // the flag belongs to the terminal, not to this descriptor
        }
        ::close(fd);  // also drops an flock taken here
        return done(nullptr, code, cause);
    };
    // Only questions first: the open may have found its way to something
    // that is no serial line (a link, a node changed since the look).
    if (const NotSerial what = NotSerialOf(fd); what != NotSerial::No) {
        return refuse(NOT_A_SERIAL_LINE, NotSerialCause(what));
    }
    // The port is ours before anything about it changes: two openers at
    // the same instant must not both set it up. Locking sends and reads
    // nothing, so a port that still echoes echoes nothing meanwhile.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return refuse(errno == EWOULDBLOCK ? EBUSY : errno, "locked");
    }
#ifdef TIOCGEXCL
    // Root gets past another program's TIOCEXCL; that program still owns
    // the line even if it takes no lock.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        return refuse(EBUSY, "exclusive");
    }
#endif
    if (ioctl(fd, TIOCEXCL) != 0) {
        return refuse(errno, "not a terminal");  // ENOTTY
    }
    exclusiveSet = true;
    // Locks are advisory: a program that took neither and opened the port
    // between the survey and the lock still reads and writes the line. The
    // walk is made again when the node was opened meanwhile by anyone but
    // us, or where that cannot be told.
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        return refuse(errno, std::strerror(errno));
    }
    openedMeanwhile = watch.Opened() || openedMeanwhile;
    if ((!known || openedMeanwhile) && Held(devicePath, opened.st_rdev)) {
        return refuse(EBUSY, "held");
    }

    termios found{};
    if (tcgetattr(fd, &found) != 0) {
        return refuse(errno, std::strerror(errno));
    }
    // Quiet at once: a port not opened since boot (or left so by its last
    // user) echoes whatever arrives straight back to the scanner.
    termios quiet = found;
    line::MakeQuiet(quiet);
    const bool changed = std::memcmp(&quiet, &found, sizeof(quiet)) != 0;
    if (changed && tcsetattr(fd, TCSANOW, &quiet) != 0) {
        return refuse(errno, std::strerror(errno));
    }
    int lines = 0;
    const bool linesKnown = ioctl(fd, TIOCMGET, &lines) == 0;
    // Whatever arrived before the port was ours (or was echoed meanwhile on
    // a port that was never quiet) is not an answer to anything we sent.
    if (tcflush(fd, TCIFLUSH) != 0) {
        const int code = errno;
        if (changed) {
            tcsetattr(fd, TCSANOW, &found);  // a refused open leaves the line as it was
        }
        return refuse(code, std::strerror(code));
    }

    // The port is ours from here on: what lasts as long as the device
    // starts with it.
    std::unique_ptr<PosixCommDevice> device(new PosixCommDevice(fd));
    device->m_found = std::make_unique<termios>(found);
    device->m_foundLines = linesKnown ? std::optional<int>(lines) : std::nullopt;
    std::uint32_t ignored = 0;
    device->ReadLineErrors(ignored);  // errors from before the open are not ours
    // From here to the close, any other open of the device or change of its
    // settings is told by Intrusion().
    device->m_watch = std::make_unique<PortWatch>(fd, std::vector<std::string>{devicePath});
    return done(std::move(device), 0, "");
}

}  // namespace platform::posix
