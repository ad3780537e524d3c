#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct HWND__;

namespace platform::win32 {

// A hidden top-level window for a program that shows none (the command
// line): while it exists, the system asks it before a log-off, restart or
// shutdown, shows its reason on the screen that lists what holds the
// session, and tells it of a sleep. It answers as the program's dialogs
// answer, from the power guard: a request to end the session is refused
// while a guard is held; a session that ends regardless, or a sleep, cuts
// the guard short and is held up, at most a few seconds, until the holder
// has closed its port and let the guard go.
//
// It runs on a thread of its own, so the system gets its answer at once
// whatever the program's own thread is doing.
class Win32SessionWindow {
public:
    // How long the window holds up a session's end or a sleep for the
    // holder to close: within what the system waits for an answer.
    static constexpr std::uint32_t END_SESSION_LIMIT_MS = 4000;
    static constexpr std::uint32_t SUSPEND_LIMIT_MS = 1500;

    explicit Win32SessionWindow(const std::wstring& reason);
    ~Win32SessionWindow();
    Win32SessionWindow(const Win32SessionWindow&) = delete;
    Win32SessionWindow& operator=(const Win32SessionWindow&) = delete;

    // Null when the window could not be made.
    HWND__* Hwnd() const;
    // Whether the system took the reason.
    bool ReasonShown() const;

    // The window's class, to find it by.
    static const wchar_t* ClassName();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace platform::win32
