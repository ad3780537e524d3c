#pragma once

#include <optional>
#include <string>

namespace platform::posix {

// Notices the opens of a device node, by whatever link leads to the node;
// the opens of the node itself, not of another node of the same device.
// One inotify instance counts them for the whole process: it is never
// closed, since closing an instance waits for the kernel's grace period
// (some 10 ms), which every port's open and close would pay.
// The kernel folds an open into the one queued just before it, so opens are
// only told apart across looks: a look right after an open of our own takes
// that one away, and any open seen at a later look is another program's.
class OpenWatch {
public:
    // Starts counting from now (what is already queued counts as seen).
    explicit OpenWatch(const std::string& path);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Whether the node was opened since the last look; `unknown` where that
    // cannot be told (no watch, the queue overflowed, the node went).
    bool Opened(bool unknown = true);

    // Whether the node's opens are counted at all.
    bool Watching() const { return m_wd >= 0; }

private:
    int m_wd = -1;
    long m_seen = 0;
};

// Why this process cannot count opens of a node, in a few words; empty when
// it can.
std::string NodeOpensUnavailable();

}  // namespace platform::posix
