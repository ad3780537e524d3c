#include "SerialTrace.h"

#include "platform/Trace.h"

#include <cstdio>
#include <utility>

namespace {
std::function<void(const std::string&)>& Observer()
{
    static std::function<void(const std::string&)> observer;
    return observer;
}
}  // namespace

void SerialTrace(const char* format, ...)
{
    auto& observer = Observer();
    const bool traced = platform::trace::Enabled();
    if (!observer && !traced) {
        return;
    }
    va_list args;
    va_start(args, format);
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (traced) {
        platform::trace::Record("serial", {{"line", platform::trace::Str(line)}});
    }
    if (observer) {
        observer(line);
    }
}

void SetSerialTraceObserver(std::function<void(const std::string&)> observer)
{
    Observer() = std::move(observer);
}
