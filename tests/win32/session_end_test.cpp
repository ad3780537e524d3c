// The program's windows answer the system's request to end the session:
// refused while the upload holds its PowerGuard, granted otherwise; a
// session ended all the same runs the holder's action before the window
// answers.
#include "platform/PowerGuard.h"
#include "platform/win32/Win32Dialog.h"
#include "platform/win32/Win32WindowSystem.h"
#include "resources/ResourceIds.h"
#include "resources/Resources.h"

#include "platform/win32/Win32Api.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionEndTest, RefusedWhileTheUploadRunsAndEndedAnywayClosesFirst)
{
    platform::win32::Win32WindowSystem windows;
    platform::ScopedWindowSystem use(windows);
    // The progress window and the main dialog both answer: any dialog of ours.
    auto dialog = windows.CreateModeless(*resources::FindTemplate(IDD_PROGRESS), nullptr);
    ASSERT_NE(dialog, nullptr);
    const HWND hwnd = dynamic_cast<platform::win32::Win32Dialog&>(*dialog).Hwnd();
    ASSERT_NE(hwnd, nullptr);

    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    {
        platform::PowerGuard guard("Updating the scanner's DSP firmware");
        int closed = 0;
        guard.OnSessionEnd([&] { ++closed; });
        EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), FALSE);
        EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), FALSE);
        SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);  // called off: nothing happens
        EXPECT_EQ(closed, 0);
        EXPECT_FALSE(guard.SessionEnded());
        SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
        SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);  // each window hears it: once is enough
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(guard.SessionEnded());
    }
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
}

}  // namespace
