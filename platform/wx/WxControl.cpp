#include "WxControl.h"

#include "WxDialog.h"
#include "WxText.h"

#include <wx/wx.h>

#include <algorithm>

namespace platform::wx {

WxControl::WxControl(WxDialog& dialog, const ControlTemplate& control, wxWindow* native)
    : m_dialog(dialog),
      m_id(control.id),
      m_kind(control.kind),
      m_tabStop(control.tabStop),
      m_noPrefix(control.noPrefix),
      m_native(native),
      m_text(control.text)
{
    if (m_kind == ControlKind::StaticLeft || m_kind == ControlKind::StaticRight ||
        m_kind == ControlKind::StaticCenter) {
        ShowText();
    }
}

wxWindow* WxControl::Native() const
{
    return m_dialog.Native() != nullptr ? m_native : nullptr;
}

void WxControl::ShowText()
{
    auto* label = dynamic_cast<wxStaticText*>(Native());
    if (label == nullptr) {
        return;
    }
    // The text wraps at word boundaries inside the rectangle, as the
    // template's designer saw it; the lines keep their own breaks.
    if (m_noPrefix) {
        label->SetLabelText(ToWx(m_text));
    } else {
        label->SetLabel(ToWx(m_text));
    }
    label->Wrap(label->GetSize().GetWidth());
}

std::string WxControl::GetText() const
{
    if (m_kind == ControlKind::DropDownList) {
        const auto* list = dynamic_cast<const wxChoice*>(Native());
        return list != nullptr ? FromWx(list->GetStringSelection()) : std::string();
    }
    return m_text;
}

void WxControl::SetText(std::string_view text)
{
    if (m_kind == ControlKind::DropDownList) {
        return;
    }
    m_text = text;
    switch (m_kind) {
    case ControlKind::StaticLeft:
    case ControlKind::StaticRight:
    case ControlKind::StaticCenter:
        ShowText();
        break;
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
        if (wxWindow* button = Native()) {
            button->SetLabel(ToWx(m_text));
        }
        break;
    default:
        break;  // an icon or a bar shows no text
    }
}

void WxControl::Enable(bool enable)
{
    if (wxWindow* native = Native()) {
        native->Enable(enable);
    }
}

bool WxControl::IsEnabled() const
{
    // The control's own state: the dialog may be disabled for a moment
    // while the progress window repaints.
    const wxWindow* native = Native();
    return native != nullptr && native->IsThisEnabled();
}

void WxControl::Show(bool show)
{
    if (wxWindow* native = Native()) {
        native->Show(show);
    }
}

bool WxControl::IsVisible() const
{
    const wxWindow* native = Native();
    return native != nullptr && native->IsShown();
}

Rect WxControl::GetWindowRect() const
{
    const wxWindow* native = Native();
    if (native == nullptr) {
        return {};
    }
    const wxRect own(m_dialog.ClientOrigin() + native->GetPosition(), native->GetSize());
    return RectOf(own);
}

void WxControl::Move(int left, int top)
{
    if (wxWindow* native = Native()) {
        native->Move(wxPoint(left, top) - m_dialog.ClientOrigin());
    }
}

int WxControl::AddString(std::string_view entry)
{
    auto* list = dynamic_cast<wxChoice*>(Native());
    return list != nullptr ? list->Append(ToWx(entry)) : CB_ERR;
}

int WxControl::SetCurSel(int index)
{
    auto* list = dynamic_cast<wxChoice*>(Native());
    if (list == nullptr) {
        return CB_ERR;
    }
    if (index < 0 || index >= static_cast<int>(list->GetCount())) {
        list->SetSelection(wxNOT_FOUND);
        return CB_ERR;
    }
    list->SetSelection(index);
    return index;
}

int WxControl::GetCurSel() const
{
    const auto* list = dynamic_cast<const wxChoice*>(Native());
    if (list == nullptr) {
        return CB_ERR;
    }
    const int selection = list->GetSelection();
    return selection == wxNOT_FOUND ? CB_ERR : selection;
}

int WxControl::GetCount() const
{
    const auto* list = dynamic_cast<const wxChoice*>(Native());
    return list != nullptr ? static_cast<int>(list->GetCount()) : CB_ERR;
}

void WxControl::SetRange(std::uint16_t lower, std::uint16_t upper)
{
    auto* bar = dynamic_cast<wxGauge*>(Native());
    if (bar == nullptr) {
        return;
    }
    m_lower = lower;
    m_upper = std::max(lower, upper);
    m_position = std::clamp<int>(m_position, m_lower, m_upper);
    bar->SetRange(std::max(1, m_upper - m_lower));
    bar->SetValue(m_position - m_lower);
}

void WxControl::SetPos(int position)
{
    auto* bar = dynamic_cast<wxGauge*>(Native());
    if (bar == nullptr) {
        return;
    }
    m_position = std::clamp<int>(position, m_lower, m_upper);
    bar->SetValue(m_position - m_lower);
    // The caller keeps the thread busy, so nothing would paint the new
    // position. A safe yield paints it and throws away the user's input
    // meanwhile (it disables the other windows for that moment), so no
    // handler runs in the middle of the caller's work. Disabling takes the
    // focus away on GTK; it goes back where it was.
    const wxWeakRef<wxWindow> focus(wxWindow::FindFocus());
    wxSafeYield(m_dialog.Native(), true);
    if (focus && focus->IsEnabled() && wxWindow::FindFocus() != focus.get()) {
        focus->SetFocus();
    }
}

}  // namespace platform::wx
