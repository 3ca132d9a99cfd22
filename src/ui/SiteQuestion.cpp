/*
 * Builds the plain-text Yes/No question about a site and shows it in front of other windows,
 * returning whether Yes was chosen; hiding and showing pass through HeldHide.
 */
#include "ui/SiteQuestion.h"

#include "ui/ActivationGuard.h"
#include "ui/HeldHide.h"
#include "ui/WindowFront.h"

#include <QAbstractButton>
#include <QIcon>
#include <QTimer>

SiteQuestion::SiteQuestion(const QString &text, QWidget *parent)
    : QMessageBox(QMessageBox::Question, QObject::tr("#add_trusted_host_title"), text,
        QMessageBox::Yes | QMessageBox::No, parent)
{
    new ActivationGuard(this);
    setTextFormat(Qt::PlainText);
    // Qt's own texts carry mnemonics ("&Yes"), and a message box answers to the bare letter.
    button(QMessageBox::Yes)->setText(tr("#yes"));
    button(QMessageBox::No)->setText(tr("#no"));
    QAbstractButton *no = button(QMessageBox::No);
    setDefaultButton(QMessageBox::No);
    // Deferred to the event loop so the focus is set after exec() has shown the box; the button as
    // context drops the call if the button is gone.
    QTimer::singleShot(0, no, [no] { no->setFocus(Qt::OtherFocusReason); });
    setIconPixmap(QIcon(QStringLiteral(":/ternvik.ico")).pixmap(64, 64));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

bool SiteQuestion::ask()
{
    bringWindowToFront(winId());
    return exec() == QMessageBox::Yes;
}

void SiteQuestion::setVisible(bool visible)
{
    HeldHide<QMessageBox>::hideHeld(this, visible, [this](bool v) { QMessageBox::setVisible(v); });
}
