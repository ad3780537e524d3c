#include "FakePower.h"

namespace platform::fake {

bool FakePower::Hold(std::string_view why)
{
    m_events.push_back({true, m_clock.Now(), std::string(why)});
    m_held = m_available;
    return m_available;
}

void FakePower::Release()
{
    m_events.push_back({false, m_clock.Now(), {}});
    m_held = false;
}

}  // namespace platform::fake
