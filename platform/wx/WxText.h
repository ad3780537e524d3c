#pragma once

// Text and rectangles between the seam's types and wx's, for the backend's
// own files.
#include "platform/WindowSystem.h"

#include <wx/gdicmn.h>
#include <wx/string.h>

#include <string>
#include <string_view>

namespace platform::wx {

inline wxString ToWx(std::string_view text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

inline std::string FromWx(const wxString& text)
{
    return text.utf8_string();
}

inline Rect RectOf(const wxRect& rect)
{
    return {rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
}

}  // namespace platform::wx
