// The program: the real window system, then the application object. It
// takes no arguments, reads no settings and writes no files (but the trace
// that VRT58_TRACE asks for); however the dialog closes, the program ends
// with status 0.
#include "AppText.h"
#include "CUpdaterApp.h"
#include "TracedRun.h"
#include "platform/Services.h"
#include "platform/System.h"
#include "platform/SystemPower.h"
#include "platform/wx/WxWindowSystem.h"

#include <cstdio>

int main(int argc, char** argv)
{
    platform::ReserveStandardDescriptors();
    std::fputs(PlaceholderNotice().c_str(), stderr);
    TracedRun traced(ApplicationName());
    platform::wx::WxWindowSystem windows(argc, argv);
    if (!windows.Started()) {
        std::fprintf(stderr, "VRT58DSPUpdater: cannot open the display\n");
        traced.Ending(1, "cannot open the display");
        return 1;
    }
    platform::ScopedWindowSystem use(traced.Windows(windows));
    // The window says nothing when sleep cannot be held off.
    const auto power = platform::MakeSystemPower(ApplicationName());
    platform::ScopedPower usePower(*power);
    theApp.InitInstance();
    return 0;
}
