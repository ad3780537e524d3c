#pragma once

#include "platform/WindowSystem.h"

#include <cstdint>
#include <string>

class wxWindow;

namespace platform::wx {

class WxDialog;

// A control of a WxDialog: the wx control that shows it plus what the
// backend must remember itself (a static's text before wrapping, a bar's
// range).
class WxControl final : public Window {
public:
    WxControl(WxDialog& dialog, const ControlTemplate& control, wxWindow* native);

    std::string GetText() const override;
    void SetText(std::string_view text) override;
    void Enable(bool enable) override;
    bool IsEnabled() const override;
    void Show(bool show) override;
    bool IsVisible() const override;
    Rect GetWindowRect() const override;
    void Move(int left, int top) override;
    int AddString(std::string_view entry) override;
    int SetCurSel(int index) override;
    int GetCurSel() const override;
    int GetCount() const override;
    void SetRange(std::uint16_t lower, std::uint16_t upper) override;
    void SetPos(int position) override;

    int Id() const { return m_id; }
    ControlKind Kind() const { return m_kind; }
    bool TabStop() const { return m_tabStop; }
    // The wx control, null once the dialog's window is gone.
    wxWindow* Native() const;

private:
    void ShowText();

    WxDialog& m_dialog;
    int m_id;
    ControlKind m_kind;
    bool m_tabStop;
    bool m_noPrefix;
    wxWindow* m_native;  // a child of the dialog's window, which owns it
    std::string m_text;
    std::uint16_t m_lower = 0;
    std::uint16_t m_upper = 100;
    int m_position = 0;
};

}  // namespace platform::wx
