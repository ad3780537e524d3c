#include "Win32Icons.h"

#include "../IconBitmap.h"

#include "Win32Api.h"

namespace platform::win32 {

namespace {

// The version of the icon format that CreateIconFromResourceEx reads.
constexpr DWORD ICON_FORMAT_VERSION = 0x00030000;

// A function of user32 that older systems lack, looked up when first
// needed so the program still starts there; null where it is missing.
template <typename Function>
Function User32Function(const char* name)
{
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const FARPROC found = user32 != nullptr ? GetProcAddress(user32, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

HICON__* CreateIconOf(const IconResource& icon, int size)
{
    const IconImage* image = ImageNearest(icon, size);
    if (image == nullptr) {
        return nullptr;
    }
    auto dib = IconDib(*image);
    if (!dib) {
        return nullptr;
    }
    // The same bytes as the picture in the program's .ico; scaled by the
    // system when `size` is not the picture's own.
    return CreateIconFromResourceEx(dib->data(), static_cast<DWORD>(dib->size()), TRUE, ICON_FORMAT_VERSION,
                                    size, size, LR_DEFAULTCOLOR);
}

int IconSizeFor(HWND__* window, int metric, unsigned dpi)
{
    using MetricsForDpi = int(WINAPI*)(int, UINT);
    using DpiForWindow = UINT(WINAPI*)(HWND);
    static const auto metricsForDpi = User32Function<MetricsForDpi>("GetSystemMetricsForDpi");
    static const auto dpiForWindow = User32Function<DpiForWindow>("GetDpiForWindow");
    if (metricsForDpi == nullptr || dpiForWindow == nullptr) {
        return GetSystemMetrics(metric);
    }
    if (dpi == 0) {
        dpi = dpiForWindow(window);
    }
    return dpi != 0 ? metricsForDpi(metric, dpi) : GetSystemMetrics(metric);
}

}  // namespace platform::win32
