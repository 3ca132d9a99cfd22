/*
 * Gives the X input focus to a window through libxcb functions resolved at run time with dlopen
 * and dlsym. The free setInputFocus checks the handle and Qt's platform name, then passes the
 * window id to a process-wide singleton that holds its own X connection. The singleton loads the
 * library and connects once, on first use, and releases both at program exit. Each request is sent
 * checked, and the call waits for the server's answer to learn whether it failed.
 */
#include "platform/WindowX11.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <dlfcn.h>

namespace platform {
namespace x11 {
namespace {

// libxcb is loaded at run time, and only on an X11 display, so that the service neither links
// nor needs it elsewhere. Qt's own X11 platform plugin has it loaded already.
class Xcb
{
public:
    static Xcb &instance()
    {
        // A function-local static is built on the first call, with thread-safe initialization, and
        // destroyed at exit.
        static Xcb xcb;
        return xcb;
    }

    bool setInputFocus(xcb_window_t window)
    {
        // Null when the library, a symbol or the connection was missing; the constructor runs
        // once, so later calls never retry.
        if (!connection)
            return false;
        // XCB_CURRENT_TIME makes the server stamp the request with its own time, so it is not
        // discarded as older than the last focus change.
        const xcb_void_cookie_t cookie
            = setInputFocusChecked(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        // Flushes and blocks until the server replies; any error returned is malloc'd by xcb and
        // must be freed by the caller.
        xcb_generic_error_t *error = requestCheck(connection, cookie);
        if (error) {
            std::free(error);
            return false;
        }
        return true;
    }

private:
    Xcb()
    {
        library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        // connect and hasError are needed only here, so they stay local; the other pointers are
        // kept for later calls and the destructor.
        auto connect = reinterpret_cast<decltype(&xcb_connect)>(dlsym(library, "xcb_connect"));
        disconnect = reinterpret_cast<decltype(&xcb_disconnect)>(dlsym(library, "xcb_disconnect"));
        auto hasError = reinterpret_cast<decltype(&xcb_connection_has_error)>(
            dlsym(library, "xcb_connection_has_error"));
        setInputFocusChecked = reinterpret_cast<decltype(&xcb_set_input_focus_checked)>(
            dlsym(library, "xcb_set_input_focus_checked"));
        requestCheck = reinterpret_cast<decltype(&xcb_request_check)>(dlsym(library, "xcb_request_check"));
        if (!connect || !disconnect || !hasError || !setInputFocusChecked || !requestCheck)
            return;
        // A null display name makes xcb_connect use DISPLAY. It may hand back a connection in an
        // error state, which is closed and not kept.
        xcb_connection_t *made = connect(nullptr, nullptr);
        if (made && hasError(made) == 0)
            connection = made;
        else if (made)
            disconnect(made);
    }

    // Disconnect before dlclose, because disconnect points into the library.
    ~Xcb()
    {
        if (connection)
            disconnect(connection);
        if (library)
            dlclose(library);
    }

    // A copy would disconnect and dlclose the same objects twice.
    Xcb(const Xcb &) = delete;
    Xcb &operator=(const Xcb &) = delete;

    void *library = nullptr;
    xcb_connection_t *connection = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_set_input_focus_checked) setInputFocusChecked = nullptr;
    decltype(&xcb_request_check) requestCheck = nullptr;
};

} // namespace

bool setInputFocus(WindowHandle window)
{
    // Off X11 this returns before instance(), so libxcb is never loaded.
    if (!window || QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    return Xcb::instance().setInputFocus(xcb_window_t(window));
}

} // namespace x11
} // namespace platform
