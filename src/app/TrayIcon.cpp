/*
 * Builds the tray icon and its menu, and opens the configuration dialog from the menu entry, a
 * plain click on the icon, or a direct call. The state lives in file-level statics: the icon, the
 * menu, the configuration entry, a flag that a configuration is open, and the dialog shown. The
 * actions and the icon take qApp as their parent, so createTrayIcon needs the application to
 * exist. setPreparing disables the entry while the server pair is made. openConfiguration lets
 * only one dialog run at a time and raises that one on a repeated call.
 */
#include "app/TrayIcon.h"

#include "api/SiteApproval.h"
#include "app/Startup.h"
#include "logging/LogLine.h"
#include "platform/desktop/DesktopNotification.h"
#include "platform/desktop/Process.h"
#include "ui/SignDialog.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <memory>

namespace Tray {

namespace {

// Owned by qApp as its parent; destroyTrayIcon deletes it earlier and resets the pointer.
QSystemTrayIcon *icon = nullptr;
// A context menu has no parent to own it; the icon does not take it over.
std::unique_ptr<QMenu> menu;
// Null when no tray was made, which lets setPreparing run without a tray.
QPointer<QAction> selectCertificateAction;
// Stays true while openConfiguration waits on its dialog, so that calls arriving during that wait
// only raise the open one.
bool configurationOpen = false;
QPointer<QDialog> openDialog;

} // namespace

QSystemTrayIcon *trayIcon()
{
    return icon;
}

void createTrayIcon(std::shared_ptr<ISiteApproval> approval)
{
    QApplication *app = qApp;
    auto *version = new QAction(QObject::tr("#version").arg(QLatin1String(Startup::productVersion)), app);
    version->setEnabled(false);
    auto *selectCertificate = new QAction(QObject::tr("#select_cert"), app);
    selectCertificate->setMenuRole(QAction::PreferencesRole);
    selectCertificateAction = selectCertificate;
    // The shared approval moves into the slot and lives as long as the connection does.
    QObject::connect(selectCertificate, &QAction::triggered, app,
        [approval = std::move(approval)] { openConfiguration(approval.get()); });
    auto *showLog = new QAction(QObject::tr("#show_log"), app);
    QObject::connect(showLog, &QAction::triggered, app, [] { openLogFolder(); });
    auto *quit = new QAction(QObject::tr("#quit"), app);
    QObject::connect(quit, &QAction::triggered, app, &QCoreApplication::quit);

    menu = std::make_unique<QMenu>();
    menu->addAction(version);
    menu->addSeparator();
    menu->addAction(selectCertificate);
    menu->addSeparator();
    menu->addAction(showLog);
    menu->addAction(quit);

    icon = new QSystemTrayIcon(QIcon(QStringLiteral("://ternvik.ico")), app);
    icon->setContextMenu(menu.get());
    // selectCertificate is the context object, so the connection ends when the action is deleted.
    QObject::connect(icon, &QSystemTrayIcon::activated, selectCertificate,
        [selectCertificate](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click; the context click shows the menu by itself. trigger() would run even
            // while the entry is disabled.
            if (reason == QSystemTrayIcon::Trigger && selectCertificate->isEnabled())
                selectCertificate->trigger();
        });
    icon->show();
}

bool createTrayIconIfAvailable(std::shared_ptr<ISiteApproval> approval)
{
    // On false the caller shows a desktop notification instead.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        LogLine(QtWarningMsg) << "No system tray available, the service runs without a tray icon";
        return false;
    }
    createTrayIcon(std::move(approval));
    return true;
}

void setPreparing(bool preparing)
{
    // Both null checks allow the calls that runServerMode makes even when no tray icon exists.
    if (selectCertificateAction)
        selectCertificateAction->setEnabled(!preparing);
    if (icon)
        icon->setToolTip(preparing ? QObject::tr("#preparing_certificate") : QString());
}

void notifyNoTray()
{
    // The menu entry's own name, so that the user finds it by the words shown.
    platform::showDesktopNotification(QObject::tr("#service_name"), QStringLiteral("ternvik-sign-service"),
        QObject::tr("#service_name"), QObject::tr("#no_tray_notice"));
}

void destroyTrayIcon()
{
    if (icon) {
        icon->hide();
        // The icon goes before menu.reset(), so it never refers to a freed menu.
        delete icon;
        icon = nullptr;
    }
    menu.reset();
}

void openConfiguration(ISiteApproval *approval)
{
    // A second request while the dialog runs only brings the open dialog to the front.
    if (configurationOpen) {
        if (openDialog) {
            openDialog->raise();
            openDialog->activateWindow();
        }
        return;
    }
    configurationOpen = true;
    // Its destructor clears the flag on every return path.
    struct Reset
    {
        ~Reset() { configurationOpen = false; }
    } reset;

    // Owned here; QPointer, because a parent window that closes meanwhile deletes it first.
    QPointer<SignDialog> dialog = new SignDialog(QApplication::activeWindow(), false, QString());
    openDialog = dialog.data();
    // On top and not minimized, so a request from a second start shows the dialog in front of
    // other windows.
    dialog->setWindowFlags(dialog->windowFlags() | Qt::WindowStaysOnTopHint);
    dialog->setWindowState((dialog->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    if (approval)
        dialog->setApprovedSites(approval->approvedSites());
    // A dialog deleted by its parent during showConfiguration leaves the QPointer null and counts
    // as not confirmed.
    const bool confirmed = dialog->showConfiguration() == QDialog::Accepted && dialog;
    if (confirmed && approval) {
        // Removals take effect only after confirmation, one call per removed site text.
        for (const QString &site : dialog->removedSites())
            approval->removeApprovedSite(site);
    }
    // If the dialog is already gone, data() is null and the delete does nothing.
    delete dialog.data();
}

void openLogFolder()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    LogLine(QtInfoMsg) << "Open log path:" << path;
    platform::showInFileManager(QDir::toNativeSeparators(path));
}

} // namespace Tray
