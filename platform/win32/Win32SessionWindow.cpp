#include "Win32SessionWindow.h"

#include "platform/PowerGuard.h"

#include "Win32Api.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::win32 {

namespace {

// How long the maker waits for the window's thread to have made it.
constexpr std::uint32_t START_LIMIT_MS = 2000;

LRESULT CALLBACK SessionWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        // Cut short, the upload would leave the scanner without its DSP
        // firmware.
        return PowerGuard::Active() ? FALSE : TRUE;
    case WM_ENDSESSION:
        // Ended all the same: the system may end the process once this
        // returns, so the port is closed first.
        if (wParam != FALSE) {
            PowerGuard::EndSession();
            PowerGuard::WaitUntilReleased(Win32SessionWindow::END_SESSION_LIMIT_MS);
        }
        return 0;
    case WM_POWERBROADCAST:
        // A sleep cannot be refused: the port closes before it.
        if (wParam == PBT_APMSUSPEND) {
            PowerGuard::Suspend();
            PowerGuard::WaitUntilReleased(Win32SessionWindow::SUSPEND_LIMIT_MS);
        }
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace

struct Win32SessionWindow::Shared {
    std::mutex mutex;
    std::condition_variable made;
    bool done = false;  // the thread made its window, or failed to
    HWND hwnd = nullptr;
    bool reasonShown = false;
    std::thread thread;
};

const wchar_t* Win32SessionWindow::ClassName()
{
    return L"VRT58SessionWindow";
}

Win32SessionWindow::Win32SessionWindow(const std::wstring& reason) : m_shared(std::make_shared<Shared>())
{
    m_shared->thread = std::thread([shared = m_shared, reason] {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = &SessionWindowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = ClassName();
        RegisterClassW(&windowClass);  // fails harmlessly when registered already
        // Top-level (not message-only: those hear no broadcasts), never shown.
        const HWND hwnd = CreateWindowExW(0, ClassName(), L"vrt58-dsp-update", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                          nullptr, instance, nullptr);
        // The reason can only be given by the window's own thread.
        const bool shown = hwnd != nullptr && ShutdownBlockReasonCreate(hwnd, reason.c_str()) != FALSE;
        {
            const std::lock_guard<std::mutex> lock(shared->mutex);
            shared->hwnd = hwnd;
            shared->reasonShown = shown;
            shared->done = true;
        }
        shared->made.notify_all();
        if (hwnd == nullptr) {
            return;
        }
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
    });
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->made.wait_for(lock, std::chrono::milliseconds(START_LIMIT_MS), [this] { return m_shared->done; });
}

Win32SessionWindow::~Win32SessionWindow()
{
    HWND hwnd = nullptr;
    bool made = false;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        hwnd = m_shared->hwnd;
        made = m_shared->done;
    }
    if (hwnd != nullptr) {
        // Destroying the window frees its reason too.
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    if (made) {
        // The thread ends once the window is gone; it waits on nothing for
        // longer than its limits above.
        m_shared->thread.join();
    } else {
        m_shared->thread.detach();  // it owns its share of the state
    }
}

HWND__* Win32SessionWindow::Hwnd() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->hwnd;
}

bool Win32SessionWindow::ReasonShown() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->reasonShown;
}

}  // namespace platform::win32
