// The tray icon's menu and its click, on Qt's offscreen platform (the display test drives the real one).
#include "ModalAnswerer.h"
#include "TestSupport.h"

#include "app/Startup.h"
#include "app/TrayIcon.h"
#include "ui/SignDialog.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

class TestTray : public QObject
{
    Q_OBJECT

    Startup::Translators translators;

private slots:
    void initTestCase()
    {
        Startup::setApplicationIdentity();
        translators = Startup::installTranslators();
        Tray::createTrayIcon();
        QVERIFY(Tray::trayIcon());
    }

    void cleanupTestCase()
    {
        Tray::destroyTrayIcon();
        QCOMPARE(Tray::trayIcon(), nullptr);
    }

    void menuInItsOrder()
    {
        QSystemTrayIcon *icon = Tray::trayIcon();
        QVERIFY(icon->isVisible());
        QVERIFY(!icon->icon().isNull());
        QVERIFY(icon->contextMenu());
        const QList<QAction *> actions = icon->contextMenu()->actions();
        QCOMPARE(actions.size(), 6);
        // The product version, not the application version "0.1", and not to be chosen.
        QCOMPARE(actions[0]->text(), QString::fromUtf8("Версия: 2.0 build 202101191227"));
        QVERIFY(!actions[0]->isEnabled());
        QVERIFY(actions[1]->isSeparator());
        QCOMPARE(actions[2]->text(), QString::fromUtf8("Выбрать сертификат"));
        QCOMPARE(actions[2]->menuRole(), QAction::PreferencesRole);
        QVERIFY(actions[3]->isSeparator());
        QCOMPARE(actions[4]->text(), QString::fromUtf8("Открыть журналы"));
        QCOMPARE(actions[5]->text(), QString::fromUtf8("Закрыть"));
        for (int i : { 2, 4, 5 })
            QVERIFY(actions[i]->isEnabled());
    }

    // A plain click opens the configuration; a second click or the menu entry while it is open does
    // nothing; the other clicks never open it.
    void clickOpensOneConfiguration()
    {
        QSystemTrayIcon *icon = Tray::trayIcon();
        QAction *selectCertificate = icon->contextMenu()->actions().at(2);
        int opened = 0;
        ModalAnswerer answerer([&](QWidget *modal) {
            auto *dialog = qobject_cast<SignDialog *>(modal);
            if (!dialog)
                return false;
            ++opened;
            [&] {
                QCOMPARE(dialog->windowTitle(), QString::fromUtf8("Настройка"));
                QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
                QVERIFY(!(dialog->windowState() & Qt::WindowMinimized));
            }();
            emit icon->activated(QSystemTrayIcon::Trigger);
            selectCertificate->trigger();
            dialog->reject();
            return true;
        });

        for (auto reason :
            { QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick })
            emit icon->activated(reason);
        QTest::qWait(100);
        QCOMPARE(answerer.modalsSeen, 0);

        emit icon->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(opened, 1);
        QCOMPARE(answerer.modalsSeen, 1);
        // Closed, it opens again.
        selectCertificate->trigger();
        QCOMPARE(opened, 2);
        QCOMPARE(answerer.modalsSeen, 2);
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
