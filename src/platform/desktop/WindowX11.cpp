/*
 * Each function here checks that the application runs on Qt's xcb platform and that a process-wide
 * Xcb object has loaded libxcb and opened its own connection, then hands it the native window id
 * cast to an X window id. Xcb resolves its entry points by name on first use, connects to the
 * display named by DISPLAY, finds that screen's root window and interns the two EWMH atoms
 * keepAbove needs. Its checked requests wait for the server's answer, so each action returns
 * whether the server reported an error. ServerHold differs: it grabs and ungrabs the server on
 * Qt's own connection and uses Xcb only for the function pointers.
 */
#include "platform/desktop/WindowX11.h"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>

namespace platform {
namespace x11 {
namespace {

// xcb hands out replies and errors allocated with malloc, which the caller must release with free;
// Reply does that on every path out.
struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// libxcb is loaded at run time, and only on an X11 display, so that the service neither links
// nor needs it elsewhere. Qt's own X11 platform plugin has it loaded already. The connection is
// this layer's own: xcb connections may be used from any thread, and requests on it wait for the
// X server only, never for Qt's event loop.
class Xcb
{
public:
    // A function-local static is built once, on the first call from any thread, and destroyed at
    // exit.
    static Xcb &instance()
    {
        static Xcb xcb;
        return xcb;
    }

    bool usable() const { return connection != nullptr; }

