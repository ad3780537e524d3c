#include "NodeOpens.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <sys/inotify.h>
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

    // Why no opens can be counted (the error of the instance's creation); 0
    // when they can.
    int Error() const { return m_error; }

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

    OpenCounter() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_error(m_fd < 0 ? errno : 0) {}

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
    int m_error;
    std::map<int, Entry> m_watches;
};

}  // namespace

OpenWatch::OpenWatch(const std::string& path)
{
    std::tie(m_wd, m_seen) = OpenCounter::Instance().Add(path);
}

OpenWatch::~OpenWatch()
{
    if (m_wd >= 0) {
        OpenCounter::Instance().Remove(m_wd);
    }
}

bool OpenWatch::Opened(bool unknown)
{
    const std::optional<long> opens = m_wd >= 0 ? OpenCounter::Instance().Opens(m_wd) : std::nullopt;
    if (!opens) {
        return unknown;
    }
    const bool opened = *opens != m_seen;
    m_seen = *opens;
    return opened;
}

std::string NodeOpensUnavailable()
{
    const int error = OpenCounter::Instance().Error();
    return error == 0 ? std::string() : std::string("the system gives this program no inotify queue (") +
                                            std::strerror(error) + ")";
}

}  // namespace platform::posix
