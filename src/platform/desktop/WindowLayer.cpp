#include "platform/desktop/WindowLayer.h"

#include "platform/base/WinError.h"
#include "platform/desktop/WindowX11.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QMouseEvent>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QWidget>
#include <QWindow>

namespace platform {
namespace {

const char WatchedProperty[] = "_ternvik_window_watched";

// The snapshot other threads read. Written on the GUI thread only.
struct Snapshot
{
    QMutex mutex;
    QVector<WindowInfo> windows;
    WindowHandle foreground = 0;
};

Snapshot &snapshot()
{
    static Snapshot s;
    return s;
}

bool onGuiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool hasGui()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

void bringForward(QWindow *window, QWidget *widget);
void keepOnTop(QWindow *window, QWidget *widget);

// Keeps the snapshot current. Lives on the GUI thread, as an event filter of the application and
// a receiver of the windows' own signals.
class WindowTracker : public QObject
{
public:
    static WindowTracker *instance();

    void refresh();
    void refreshLater();
    // The native window id, as QWidget::winId() gives it; 0 while the window has no native window.
    static WindowHandle handleOf(const QWindow *window)
    {
        return window && window->handle() ? window->winId() : 0;
    }
    QWindow *window(WindowHandle handle) const { return handle ? windows.value(handle) : nullptr; }
    QWidget *widget(QWindow *window) const;
    // A window that is not shown yet is brought forward once the program shows it: showing it
    // here would show a dialog before its exec() and so without its modality.
    void bringForwardWhenShown(WindowHandle handle) { pendingFront.insert(handle); }
    // Likewise for the stay-on-top hint: changing the flags of a window that is not shown yet
    // makes Qt replace its native window when it is shown.
    void keepOnTopWhenShown(WindowHandle handle) { pendingTopMost.insert(handle); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    WindowTracker();
    void watch(QWindow *window);

    QHash<WindowHandle, QPointer<QWindow>> windows;
    QSet<WindowHandle> pendingFront;
    QSet<WindowHandle> pendingTopMost;
    bool refreshQueued = false;
};

WindowTracker *WindowTracker::instance()
{
    // Made on the GUI thread, parented to the application so it goes with it.
    static QPointer<WindowTracker> tracker;
    if (!tracker && hasGui() && onGuiThread())
        tracker = new WindowTracker;
    return tracker;
}

WindowTracker::WindowTracker()
    : QObject(QCoreApplication::instance())
{
    QCoreApplication::instance()->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focus) {
        if (const WindowHandle handle = handleOf(focus)) {
            QMutexLocker lock(&snapshot().mutex);
            snapshot().foreground = handle;
        }
        refresh();
    });
    refresh();
}

void WindowTracker::watch(QWindow *window)
{
    if (window->property(WatchedProperty).toBool())
        return;
    window->setProperty(WatchedProperty, true);
    connect(window, &QWindow::visibleChanged, this, &WindowTracker::refresh);
    connect(window, &QWindow::windowTitleChanged, this, &WindowTracker::refresh);
    connect(window, &QWindow::windowStateChanged, this, &WindowTracker::refresh);
    // A window being destroyed has already left the application's list of windows.
    connect(window, &QObject::destroyed, this, &WindowTracker::refresh);
}

void WindowTracker::refreshLater()
{
    if (refreshQueued)
        return;
    refreshQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this]() {
            refreshQueued = false;
            refresh();
        },
        Qt::QueuedConnection);
}

QWidget *WindowTracker::widget(QWindow *window) const
{
    if (!window || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return nullptr;
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *w : widgets) {
        if (w->windowHandle() == window)
            return w;
    }
    return nullptr;
}

bool WindowTracker::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowTitleChange:
        if (watched->isWindowType() && !static_cast<QWindow *>(watched)->parent())
            refresh();
        break;
    case QEvent::Expose:
        if ((!pendingFront.isEmpty() || !pendingTopMost.isEmpty()) && watched->isWindowType()) {
            auto *window = static_cast<QWindow *>(watched);
            if (window->isExposed()) {
                const WindowHandle handle = handleOf(window);
                if (pendingTopMost.remove(handle))
                    keepOnTop(window, widget(window));
                if (pendingFront.remove(handle))
                    bringForward(window, widget(window));
            }
        }
        break;
    case QEvent::PlatformSurface:
        // Sent just after a native window was made and just before one is destroyed.
        if (watched->isWindowType() && !static_cast<QWindow *>(watched)->parent()) {
            refresh();
            refreshLater();
        }
        break;
    default:
        break;
    }
    return false;
}