    // XCB_INPUT_FOCUS_PARENT makes the focus revert to the window's parent if the window becomes
    // unviewable; false also covers errors such as BadMatch for an unmapped window.
    bool setInputFocus(xcb_window_t window)
    {
        return usable()
            && succeeded(setInputFocusChecked(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
    }

    bool raise(xcb_window_t window)
    {
        // ABOVE without a sibling puts the window at the top of its siblings' stack.
        const uint32_t values[] = { XCB_STACK_MODE_ABOVE };
        return usable()
            && succeeded(configureWindowChecked(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, values));
    }

    bool keepAbove(xcb_window_t window)
    {
        // Without both atoms there is nothing to ask for; a true result only means the server
        // accepted the message, not that a window manager acted on it.
        if (!usable() || !netWmState || !netWmStateAbove)
            return false;
        xcb_client_message_event_t message;
        std::memset(&message, 0, sizeof message);
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = netWmState;
        message.data.data32[0] = 1; // _NET_WM_STATE_ADD
        message.data.data32[1] = netWmStateAbove;
        message.data.data32[3] = 1; // from an application
        // EWMH asks for the request on the root window with these masks, so the window manager,
        // which redirects substructure there, receives it.
        return succeeded(sendEventChecked(connection, 0, root,
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char *>(&message)));
    }

    // Requests on Qt's connection, which the caller names.
    void grabServer(xcb_connection_t *qt) const
    {
        // Grab, ungrab and flush are optional in the constructor, so each is tested here and a
        // missing one makes the call do nothing.
        if (grabServerRequest)
            grabServerRequest(qt);
    }

    void ungrabServer(xcb_connection_t *qt) const
    {
        if (ungrabServerRequest && flush) {
            ungrabServerRequest(qt);
            // Flushing sends the ungrab at once; left in Qt's output buffer, it would keep the
            // server grabbed until Qt next flushed.
            flush(qt);
        }
    }

    xcb_window_t inputFocus()
    {
        if (!usable())
            return XCB_NONE;
        // A round trip that blocks until the server replies; a failed request gives a null reply
        // and so XCB_NONE.
        Reply<xcb_get_input_focus_reply_t> reply(
            getInputFocusReply(connection, getInputFocus(connection), nullptr));
        // PointerRoot means focus follows the pointer and names no window, so it is reported as
        // none like XCB_NONE.
        if (!reply || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
            return XCB_NONE;
        return reply->focus;
    }

private:
    Xcb()
    {
        library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        auto connect = resolve<decltype(&xcb_connect)>("xcb_connect");
        disconnect = resolve<decltype(&xcb_disconnect)>("xcb_disconnect");
        auto hasError = resolve<decltype(&xcb_connection_has_error)>("xcb_connection_has_error");
        auto getSetup = resolve<decltype(&xcb_get_setup)>("xcb_get_setup");
        auto rootsIterator = resolve<decltype(&xcb_setup_roots_iterator)>("xcb_setup_roots_iterator");
        auto screenNext = resolve<decltype(&xcb_screen_next)>("xcb_screen_next");
        auto internAtom = resolve<decltype(&xcb_intern_atom)>("xcb_intern_atom");
        auto internAtomReply = resolve<decltype(&xcb_intern_atom_reply)>("xcb_intern_atom_reply");
        setInputFocusChecked = resolve<decltype(&xcb_set_input_focus_checked)>("xcb_set_input_focus_checked");
        configureWindowChecked
            = resolve<decltype(&xcb_configure_window_checked)>("xcb_configure_window_checked");
        sendEventChecked = resolve<decltype(&xcb_send_event_checked)>("xcb_send_event_checked");
        getInputFocus = resolve<decltype(&xcb_get_input_focus)>("xcb_get_input_focus");
        getInputFocusReply = resolve<decltype(&xcb_get_input_focus_reply)>("xcb_get_input_focus_reply");
        requestCheck = resolve<decltype(&xcb_request_check)>("xcb_request_check");
        grabServerRequest = resolve<decltype(&xcb_grab_server)>("xcb_grab_server");
        ungrabServerRequest = resolve<decltype(&xcb_ungrab_server)>("xcb_ungrab_server");
        flush = resolve<decltype(&xcb_flush)>("xcb_flush");
        // Any core function missing leaves `connection` null, so usable() is false and every
        // action returns false.
        if (!connect || !disconnect || !hasError || !getSetup || !rootsIterator || !screenNext || !internAtom
            || !internAtomReply || !setInputFocusChecked || !configureWindowChecked || !sendEventChecked
            || !getInputFocus || !getInputFocusReply || !requestCheck)
            return;
        int screenNumber = 0;
        // A null display name means DISPLAY; the default screen's number is written to
        // `screenNumber`.
        xcb_connection_t *made = connect(nullptr, &screenNumber);
        if (!made)
            return;
        // xcb_connect returns an error connection rather than null on most failures, and that
        // object still has to be disconnected.
        if (hasError(made) != 0) {
            disconnect(made);
            return;
        }
        connection = made;
        xcb_screen_iterator_t screens = rootsIterator(getSetup(connection));
        // Steps to the screen of the display name: with ":0.1" screenNumber is 1 and one step is
        // taken; too few screens leaves root as XCB_NONE.
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            screenNext(&screens);
        root = screens.rem ? screens.data->root : XCB_NONE;
        // only_if_exists is 0, so a missing atom is created; a failed request gives XCB_NONE and
        // disables keepAbove.
        auto atom = [&](const char *name) -> xcb_atom_t {
            Reply<xcb_intern_atom_reply_t> reply(internAtomReply(
                connection, internAtom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
            return reply ? reply->atom : XCB_NONE;
        };
        netWmState = atom("_NET_WM_STATE");
        netWmStateAbove = atom("_NET_WM_STATE_ABOVE");
    }

    ~Xcb()
    {
        // Disconnecting comes before dlclose because xcb_disconnect lives in the library being
        // closed.
        if (connection)
            disconnect(connection);
        if (library)
            dlclose(library);
    }

    Xcb(const Xcb &) = delete;
    Xcb &operator=(const Xcb &) = delete;

    template <typename Function> Function resolve(const char *name) const
    {
        // dlsym gives null for a missing symbol, which the constructor's checks catch.
        return reinterpret_cast<Function>(dlsym(library, name));
    }

    bool succeeded(xcb_void_cookie_t cookie)
    {
        // xcb_request_check flushes and waits for the checked request to finish; a non-null error
        // means the server refused it.
        Reply<xcb_generic_error_t> error(requestCheck(connection, cookie));
        return !error;
    }

    void *library = nullptr;
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t netWmState = XCB_NONE;
    xcb_atom_t netWmStateAbove = XCB_NONE;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_set_input_focus_checked) setInputFocusChecked = nullptr;
    decltype(&xcb_configure_window_checked) configureWindowChecked = nullptr;
    decltype(&xcb_send_event_checked) sendEventChecked = nullptr;
    decltype(&xcb_get_input_focus) getInputFocus = nullptr;
    decltype(&xcb_get_input_focus_reply) getInputFocusReply = nullptr;
    decltype(&xcb_request_check) requestCheck = nullptr;
    decltype(&xcb_grab_server) grabServerRequest = nullptr;
    decltype(&xcb_ungrab_server) ungrabServerRequest = nullptr;
    decltype(&xcb_flush) flush = nullptr;
};

Xcb *connectionFor(WindowHandle window)
{
    // A zero handle is refused before any X request is made.
    if (!window || !isAvailable())
        return nullptr;
    return &Xcb::instance();
}

} // namespace

bool isAvailable()
{
    // The platform name is set once, before any window exists.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && QGuiApplication::platformName() == QLatin1String("xcb") && Xcb::instance().usable();
}

bool setInputFocus(WindowHandle window)
{
    Xcb *xcb = connectionFor(window);
    return xcb && xcb->setInputFocus(xcb_window_t(window));
}

bool raiseWindow(WindowHandle window)
{
    Xcb *xcb = connectionFor(window);
    return xcb && xcb->raise(xcb_window_t(window));
}

bool keepAbove(WindowHandle window)
{
    Xcb *xcb = connectionFor(window);
    return xcb && xcb->keepAbove(xcb_window_t(window));
}

WindowHandle inputFocus()
{
    // The window returned may belong to another client; it is not checked against this process's
    // windows.
    return isAvailable() ? WindowHandle(Xcb::instance().inputFocus()) : 0;
}

ServerHold::ServerHold()
{
    // Off X11, or with no native interface or connection resource, `connection` stays null and the
    // destructor does nothing.
    if (!isAvailable() || !qGuiApp->platformNativeInterface())
        return;
    connection
        = qGuiApp->platformNativeInterface()->nativeResourceForIntegration(QByteArrayLiteral("connection"));
    if (connection)
        Xcb::instance().grabServer(static_cast<xcb_connection_t *>(connection));
}

ServerHold::~ServerHold()
{
    if (connection)
        Xcb::instance().ungrabServer(static_cast<xcb_connection_t *>(connection));
}

} // namespace x11
} // namespace platform
