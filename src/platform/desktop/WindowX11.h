#pragma once

#include "platform/desktop/WindowLayer.h"

// The X11 side of the window functions. They talk to the X server over a connection of their own,
// by native window id, and never touch Qt's windows, so any thread may call them, also while the
// GUI thread is blocked (in a provider call that waits for its PIN window). All of them do nothing
// and return false (or 0) when the display is not X11.
namespace platform {
namespace x11 {

// Whether the application runs on an X11 display that these functions reach.
bool isAvailable();

// Gives the X input focus to a mapped window, with the server's current time. Qt activates a
// window with the time of the last event it saw, which the X server ignores once another client
// (the browser, a tool) has taken the focus since.
bool setInputFocus(WindowHandle window);

// Raises the window above its siblings.
bool raiseWindow(WindowHandle window);

// Asks the window manager to keep the window above the others (_NET_WM_STATE_ABOVE); without a
// window manager nothing keeps it there but raising.
bool keepAbove(WindowHandle window);

// The window that has the X input focus; 0 when none (or PointerRoot).
WindowHandle inputFocus();

// Holds the X server on Qt's own connection while it lives (GUI thread; nothing off X11). When a
// modal window hides, Qt looks for the window under the pointer by walking the window tree, and a
// window manager that meanwhile destroys the frame it had put around the hidden window makes that
// walk fail with a BadWindow error; held, the server lets the window manager act only afterwards.
class ServerHold
{
public:
    ServerHold();
    ~ServerHold();
    ServerHold(const ServerHold &) = delete;
    ServerHold &operator=(const ServerHold &) = delete;

private:
    void *connection = nullptr;
};

} // namespace x11
} // namespace platform
