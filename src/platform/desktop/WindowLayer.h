#pragma once

#include <QPoint>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <functional>

class QWidget;
class QWindow;

// The top-level windows of this process, as the window functions of the service see them.
//
// Windows are Qt windows and live on the GUI thread; only the GUI thread touches them. Every
// other thread reads a snapshot that the GUI thread keeps current as windows appear, change and
// go, and never waits for the GUI thread (which may itself be blocked in a provider call). An
// action asked for from another thread is queued to the GUI thread and reported as accepted,
// the way a posted window message is; on X11, raising, keeping on top and the input focus also
// reach the X server at once, by native window id, so they work while the GUI thread is blocked.
namespace platform {

// A window of the process: its native window id, as QWidget::winId() and QWindow::winId() give it;
// 0 is none. A window has one while its native window exists.
using WindowHandle = quintptr;

// The code a window function leaves in lastError() for a handle that names no window.
constexpr quint32 ERROR_INVALID_WINDOW_HANDLE = 1400;

namespace win {
// Window style bits, with the values callers test.
constexpr quint32 WS_POPUP = 0x80000000;
constexpr quint32 WS_VISIBLE = 0x10000000;
constexpr quint32 WS_CAPTION = 0x00C00000;
} // namespace win

struct WindowInfo
{
    WindowHandle handle = 0;
    QString title;
    QString className; // "QWidget" for the window of a widget, "QWindow" otherwise
    quint32 style = 0; // win::WS_* bits
    bool visible = false;
    bool topMost = false; // kept above other windows
    qint64 processId = 0;
    Qt::HANDLE threadId = nullptr; // the thread that owns the window (the GUI thread)
};

// --- Queries: any thread ---

// The top-level windows, in the order they were created.
QVector<WindowInfo> windowSnapshot();
// Calls `callback` for each top-level window until it returns false. Returns true when every
// window was visited.
bool enumWindows(const std::function<bool(WindowHandle)> &callback);
bool isWindow(WindowHandle window);
bool isWindowVisible(WindowHandle window);
// Title; empty (last error ERROR_INVALID_WINDOW_HANDLE) for no window.
QString windowText(WindowHandle window);
QString windowClassName(WindowHandle window);
quint32 windowStyle(WindowHandle window);
// The owning thread, and its process in `processId`; null (last error ERROR_INVALID_WINDOW_HANDLE)
// for no window.
Qt::HANDLE windowThreadProcessId(WindowHandle window, qint64 *processId);
// On X11 the window that has the X server's input focus (possibly another program's); elsewhere
// the window of this process that Qt last activated. 0 when none.
WindowHandle foregroundWindow();

// --- Actions: any thread (queued to the GUI thread from other threads) ---

// Keeps the window above the others.
bool setWindowTopMost(WindowHandle window);
bool bringWindowToTop(WindowHandle window);
// Shows the window and undoes a minimisation; returns whether it was visible before.
bool showWindowRestore(WindowHandle window);
// The process may take the foreground; always granted for this process.
bool allowSetForegroundWindow(qint64 processId);
bool setForegroundWindow(WindowHandle window);
// Both activate the window and return the window that was active before (0 when none or on failure).
WindowHandle setActiveWindow(WindowHandle window);
WindowHandle setFocusWindow(WindowHandle window);
// Asks for the user's attention to a window that did not come to the front, the way a taskbar entry
// flashes: on X11 the window is marked as demanding attention (_NET_WM_STATE_DEMANDS_ATTENTION)
// until it is activated. False (last error ERROR_NOT_SUPPORTED) where the display has no way to
// carry the request: Qt 5's Wayland plugin offers neither xdg-activation nor an urgency hint.
bool flashWindow(WindowHandle window);
// Window actions always run on the GUI thread, so input queues need no joining; kept for callers
// that join the caller's input to the foreground window's thread around foregrounding.
bool attachThreadInput(Qt::HANDLE fromThread, Qt::HANDLE toThread, bool attach);

enum class MouseMessage { LeftButtonDown, LeftButtonUp };
// Posts a mouse event at a position in the window's own coordinates.
bool postMouseMessage(WindowHandle window, MouseMessage message, const QPoint &position);

// --- GUI thread ---

// The handle of a widget's top-level window (its winId()), creating its native window when it has
// none yet; 0 for no widget.
WindowHandle windowHandle(QWidget *widget);
WindowHandle windowHandle(QWindow *window);
// Whether the window has the keyboard as the display sees it: on X11 the server's input focus,
// elsewhere the window the compositor activated (Qt's focus window).
bool hasInputFocus(WindowHandle window);
// Re-reads the windows into the snapshot (done by itself as windows change).
void refreshWindowSnapshot();

} // namespace platform
