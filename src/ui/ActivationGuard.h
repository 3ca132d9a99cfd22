#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QEvent;
class QWidget;
class QWindow;

// Keeps a consent dialog from acting on input that was meant for something else: the second click
// of a double click on a page that lands on the dialog as it opens, a held or repeated Return.
//
// An activation (Return or Enter, Space on a button, a mouse press on a button) reaches the dialog
// only when the dialog has been shown, or brought back to the front, at least armDelayMs before
// and no other activation came in the quietMs before it; an auto-repeated key never does. Typing,
// Tab and Escape pass as they come, so a person who types a password or tabs to a button and
// presses Return is not slowed down.
//
// The guard watches the dialog's window, where every key press and click from the window system
// arrives once, before Qt hands it to the widget with the focus or under the mouse.
class ActivationGuard : public QObject
{
    Q_OBJECT

public:
    static constexpr int armDelayMs = 1000;
    static constexpr int quietMs = 500;

    // Guards the top-level widget; owned by it.
    explicit ActivationGuard(QWidget *dialog);

    // Shown (or back in front) for armDelayMs.
    bool isArmed() const;

signals:
    // False when the dialog is shown or comes back to the front, true armDelayMs later.
    void armedChanged(bool armed);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void restart();
    void watchWindow();
    bool isActivation(QEvent *event) const;
    // Notes the activation; true when it may act.
    bool admit(bool autoRepeat);

    QWidget *dialog;
    QPointer<QWindow> window;
    QElapsedTimer shown; // invalid while hidden
    QElapsedTimer lastActivation; // invalid before the first
    QTimer armTimer;
};