void recordForeground(WindowHandle handle)
{
    QMutexLocker lock(&snapshot().mutex);
    snapshot().foreground = handle;
}

// Activates a shown window and, on X11, hands it the input focus.
void bringForward(QWindow *window, QWidget *widget)
{
    if (widget)
        widget->activateWindow();
    else
        window->requestActivate();
    const WindowHandle handle = WindowTracker::handleOf(window);
    if (window->isExposed())
        x11::setInputFocus(handle);
    recordForeground(handle);
}

// Sets the stay-on-top hint on the widget and its window alike, so that Qt sees no difference
// between them to reconcile later.
void keepOnTop(QWindow *window, QWidget *widget)
{
    if (widget)
        widget->overrideWindowFlags(widget->windowFlags() | Qt::WindowStaysOnTopHint);
    window->setFlag(Qt::WindowStaysOnTopHint, true);
    if (WindowTracker *tracker = WindowTracker::instance())
        tracker->refresh();
}

quint32 styleOf(const QWindow *window)
{
    const Qt::WindowFlags flags = window->flags();
    const Qt::WindowType type = window->type();
    // Qt makes every top-level window a popup window with a caption unless it is frameless or a
    // popup, tooltip or splash screen.
    quint32 style = win::WS_POPUP;
    const bool captionless = (flags & Qt::FramelessWindowHint) || type == Qt::Popup || type == Qt::ToolTip
        || type == Qt::SplashScreen || type == Qt::Desktop;
    if (!captionless)
        style |= win::WS_CAPTION;
    if (window->isVisible())
        style |= win::WS_VISIBLE;
    return style;
}

void WindowTracker::refresh()
{
    const QList<QWindow *> tops = QGuiApplication::topLevelWindows();
    QHash<QWindow *, bool> isWidget;
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        const QWidgetList widgets = QApplication::topLevelWidgets();
        for (QWidget *w : widgets) {
            if (QWindow *handle = w->windowHandle())
                isWidget.insert(handle, true);
        }
    }
    QVector<WindowInfo> list;
    list.reserve(tops.size());
    const Qt::HANDLE guiThread = QThread::currentThreadId();
    const qint64 pid = QCoreApplication::applicationPid();
    windows.clear();
    for (QWindow *window : tops) {
        const WindowHandle handle = handleOf(window);
        if (!handle)
            continue; // not made yet, or its native window is gone
        watch(window);
        windows.insert(handle, window);
        WindowInfo info;
        info.handle = handle;
        info.title = window->title();
        info.className = isWidget.contains(window) ? QStringLiteral("QWidget") : QStringLiteral("QWindow");
        info.style = styleOf(window);
        info.visible = window->isVisible();
        info.topMost = window->flags().testFlag(Qt::WindowStaysOnTopHint);
        info.processId = pid;
        info.threadId = guiThread;
        list.append(info);
    }
    for (QSet<WindowHandle> *pending : { &pendingFront, &pendingTopMost }) {
        for (auto it = pending->begin(); it != pending->end();) {
            if (windows.contains(*it))
                ++it;
            else
                it = pending->erase(it);
        }
    }
    QMutexLocker lock(&snapshot().mutex);
    snapshot().windows.swap(list);
    bool foregroundExists = false;
    for (const WindowInfo &info : qAsConst(snapshot().windows))
        foregroundExists = foregroundExists || info.handle == snapshot().foreground;
    if (!foregroundExists)
        snapshot().foreground = 0;
}

// Installs the tracker as soon as the application object exists, so that the snapshot is current
// before any other thread looks at it. The queued attempt covers an application object that is not
// yet a complete QGuiApplication when its start-up routines run.
void installTracker()
{
    if (!WindowTracker::instance() && QCoreApplication::instance())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), []() { WindowTracker::instance(); }, Qt::QueuedConnection);
}
Q_COREAPP_STARTUP_FUNCTION(installTracker)

bool findInfo(WindowHandle handle, WindowInfo *info)
{
    QMutexLocker lock(&snapshot().mutex);
    for (const WindowInfo &candidate : qAsConst(snapshot().windows)) {
        if (candidate.handle == handle) {
            if (info)
                *info = candidate;
            return true;
        }
    }
    return false;
}

