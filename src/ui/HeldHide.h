#pragma once

#include "platform/desktop/WindowX11.h"

#include <optional>

// A modal dialog that hides with the X server held: Qt looks for the window under the pointer as
// a modal window hides, and a window manager must not destroy the hidden window's frame meanwhile
// (see platform::x11::ServerHold).
template <typename Dialog> class HeldHide : public Dialog
{
public:
    using Dialog::Dialog;

    void setVisible(bool visible) override
    {
        hideHeld(this, visible, [this](bool v) { Dialog::setVisible(v); });
    }

    template <typename Widget, typename SetVisible>
    static void hideHeld(Widget *widget, bool visible, const SetVisible &setVisible)
    {
        std::optional<platform::x11::ServerHold> hold;
        if (!visible && widget->isVisible() && widget->isModal())
            hold.emplace();
        setVisible(visible);
    }
};
