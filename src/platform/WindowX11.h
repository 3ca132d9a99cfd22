#pragma once

#include "platform/WindowLayer.h"

namespace platform {
namespace x11 {

// Gives the X input focus to a mapped top-level window of this process, with the current server
// time. Qt activates a window with the time of the last event it saw, which the X server ignores
// once another client (the browser, a tool) has taken the focus since. False when the display is
// not X11 or the request failed. GUI thread only.
bool setInputFocus(WindowHandle window);

} // namespace x11
} // namespace platform
