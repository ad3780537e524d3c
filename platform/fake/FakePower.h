#pragma once

#include "../Power.h"
#include "VirtualClock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::fake {

// Records every hold and release with the virtual time it came at.
class FakePower final : public Power {
public:
    struct Event {
        bool hold;           // false: a release
        std::uint64_t at;    // the clock's Now()
        std::string why;     // a hold's reason
    };

    explicit FakePower(VirtualClock& clock) : m_clock(clock) {}

    // Whether Hold succeeds (a machine without the service answers false).
    void SetAvailable(bool available) { m_available = available; }

    bool Hold(std::string_view why) override;
    void Release() override;

    bool Held() const { return m_held; }
    const std::vector<Event>& Events() const { return m_events; }

private:
    VirtualClock& m_clock;
    bool m_available = true;
    bool m_held = false;
    std::vector<Event> m_events;
};

}  // namespace platform::fake