bool lookup(WindowHandle handle, WindowInfo *info)
{
    if (handle && findInfo(handle, info)) {
        setLastError(win::ERROR_SUCCESS);
        return true;
    }
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

struct Target
{
    QWindow *window = nullptr;
    QWidget *widget = nullptr;
};

// Runs `action` on the GUI thread for a live window. On the GUI thread it runs at once and its
// result is returned; from any other thread it is queued and `queuedResult` is returned when the
// window exists.
template <typename Result, typename Action>
Result act(WindowHandle handle, Result failed, Result queuedResult, Action action)
{
    if (onGuiThread()) {
        WindowTracker *tracker = WindowTracker::instance();
        QWindow *window = tracker ? tracker->window(handle) : nullptr;
        if (!window) {
            setLastError(ERROR_INVALID_WINDOW_HANDLE);
            return failed;
        }
        setLastError(win::ERROR_SUCCESS);
        return action(Target { window, tracker->widget(window) });
    }
    if (!lookup(handle, nullptr))
        return failed;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return failed;
    QMetaObject::invokeMethod(
        app,
        [handle, action]() {
            WindowTracker *tracker = WindowTracker::instance();
            if (QWindow *window = tracker ? tracker->window(handle) : nullptr)
                action(Target { window, tracker->widget(window) });
        },
        Qt::QueuedConnection);
    return queuedResult;
}

// From a thread other than the GUI thread, which may be blocked (in a provider call that waits for its
// PIN window), an action reaches the X server at once over the layer's own connection; the Qt side of
// it follows on the GUI thread. Nothing happens at once on other displays.
void actOnX11Now(WindowHandle handle, std::initializer_list<bool (*)(WindowHandle)> actions)
{
    if (onGuiThread() || !isWindowVisible(handle) || !x11::isAvailable())
        return;
    for (auto action : actions)
        action(handle);
}

WindowHandle currentActive()
{
    if (const WindowHandle focus = WindowTracker::handleOf(QGuiApplication::focusWindow()))
        return focus;
    QMutexLocker lock(&snapshot().mutex);
    return snapshot().foreground;
}

void activate(const Target &target)
{
    if (target.window->isVisible())
        bringForward(target.window, target.widget);
    else if (WindowTracker *tracker = WindowTracker::instance())
        tracker->bringForwardWhenShown(WindowTracker::handleOf(target.window));
}

} // namespace

QVector<WindowInfo> windowSnapshot()
{
    if (onGuiThread()) {
        if (WindowTracker *tracker = WindowTracker::instance())
            tracker->refresh();
    }
    QMutexLocker lock(&snapshot().mutex);
    return snapshot().windows;
}

bool enumWindows(const std::function<bool(WindowHandle)> &callback)
{
    const QVector<WindowInfo> windows = windowSnapshot();
    for (const WindowInfo &info : windows) {
        if (!callback(info.handle))
            return false;
    }
    return true;
}

bool isWindow(WindowHandle window)
{
    return window && findInfo(window, nullptr);
}

bool isWindowVisible(WindowHandle window)
{
    WindowInfo info;
    return findInfo(window, &info) && info.visible;
}

QString windowText(WindowHandle window)
{
    WindowInfo info;
    return lookup(window, &info) ? info.title : QString();
}

QString windowClassName(WindowHandle window)
{
    WindowInfo info;
    return lookup(window, &info) ? info.className : QString();
}

quint32 windowStyle(WindowHandle window)
{
    WindowInfo info;
    return lookup(window, &info) ? info.style : 0;
}

Qt::HANDLE windowThreadProcessId(WindowHandle window, qint64 *processId)
{
    WindowInfo info;
    if (!lookup(window, &info)) {
        if (processId)
            *processId = 0;
        return nullptr;
    }
    if (processId)
        *processId = info.processId;
    return info.threadId;
}

WindowHandle foregroundWindow()
{
    // On X11 the foreground is the window that has the server's input focus, whatever Qt has seen.
    if (x11::isAvailable())
        return x11::inputFocus();
    if (onGuiThread())
        return currentActive();
    QMutexLocker lock(&snapshot().mutex);
    return snapshot().foreground;
}

