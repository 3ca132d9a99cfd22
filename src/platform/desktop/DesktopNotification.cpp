#include "platform/desktop/DesktopNotification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QStandardPaths>
#include <QVariantMap>

namespace platform {

namespace {

// Only a bus that already runs: without an address libdbus would launch a bus of its own for the
// display, which outlives the process and has no notification service anyway.
bool sessionBusKnown()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

} // namespace

bool showDesktopNotification(
    const QString &application, const QString &iconName, const QString &summary, const QString &body)
{
    if (!sessionBusKnown())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    if (!bus.interface() || !bus.interface()->isServiceRegistered(service).value()) {
        qInfo("Desktop notification not shown: no notification service on the session bus");
        return false;
    }
    QDBusMessage notify
        = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's)
    notify << application << uint(0) << iconName << summary << body << QStringList() << QVariantMap()
           << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<uint> reply = *call;
        if (reply.isError())
            qInfo("Desktop notification not shown: %s", qPrintable(reply.error().message()));
        call->deleteLater();
    });
    return true;
}

} // namespace platform
