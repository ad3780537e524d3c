#pragma once

#include "NodeOpens.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct termios;

namespace platform::posix {

// Watches an open serial device for anyone else touching it while this
// program uses it: another open of its node (through that node, a link to
// it or /proc's descriptor links; by any user, root included, whom TIOCEXCL
// does not stop), and a change of its line settings that this program did
// not make. The kernel queues the opens (inotify IN_OPEN on the node), so
// nothing runs between two looks; a look reads that queue without waiting
// and reads the settings back, two system calls. Only when something is
// seen are the processes walked to name who did it.
class PortWatch {
public:
    // Starts watching the device open as `fd`, reached by `paths` (the name
    // it was opened by, a link to it: each is followed to the node). Our own
    // opens must be over: any open from now on is someone else's.
    PortWatch(int fd, const std::vector<std::string>& paths);
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // The settings this program has just given the line: later looks
    // compare what the line holds with them. Until the first call the
    // settings found when the watch started are the reference.
    void Expect();

    // Empty while nobody else has touched the line; otherwise the cause
    // ("NAME (process N) opened the port during the upload"), which stays
    // once found.
    std::string Look();

    // Whether other opens are watched (inotify was available).
    bool WatchesOpens() const { return !m_opens.empty(); }

private:
    // `done` after the name of whoever has the device open now, else `nobody`.
    std::string Name(const char* done, const char* nobody) const;

    int m_fd;
    std::vector<std::unique_ptr<OpenWatch>> m_opens;  // one per node (each link is followed to it)
    std::string m_node;  // the device's node, as resolved
    dev_t m_rdev = 0;
    std::unique_ptr<termios> m_expected;
    std::string m_cause;
};

}  // namespace platform::posix
