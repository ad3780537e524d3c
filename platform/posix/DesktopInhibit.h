#pragma once

#include "../Power.h"

#include <chrono>
#include <memory>
#include <string>

namespace platform::posix {

// The desktop's own inhibitor for log-off and suspend, as a desktop
// application takes it: the desktop portal's Inhibit, or where no portal
// runs, the session manager's (org.gnome.SessionManager). The desktop then
// asks before its own Log Out, Suspend and Power Off go ahead, whatever
// logind lets through. Taken over the session bus, and only where one is
// known (DBUS_SESSION_BUS_ADDRESS, or the user's bus socket in
// XDG_RUNTIME_DIR) and the service already runs: nothing is started for it.
// The connection stays open while held (both services drop an inhibitor
// whose owner leaves the bus); Release asks for the release without waiting
// for an answer, then closes it. Hold ends within `limit`.
class DesktopInhibitor final : public Power {
public:
    DesktopInhibitor(std::string who, std::chrono::milliseconds limit);
    ~DesktopInhibitor() override;
    DesktopInhibitor(const DesktopInhibitor&) = delete;
    DesktopInhibitor& operator=(const DesktopInhibitor&) = delete;

    bool Hold(std::string_view why) override;
    void Release() override;

    struct Held;  // the session bus and what to call to let go

private:
    std::string m_who;
    std::chrono::milliseconds m_limit;
    std::unique_ptr<Held> m_held;
};

}  // namespace platform::posix
