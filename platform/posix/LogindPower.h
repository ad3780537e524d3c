#pragma once

#include "../Power.h"

#include <chrono>
#include <functional>
#include <string>

namespace platform::posix {

// Holds off sleep, shutdown, idle and the lid and power keys with a logind
// inhibitor lock in block mode, taken over the system D-Bus (GIO). The lock
// is the file descriptor logind hands back: open while held, closed to
// release. Where logind refuses the whole lock, sleep, shutdown and idle
// alone are asked for, and `partial` hears once why the rest was refused.
// The whole exchange is bounded by `limit`, so a missing or hung logind
// (or bus) costs the caller at most that long.
class LogindPower final : public Power {
public:
    static constexpr std::chrono::milliseconds LIMIT{500};

    LogindPower(std::string who, std::function<void(const std::string&)> unavailable,
                std::chrono::milliseconds limit = LIMIT, std::function<void(const std::string&)> partial = {});
    ~LogindPower() override;
    LogindPower(const LogindPower&) = delete;
    LogindPower& operator=(const LogindPower&) = delete;

    bool Hold(std::string_view why) override;
    void Release() override;

private:
    std::string m_who;
    std::function<void(const std::string&)> m_unavailable;
    std::function<void(const std::string&)> m_partial;
    std::chrono::milliseconds m_limit;
    bool m_told = false;
    bool m_toldPartly = false;
    int m_lock = -1;
};

}  // namespace platform::posix
