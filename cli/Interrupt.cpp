#include "Interrupt.h"

#include <atomic>

namespace cli {

namespace {

// Lock-free, so a signal handler may set it: the signal's number, 0 for none.
std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_redraw{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestInterrupt(int signal)
{
    g_interrupt.store(signal);
}

void RequestRedraw()
{
    g_redraw.store(true);
}

void ClearInterrupt()
{
    g_interrupt.store(0);
}

bool InterruptRequested()
{
    return g_interrupt.load() != 0;
}

int InterruptSignal()
{
    return g_interrupt.load();
}

void CheckInterrupt()
{
    if (InterruptRequested()) {
        throw Interrupted();
    }
}

void InterruptibleClock::Check()
{
    CheckInterrupt();
    if (g_redraw.exchange(false) && m_redraw) {
        m_redraw();
    }
}

std::uint32_t InterruptibleClock::TickCount()
{
    Check();
    return m_inner.TickCount();
}

void InterruptibleClock::Sleep(std::uint32_t ms)
{
    Check();
    m_inner.Sleep(ms);
    Check();
}

}  // namespace cli
