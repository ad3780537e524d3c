#pragma once

#include "support/PtyPc.h"

#include <optional>
#include <string>
#include <vector>

struct _GDBusConnection;

namespace testing_support {

// A system bus of the test's own (dbus-daemon on a socket in a temporary
// folder) with python3-dbusmock's logind on it. While the object lives,
// DBUS_SYSTEM_BUS_ADDRESS points at that bus, in this process and in the
// programs it starts, so nothing touches the machine's own logind.
class LogindMock {
public:
    struct Inhibitor {
        std::string what, who, why, mode;
        bool operator==(const Inhibitor&) const = default;
    };

    // `withLogind` false: the bus alone, nobody owning logind's name.
    // `logindTemplate`: python3-dbusmock's template for logind, its own by
    // default, or the path of a .py file that changes it.
    explicit LogindMock(bool withLogind = true, const std::string& logindTemplate = "logind");
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    bool Started() const { return m_started; }
    const std::string& Error() const { return m_error; }
    const std::string& Address() const { return m_address; }

    // What logind says is held (its ListInhibitors); nothing when it cannot
    // be asked.
    std::optional<std::vector<Inhibitor>> Inhibitors();

    // Polls until exactly `expected` is held, for at most `ms`.
    bool WaitForInhibitors(const std::vector<Inhibitor>& expected, int ms);

private:
    void Stop();

    test::TempFolder m_folder;
    std::string m_address;
    std::optional<std::string> m_previous;
    int m_daemon = -1;
    int m_logind = -1;
    _GDBusConnection* m_bus = nullptr;
    bool m_started = false;
    std::string m_error;
};

// The lock the product takes: every power action, in block mode.
LogindMock::Inhibitor UpdateInhibitor(const std::string& who);

}  // namespace testing_support
