// Desktop notifications over a private session bus of the test's own, with a notification
// service registered on it and without one.
#include "platform/desktop/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QtTest>

#include <memory>

namespace {

// Bus name of the notification service; taking this name on the private bus is what lets
// showDesktopNotification reach the test's server.
const char *const Service = "org.freedesktop.Notifications";

// What a notification server sees of the calls it gets.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Filled by Notify as calls arrive, in order; each row expects either one entry or none.
    QStringList shown; // summary and body of each call

public slots:
    // Takes the argument list of the notification service's Notify method and keeps only summary
    // and body; returning the new count gives each call a distinct nonzero id.
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
        const QStringList &, const QVariantMap &, int)
    {
        shown << summary + QLatin1Char('|') + body;
        return uint(shown.size());
    }
};

} // namespace

class TestDesktopNotification : public QObject
{
    Q_OBJECT

    std::unique_ptr<QProcess> bus;
    // Address the private daemon prints; it is also exported as the session bus address, so the
    // code under test and QDBusConnection::sessionBus both reach this daemon.
    QString address;

private slots:
    void initTestCase()
    {
        bus = std::make_unique<QProcess>();
        // --print-address=1 writes the bus address to stdout as one line, read below; --nofork
        // keeps the daemon as this QProcess's child so terminate stops it.
        bus->start(QStringLiteral("dbus-daemon"),
            { "--session", "--nofork", "--nopidfile", "--address=unix:tmpdir=" + QDir::tempPath(),
                "--print-address=1" });
        QVERIFY(bus->waitForStarted());
        // Waits up to 10 s for the address line before reading it.
        QVERIFY(QTest::qWaitFor([&] { return bus->canReadLine(); }, 10000));
        address = QString::fromLatin1(bus->readLine().trimmed());
        QVERIFY(!address.isEmpty());
        // Set once, before any row runs, so every session bus connection made later goes to this
        // daemon.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLatin1());
    }

    void cleanupTestCase()
    {
        // Each notify row opens a connection named "server"; it is dropped before the daemon
        // stops.
        QDBusConnection::disconnectFromBus(QStringLiteral("server"));
        bus->terminate();
        QVERIFY(bus->waitForFinished(10000));
    }

    void notify_data()
    {
        QTest::addColumn<bool>("serverRuns");
        QTest::newRow("no notification service") << false;
        QTest::newRow("a notification service runs") << true;
        // Runs after the row that registered a service, so it checks that the earlier registration
        // leaves nothing behind; the rows depend on this order.
        QTest::newRow("the service has gone") << false;
    }

    void notify()
    {
        QFETCH(bool, serverRuns);
        NotificationServer server;
        // A connection of its own, separate from the session connection the code under test uses,
        // so the server is a different bus client from the caller.
        QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("server"));
        QVERIFY(connection.isConnected());
        if (serverRuns) {
            QVERIFY(connection.registerObject(
                QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots));
            QVERIFY(connection.registerService(QLatin1String(Service)));
        }
        const QString body = QStringLiteral("Файлы сохранены в папку: /home/пётр/Ключи");
        // The call returns true only when a service took the notification; the non-ASCII summary
        // and body check that text passes through unchanged.
        QCOMPARE(platform::showDesktopNotification(
                     QStringLiteral("Ternvik"), QString(), QStringLiteral("Создание ключа"), body),
            serverRuns);
        // Delivery is asynchronous, so QTRY polls for the entry; without a server, a 200 ms wait
        // gives any stray call time to arrive before the count is checked.
        if (serverRuns)
            QTRY_COMPARE(server.shown, QStringList { QStringLiteral("Создание ключа|") + body });
        else
            QTest::qWait(200);
        QCOMPARE(server.shown.size(), serverRuns ? 1 : 0);
        // Drop the service and wait until the bus no longer lists it, so the next row starts with
        // no service.
        connection.unregisterService(QLatin1String(Service));
        connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QTRY_VERIFY(
            !QDBusConnection::sessionBus().interface()->isServiceRegistered(QLatin1String(Service)).value());
    }
};

QTEST_MAIN(TestDesktopNotification)
#include "tst_desktopnotification.moc"
