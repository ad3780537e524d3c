#include "PortWatch.h"

#include "PortHolders.h"

#include "platform/Trace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// What of the line's settings another program could change to spoil the
// upload: the frame, the speeds, and how bytes are taken and sent.
bool SameLine(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// A program's name as the system reports it may hold anything; what is
// shown of it holds no control character.
std::string Printable(std::string name)
{
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return name;
}

}  // namespace

PortWatch::PortWatch(int fd, const std::vector<std::string>& paths) : m_fd(fd)
{
    struct stat node {};
    if (fstat(fd, &node) == 0) {
        m_rdev = node.st_rdev;
    }
    termios now{};
    if (tcgetattr(fd, &now) == 0) {
        m_expected = std::make_unique<termios>(now);
    }
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
        return;
    }
    // A link is followed to the node it names; a node that several names
    // reach is watched once (the kernel gives it one watch).
    bool any = false;
    for (const std::string& path : paths) {
        struct stat named {};
        if (::stat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode) || named.st_rdev != m_rdev) {
            continue;  // gone or replaced since the open: not the device we hold
        }
        if (inotify_add_watch(m_inotify, path.c_str(), IN_OPEN) >= 0) {
            any = true;
            if (m_node.empty()) {
                char resolved[PATH_MAX];
                m_node = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
            }
        }
    }
    if (!any) {
        ::close(m_inotify);
        m_inotify = -1;
    }
}

PortWatch::~PortWatch()
{
    if (m_inotify >= 0) {
        ::close(m_inotify);
    }
}

void PortWatch::Expect()
{
    termios now{};
    if (tcgetattr(m_fd, &now) == 0) {
        m_expected = std::make_unique<termios>(now);
    }
}

std::string PortWatch::Look()
{
    if (!m_cause.empty()) {
        return m_cause;
    }
    bool opened = false;
    if (m_inotify >= 0) {
        // Every event here is an open of the node or a lost queue (too many
        // opens to keep); nobody but this look reads the queue. One open is
        // enough to know, so a program that keeps opening cannot keep the
        // look reading.
        alignas(inotify_event) char events[4096];
        for (int reads = 0; !opened && reads < 8; ++reads) {
            const ssize_t n = ::read(m_inotify, events, sizeof events);
            if (n > 0) {
                for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                    inotify_event event{};
                    std::memcpy(&event, events + at, sizeof event);
                    opened = opened || (event.mask & (IN_OPEN | IN_Q_OVERFLOW)) != 0;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;  // EAGAIN: the queue is empty
        }
    }
    bool changed = false;
    termios now{};
    if (m_expected && tcgetattr(m_fd, &now) == 0) {
        changed = !SameLine(now, *m_expected);
    }
    if (!opened && !changed) {
        return {};
    }
    m_cause = changed ? Name("changed the port's settings during the upload",
                             "the port's settings were changed during the upload")
                      : Name("opened the port during the upload", "another program opened the port during the upload");
    trace::Record("note", {{"text", trace::Str(m_cause)}});
    return m_cause;
}

std::string PortWatch::Name(const char* done, const char* nobody) const
{
    // Whoever has it open now (other than this process) is named; one that
    // opened and closed it between two looks is gone and cannot be.
    const HolderSurvey survey = SurveyHolders({{m_node, m_rdev}});
    const DeviceHolders& holders = survey.Of(m_rdev);
    if (holders.processes.empty()) {
        return nobody;
    }
    const Holder& holder = holders.processes.front();
    return Printable(holder.name) + " (process " + std::to_string(holder.pid) + ") " + done;
}

std::string PortWatchLimit()
{
    const int queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (queue < 0) {
        return std::string("the system gives this program no inotify queue (") + std::strerror(errno) + ")";
    }
    ::close(queue);
    return {};
}

}  // namespace platform::posix
