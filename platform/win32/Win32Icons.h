#pragma once

#include "../ResourceTypes.h"

struct HICON__;
struct HWND__;

// Icon handles drawn from the program's icon data (16 colours and a
// transparency mask), so a backend needs no icon resource in its module.
namespace platform::win32 {

// An icon of `size` pixels square from the picture of `icon` closest to
// that size; null when the icon has no usable picture. The caller destroys
// it with DestroyIcon.
HICON__* CreateIconOf(const IconResource& icon, int size);

// The system's size `metric` (SM_CXICON, SM_CXSMICON) at the DPI of
// `window`, or at `dpi` when it is not 0. A system that keeps no sizes per
// DPI (before Windows 10 1607) gives its one size.
int IconSizeFor(HWND__* window, int metric, unsigned dpi = 0);

}  // namespace platform::win32
