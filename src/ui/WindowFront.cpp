/*
 * Pushes a native window to the foreground through the platform layer, and follows up when the
 * desktop withholds the keyboard. bringWindowToFront runs a fixed sequence of topmost, raise,
 * show, foreground, activate and focus calls, logging each failure. It then posts a click and
 * hands the window to askAttentionUnlessFocused, which checks it again after a grace period on the
 * application object's thread.
 */
#include "ui/WindowFront.h"

#include "logging/LogLine.h"
#include "platform/base/WinError.h"

#include <QCoreApplication>
#include <QPoint>
#include <QThread>
#include <QTimer>

namespace {

// How long a window may take to get the keyboard before the user's attention is asked for instead.
constexpr int focusGraceMs = 700;

} // namespace

void askAttentionUnlessFocused(platform::WindowHandle window)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued to the application object so the timer is created on its thread, which runs the event
    // loop, even when the caller is another thread.
    QMetaObject::invokeMethod(
        app,
        [app, window] {
            QTimer::singleShot(focusGraceMs, app, [window] {
                // A window hidden in the meantime, or one that got the keyboard, needs nothing
                // more.
                if (!platform::isWindowVisible(window) || platform::hasInputFocus(window))
                    return;
                const auto id = static_cast<unsigned long long>(window);
                if (platform::flashWindow(window))
                    LogLine(QtInfoMsg)
                        << "Attention requested for window" << id << "that did not get the focus";
                else
                    LogLine(QtInfoMsg)
                        << "Window" << id
                        << "did not get the focus; the display offers no way to request attention";
            });
        },
        Qt::QueuedConnection);
}

bool bringWindowToFront(platform::WindowHandle window)
{
    if (!platform::isWindow(window)) {
        LogLine(QtCriticalMsg) << "Error bringWindowToFront window"
                               << static_cast<unsigned long long>(window);
        return false;
    }

    const Qt::HANDLE currentThread = QThread::currentThreadId();
    const Qt::HANDLE foregroundThread
        = platform::windowThreadProcessId(platform::foregroundWindow(), nullptr);
    bool attached = false;
    // Joining input with the thread that owns the foreground window lets this thread change the
    // foreground; the join is undone at the end only if it succeeded.
    if (currentThread != foregroundThread) {
        attached = platform::attachThreadInput(currentThread, foregroundThread, true);
        LogLine(QtInfoMsg) << "AttachThreadInput return" << int(attached);
    }

    if (!platform::setWindowTopMost(window))
        LogLine(QtWarningMsg) << "SetWindowPos FAILED";
    if (!platform::bringWindowToTop(window))
        LogLine(QtWarningMsg) << "BringWindowToTop FAILED";
    if (!platform::showWindowRestore(window))
        LogLine(QtWarningMsg) << "ShowWindow FAILED";

    // The foreground is set only after this process is allowed to set it.
    if (platform::allowSetForegroundWindow(QCoreApplication::applicationPid())) {
        if (!platform::setForegroundWindow(window))
            LogLine(QtWarningMsg) << "SetForegroundWindow FAILED err:" << platform::lastError();
    } else {
        LogLine(QtWarningMsg) << "AllowSetForegroundWindow FAILED err:" << platform::lastError();
    }

    if (!platform::setActiveWindow(window))
        LogLine(QtWarningMsg) << "SetActiveWindow FAILED";
    if (!platform::setFocusWindow(window))
        LogLine(QtWarningMsg) << "SetFocus FAILED";

    // A posted press and release at (50, 50) inside the window, as a user's click would be.
    const QPoint position(50, 50);
    platform::postMouseMessage(window, platform::MouseMessage::LeftButtonDown, position);
    platform::postMouseMessage(window, platform::MouseMessage::LeftButtonUp, position);

    askAttentionUnlessFocused(window);

    if (attached) {
        const bool detached = platform::attachThreadInput(currentThread, foregroundThread, false);
        LogLine(QtInfoMsg) << "AttachThreadInput return" << int(detached);
    }
    // True even when every step above failed; those failures reach only the log.
    return true;
}

bool bringWindowToFront(QWidget *widget)
{
    return bringWindowToFront(platform::windowHandle(widget));
}
