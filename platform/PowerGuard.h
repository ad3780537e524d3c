#pragma once

#include "Power.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

namespace platform {

// Keeps the computer up while its holder runs: taken from the current
// Power when made, released when it goes or at Release(), whichever comes
// first. Only the upload holds one; at most one exists at a time.
//
// Two things cut the holder short all the same: a session ended regardless
// (the user forced a log-off) and a sleep that cannot be refused (a lid
// closed, Sleep chosen). News of either that comes on the holder's own
// thread (its windows) runs the holder's action at once, to close what must
// not be left open; news from another thread (the command line's hidden
// window, its console handler) only raises the flag, and the holder closes
// at its next step. Either way the holder then stops.
class PowerGuard {
public:
    explicit PowerGuard(std::string_view why);
    ~PowerGuard();
    PowerGuard(const PowerGuard&) = delete;
    PowerGuard& operator=(const PowerGuard&) = delete;

    void Release();

    // What to run at once when the session ends or the computer goes to
    // sleep under this guard, on the holder's thread.
    void OnCutShort(std::function<void()> action) { m_onCutShort = std::move(action); }

    // The session ended while this guard was held.
    bool SessionEnded() const { return m_sessionEnded.load(); }
    // The computer went to sleep while this guard was held.
    bool Suspended() const { return m_suspended.load(); }

    // For the window system: whether a holder runs (a request to end the
    // session is refused meanwhile), and the news that the session ends or
    // the computer goes to sleep regardless. Safe from any thread.
    static bool Active();
    static void EndSession();
    static void Suspend();

    // For a thread that must not let the system go on while the port is
    // open: waits, at most `limitMs` of real time, until no guard is held.
    // True when none is (any more).
    static bool WaitUntilReleased(std::uint32_t limitMs);

    // How many guards a sleep has cut short in this process.
    static int Suspensions();

private:
    static void CutShort(bool sleep);

    Power& m_power;  // the one that was asked: it is the one to release
    std::thread::id m_holder = std::this_thread::get_id();
    bool m_held = false;
    std::atomic<bool> m_sessionEnded{false};
    std::atomic<bool> m_suspended{false};
    std::function<void()> m_onCutShort;
};

}  // namespace platform
