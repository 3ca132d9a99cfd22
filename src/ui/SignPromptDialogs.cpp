/*
 * Answers the signing flow's prompts with widgets: a modal sign dialog over the active window asks
 * for the key password, and a critical message box in plain text, raised in front of other
 * windows, shows each error.
 */
#include "ui/SignPromptDialogs.h"

#include "ui/HeldHide.h"
#include "ui/SignDialog.h"
#include "ui/WindowFront.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

Ternvik::PasswordAnswer SignPromptDialogs::askPassword(const Ternvik::SignPromptRequest &request)
{
    // The dialog may go with its parent while it runs; the guarded pointer tells.
    QPointer<SignDialog> dialog = new SignDialog(QApplication::activeWindow(), true, request.requiredCert);
    dialog->setRequest(request);
    const int answer = dialog->showSigning();
    Ternvik::PasswordAnswer result;
    // 1 is QDialog::Accepted. The null check covers a dialog destroyed with its parent while it
    // ran; the default, unaccepted answer is then returned, and deleting the null pointer does
    // nothing.
    if (answer == 1 && dialog) {
        result.accepted = true;
        result.entry = dialog->selectedEntry();
        result.password = dialog->password();
    }
    delete dialog.data();
    return result;
}

void SignPromptDialogs::showError(const QString &text)
{
    HeldHide<QMessageBox> box(QMessageBox::Critical,
        QCoreApplication::translate("Ternvik::Signer", "Sign error"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    bringWindowToFront(box.winId());
    box.exec();
}

bool SignPromptDialogs::bringToFront(platform::WindowHandle window)
{
    return bringWindowToFront(window);
}
