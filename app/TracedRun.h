#pragma once

#include "platform/WindowSystem.h"

#include <memory>
#include <string>
#include <vector>

// The window program's trace: when VRT58_TRACE names a file, the run is
// traced into it (platform/Trace.h) as the command line's --trace does.
// The windows are those of the real window system, untouched; only what
// they show is noted.
class TracedRun {
public:
    // Starts the trace when the variable is set; `program` names the
    // program in it. A file that cannot be created is told on standard
    // error, and the program runs untraced.
    explicit TracedRun(const std::string& program);
    // The trace's end: the status and the texts the boxes showed.
    ~TracedRun();
    TracedRun(const TracedRun&) = delete;
    TracedRun& operator=(const TracedRun&) = delete;

    // The window system to run with: `windows` itself, or one that notes
    // every message box in the trace and passes it on.
    platform::WindowSystem& Windows(platform::WindowSystem& windows);

    // How the run ends, when not with the window closed (status 0).
    void Ending(int status, std::string cause)
    {
        m_status = status;
        m_cause = std::move(cause);
    }

private:
    class NotingWindows;

    bool m_on = false;
    int m_status = 0;
    std::string m_cause = "the window was closed";
    std::vector<std::string> m_texts;
    std::vector<std::unique_ptr<platform::WindowSystem>> m_wrappers;
};