bool setWindowTopMost(WindowHandle window)
{
    actOnX11Now(window, { x11::keepAbove, x11::raiseWindow });
    return act(window, false, true, [](const Target &target) {
        if (target.window->isVisible())
            keepOnTop(target.window, target.widget);
        else if (WindowTracker *tracker = WindowTracker::instance())
            tracker->keepOnTopWhenShown(WindowTracker::handleOf(target.window));
        return true;
    });
}

bool bringWindowToTop(WindowHandle window)
{
    actOnX11Now(window, { x11::raiseWindow });
    return act(window, false, true, [](const Target &target) {
        if (target.widget)
            target.widget->raise();
        else
            target.window->raise();
        return true;
    });
}

bool showWindowRestore(WindowHandle window)
{
    const bool wasVisible = isWindowVisible(window);
    return act(window, false, wasVisible, [](const Target &target) {
        if (!target.window->isVisible()) {
            if (WindowTracker *tracker = WindowTracker::instance())
                tracker->bringForwardWhenShown(WindowTracker::handleOf(target.window));
            return false;
        }
        if (target.widget) {
            if (target.widget->isMinimized())
                target.widget->setWindowState(target.widget->windowState() & ~Qt::WindowMinimized);
        } else if (target.window->windowStates() & Qt::WindowMinimized) {
            target.window->setWindowStates(target.window->windowStates() & ~Qt::WindowMinimized);
        }
        return true;
    });
}

bool allowSetForegroundWindow(qint64 processId)
{
    if (processId == QCoreApplication::applicationPid() || processId < 0) {
        setLastError(win::ERROR_SUCCESS);
        return true;
    }
    setLastError(win::ERROR_ACCESS_DENIED);
    return false;
}

bool setForegroundWindow(WindowHandle window)
{
    actOnX11Now(window, { x11::raiseWindow, x11::setInputFocus });
    return act(window, false, true, [](const Target &target) {
        activate(target);
        return true;
    });
}

WindowHandle setActiveWindow(WindowHandle window)
{
    const WindowHandle previous = foregroundWindow();
    actOnX11Now(window, { x11::setInputFocus });
    return act(window, WindowHandle(0), previous, [previous](const Target &target) {
        activate(target);
        return previous;
    });
}

WindowHandle setFocusWindow(WindowHandle window)
{
    // Activating a Qt window gives the keyboard to its own focus widget; focusing the window
    // itself would take it from the field the user types into.
    return setActiveWindow(window);
}

bool flashWindow(WindowHandle window)
{
    // Qt's X11 plugin carries a window's alert as _NET_WM_STATE_DEMANDS_ATTENTION and takes it back
    // when the window is activated; its other plugins here have no such request.
    if (!x11::isAvailable()) {
        setLastError(win::ERROR_NOT_SUPPORTED);
        return false;
    }
    return act(window, false, true, [](const Target &target) {
        target.window->alert(0);
        return true;
    });
}

bool attachThreadInput(Qt::HANDLE fromThread, Qt::HANDLE toThread, bool attach)
{
    Q_UNUSED(attach)
    if (!fromThread || !toThread) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    setLastError(win::ERROR_SUCCESS);
    return true;
}

bool postMouseMessage(WindowHandle window, MouseMessage message, const QPoint &position)
{
    auto post = [message, position](const Target &target) {
        const bool down = message == MouseMessage::LeftButtonDown;
        const QPointF local(position);
        const QPointF global(target.window->mapToGlobal(position));
        auto *event = new QMouseEvent(down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, local,
            local, global, Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::postEvent(target.window, event);
        return true;
    };
    return act(window, false, true, post);
}

WindowHandle windowHandle(QWidget *widget)
{
    if (!widget || !onGuiThread())
        return 0;
    QWidget *top = widget->window();
    top->winId(); // makes the native window, as asking for a window id does
    return windowHandle(top->windowHandle());
}

WindowHandle windowHandle(QWindow *window)
{
    WindowTracker *tracker = WindowTracker::instance();
    if (!window || !tracker)
        return 0;
    window->winId(); // makes the native window, as asking for a window id does
    tracker->refresh();
    return WindowTracker::handleOf(window);
}

bool hasInputFocus(WindowHandle window)
{
    if (!window)
        return false;
    if (x11::isAvailable())
        return x11::inputFocus() == window;
    return onGuiThread() && WindowTracker::handleOf(QGuiApplication::focusWindow()) == window;
}

void refreshWindowSnapshot()
{
    if (WindowTracker *tracker = WindowTracker::instance())
        tracker->refresh();
}

} // namespace platform
