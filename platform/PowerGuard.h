#pragma once

#include "Power.h"

#include <functional>
#include <string_view>

namespace platform {

// Keeps the computer up while its holder runs: taken from the current
// Power when made, released when it goes or at Release(), whichever comes
// first. Only the upload holds one; at most one exists at a time.
//
// A session that is ended all the same (the user forced a log-off) gives
// the holder one call to close what must not be left half done; the
// holder then stops at its next step.
class PowerGuard {
public:
    explicit PowerGuard(std::string_view why);
    ~PowerGuard();
    PowerGuard(const PowerGuard&) = delete;
    PowerGuard& operator=(const PowerGuard&) = delete;

    void Release();

    // What to run at once when the session ends under this guard.
    void OnSessionEnd(std::function<void()> action) { m_onSessionEnd = std::move(action); }

    // The session ended while this guard was held.
    bool SessionEnded() const { return m_sessionEnded; }

    // For the window system: whether a holder runs (a request to end the
    // session is refused meanwhile), and the news that it ends regardless.
    static bool Active();
    static void EndSession();

private:
    Power& m_power;  // the one that was asked: it is the one to release
    bool m_held = false;
    bool m_sessionEnded = false;
    std::function<void()> m_onSessionEnd;
};

}  // namespace platform
