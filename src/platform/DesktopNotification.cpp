/*
 * Sends a Notify call to the freedesktop notification service over the session D-Bus and returns
 * at once, without waiting for its reply.
 */
#include "platform/DesktopNotification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace platform {

namespace {

const char *const Service = "org.freedesktop.Notifications";
const char *const Path = "/org/freedesktop/Notifications";
constexpr int ExpireDefault = -1; // the server's own display time

} // namespace

bool notifyDesktop(const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()
        || !bus.interface()->isServiceRegistered(QLatin1String(Service)).value())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(Service), QLatin1String(Path), QLatin1String(Service), QStringLiteral("Notify"));
    // Notify's arguments in order: application name, replaces-id 0 (a new notification), no icon,
    // summary, body, no actions, no hints, and the expire timeout.
    call << QCoreApplication::applicationName() << quint32(0) << QString() << summary << body << QStringList()
         << QVariantMap() << qint32(ExpireDefault);
    // True only means the message was sent; whether the server showed it is never checked.
    return bus.send(call);
}

} // namespace platform
