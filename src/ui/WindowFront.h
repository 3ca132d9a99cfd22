#pragma once

#include "platform/desktop/WindowLayer.h"

class QWidget;

// Forces a top-level window in front of the user: kept on top, raised, shown, activated and given
// a click at (50, 50) inside it. Safe on any thread; from a thread other than the GUI thread the
// window actions are queued to the GUI thread, and on X11 raising, staying on top and the input
// focus take effect at once, while the GUI thread may still be blocked. Returns false only for a handle that
// names no window; every later failure is logged. A window the display does not let take the keyboard asks
// for the user's attention instead.
bool bringWindowToFront(platform::WindowHandle window);

// The same for a widget's top-level window (GUI thread).
bool bringWindowToFront(QWidget *widget);

// A desktop may refuse a window the keyboard (focus-stealing prevention): when the shown window does
// not have it a moment later, the user's attention is asked for (platform::flashWindow), or the log
// says that the display has no way to ask. Any thread; bringWindowToFront does this itself.
void askAttentionUnlessFocused(platform::WindowHandle window);
