/*
 * Filters input on a dialog and on its native window so that an activation is swallowed unless the
 * dialog has been shown or reactivated for armDelayMs and the previous activation came at least
 * quietMs earlier. Show, WindowActivate and Hide on the dialog restart or clear the clock. Input
 * on the window goes through isActivation and then admit. The single-shot timer only announces
 * arming through armedChanged; the decision itself reads the elapsed clock.
 */
#include "ui/ActivationGuard.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace {

// Walks from the deepest child under the point up through its parents, stopping at the dialog, so
// a press on a widget nested inside a button counts as that button; null over empty dialog area or
// any other widget.
QAbstractButton *buttonAt(QWidget *dialog, const QPoint &position)
{
    for (QWidget *widget = dialog->childAt(position); widget && widget != dialog;
         widget = widget->parentWidget()) {
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            return button;
    }
    return nullptr;
}

} // namespace

ActivationGuard::ActivationGuard(QWidget *aDialog)
    : QObject(aDialog)
    , dialog(aDialog)
{
    armTimer.setSingleShot(true);
    // A coarse timer may fire early, and the button would show armed while the guard still refuses.
    armTimer.setTimerType(Qt::PreciseTimer);
    armTimer.setInterval(armDelayMs);
    // Only tells listeners; isArmed reads the elapsed clock, so a late timeout never admits input
    // early.
    connect(&armTimer, &QTimer::timeout, this, [this] { emit armedChanged(true); });
    dialog->installEventFilter(this);
    // A dialog that is already visible gets no Show event, so watching and the delay start here.
    if (dialog->isVisible()) {
        watchWindow();
        restart();
    }
}

bool ActivationGuard::isArmed() const
{
    // Example: shown at t=0, a press at 999 ms is refused and one at 1000 ms is admitted; an
    // invalid clock (hidden) is never armed.
    return shown.isValid() && shown.elapsed() >= armDelayMs;
}

void ActivationGuard::restart()
{
    shown.start();
    armTimer.start();
    emit armedChanged(false);
}

void ActivationGuard::watchWindow()
{
    // The native window is made (and may be made again) when the dialog is shown.
    QWindow *current = dialog->windowHandle();
    // Same handle: returning here keeps the filter from being installed twice.
    if (current == window)
        return;
    if (window)
        window->removeEventFilter(this);
    window = current;
    if (window)
        window->installEventFilter(this);
}

bool ActivationGuard::isActivation(QEvent *event) const
{
    switch (event->type()) {
    case QEvent::KeyPress:
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return true;
        case Qt::Key_Space:
            // A space typed into a password is text.
            return qobject_cast<QAbstractButton *>(dialog->focusWidget()) != nullptr;
        default:
            return false;
        }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        return buttonAt(dialog, static_cast<QMouseEvent *>(event)->pos()) != nullptr;
    default:
        return false;
    }
}

bool ActivationGuard::admit(bool autoRepeat)
{
    // Example: presses at 0, 300 and 700 ms are all refused, because each one, refused or not,
    // restarts the clock at the next line; one at 1300 ms may pass.
    const bool quiet = !lastActivation.isValid() || lastActivation.elapsed() >= quietMs;
    lastActivation.start();
    return !autoRepeat && quiet && isArmed();
}

bool ActivationGuard::eventFilter(QObject *watched, QEvent *event)
{
    // Dialog events are only observed, never consumed.
    if (watched == dialog) {
        switch (event->type()) {
        case QEvent::Show:
            watchWindow();
            restart();
            break;
        case QEvent::WindowActivate:
            restart();
            break;
        case QEvent::Hide:
            // Stopping the timer keeps a stale armedChanged(true) from arriving while hidden.
            shown.invalidate();
            armTimer.stop();
            break;
        default:
            break;
        }
        return false;
    }
    if (watched != window || !isActivation(event))
        return false;
    const bool autoRepeat
        = event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->isAutoRepeat();
    // True swallows the event before Qt delivers it to any widget.
    return !admit(autoRepeat);
}
