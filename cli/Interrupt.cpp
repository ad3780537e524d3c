#include "Interrupt.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cli {

namespace {

// Lock-free, so a signal handler may set it: the signal's number, 0 for none.
std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_redraw{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<int> g_terminalLost{0};
std::atomic<bool> g_uploadRunning{false};
std::atomic<bool> g_pause{false};
std::atomic<void (*)(bool)> g_spanHook{nullptr};

// Only for WaitForUploadEnd: the span's end wakes it.
std::mutex g_spanMutex;
std::condition_variable g_spanEnded;

}  // namespace

void ReportTerminalLost(int signal)
{
    g_terminalLost.store(signal != 0 ? signal : 1);
    if (!g_uploadRunning.load()) {
        RequestInterrupt(signal != 0 ? signal : 1);
    }
}

bool TerminalLost()
{
    return g_terminalLost.load() != 0;
}

void ClearTerminalLost()
{
    g_terminalLost.store(0);
}

void SetUploadRunning(bool running)
{
    {
        const std::lock_guard<std::mutex> lock(g_spanMutex);
        if (g_uploadRunning.load() == running) {
            return;
        }
        g_uploadRunning.store(running);
    }
    if (const auto hook = g_spanHook.load()) {
        hook(running);
    }
    if (!running) {
        g_pause.store(false);  // asked during the span: answered there, or moot
        g_spanEnded.notify_all();
    }
}

void RequestPause()
{
    g_pause.store(true);
}

void SetUploadSpanHook(void (*hook)(bool running))
{
    g_spanHook.store(hook);
}

bool UploadRunning()
{
    return g_uploadRunning.load();
}

bool WaitForUploadEnd(std::uint32_t limitMs)
{
    std::unique_lock<std::mutex> lock(g_spanMutex);
    return g_spanEnded.wait_for(lock, std::chrono::milliseconds(limitMs), [] { return !g_uploadRunning.load(); });
}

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
    if (g_pause.exchange(false) && m_pause) {
        m_pause();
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
