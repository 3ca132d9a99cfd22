// The tray icon's menu and its click, on Qt's offscreen platform (the display test drives the real one).
#include "ModalAnswerer.h"
#include "TestSupport.h"

#include "app/Startup.h"
#include "app/TrayIcon.h"
#include "app/TrustedSites.h"
#include "ui/SignDialog.h"

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QtTest>

// Checks the tray icon that Tray creates once for the whole run: initTestCase builds it,
// cleanupTestCase destroys it, and each test in between reaches it through Tray::trayIcon(). The
// tests take the certificate entry by position, as index 2 of the context menu, so they rely on
// the order that menuInItsOrder checks. A ModalAnswerer callback meets each SignDialog that opens
// and closes it, so no test waits on a person. The preparing flag lives on the shared icon, so the
// test that sets it also clears it.
class TestTray : public QObject
{
    Q_OBJECT

    Startup::Translators translators;

private slots:
    void initTestCase()
    {
        // QSettings() without arguments, used in the last test, finds its store by the
        // application's names, and the menu texts compared below are the translated ones, so both
        // are set up before the icon is built.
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
        // The order is version, separator, certificate choice, separator, logs, close. The later
        // tests pick entry 2 by position, so this order and theirs change together.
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
            // QCOMPARE and QVERIFY return from the function they sit in, which must return void,
            // so they sit in an inner lambda. A failure ends only that lambda, and the dialog is
            // still rejected below, so no modal is left open.
            [&] {
                QCOMPARE(dialog->windowTitle(), QString::fromUtf8("Настройка"));
                QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
                QVERIFY(!(dialog->windowState() & Qt::WindowMinimized));
            }();
            // Both ways of opening are tried while this dialog is still open. The counts of 1
            // after the first click show that neither of them opened a second dialog.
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

        // The dialog runs and is rejected inside this emit, so the counts are checked at once,
        // with no wait.
        emit icon->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(opened, 1);
        QCOMPARE(answerer.modalsSeen, 1);
        // Closed, it opens again.
        selectCertificate->trigger();
        QCOMPARE(opened, 2);
        QCOMPARE(answerer.modalsSeen, 2);
    }

    // While the service prepares its certificate the icon says so and the configuration does not
    // open; once it serves, the tooltip is gone and the click opens it.
    void preparingIconOpensNothing()
    {
        QSystemTrayIcon *icon = Tray::trayIcon();
        QAction *selectCertificate = icon->contextMenu()->actions().at(2);
        ModalAnswerer answerer([](QWidget *modal) {
            auto *dialog = qobject_cast<SignDialog *>(modal);
            if (dialog)
                dialog->reject();
            return dialog != nullptr;
        });

        // While preparing, the certificate entry is disabled and a click opens nothing, even after
        // 100 ms of events.
        Tray::setPreparing(true);
        QCOMPARE(icon->toolTip(), QString::fromUtf8("Подготовка сертификата службы…"));
        QVERIFY(!selectCertificate->isEnabled());
        emit icon->activated(QSystemTrayIcon::Trigger);
        QTest::qWait(100);
        QCOMPARE(answerer.modalsSeen, 0);

        // Clearing the flag gives back the icon that the other tests expect.
        Tray::setPreparing(false);
        QVERIFY(icon->toolTip().isEmpty());
        QVERIFY(selectCertificate->isEnabled());
        emit icon->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(answerer.modalsSeen, 1);
    }

    // The configuration lists the approved sites; one removed and confirmed is approved no more, and
    // a removal cancelled changes nothing.
    void configurationRemovesAnApprovedSite_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("confirmed") << true;
        QTest::newRow("cancelled") << false;
    }

    void configurationRemovesAnApprovedSite()
    {
        QFETCH(bool, confirm);
        QSettings().setValue(QStringLiteral("approvedSites"),
            QStringList {
                QStringLiteral("https://bank.example:443"), QStringLiteral("http://shop.example:8080") });
        auto sites = std::make_shared<IE::TrustedSites>();
        const auto bank = Ternvik::RequestSite::fromHeaders("https://bank.example", QByteArray());
        const auto shop = Ternvik::RequestSite::fromHeaders("http://shop.example:8080", QByteArray());
        QStringList listed;
        ModalAnswerer answerer([&](QWidget *modal) {
            auto *dialog = qobject_cast<SignDialog *>(modal);
            if (!dialog)
                return false;
            auto *list = dialog->findChild<QListWidget *>(QStringLiteral("lwSites"));
            auto *remove = dialog->findChild<QPushButton *>(QStringLiteral("pbRemoveSite"));
            [&] {
                // Remove starts disabled while no row is selected. Selecting the bank enables it,
                // and the click drops the row from the list before the dialog is confirmed or
                // rejected. Were the bank missing, indexOf would give -1, which clears the
                // selection, so the enabled check would fail.
                QVERIFY(list && list->isVisible() && remove && !remove->isEnabled());
                for (int i = 0; i < list->count(); ++i)
                    listed << list->item(i)->text();
                list->setCurrentRow(listed.indexOf(QStringLiteral("https://bank.example")));
                QVERIFY(remove->isEnabled());
                QTest::mouseClick(remove, Qt::LeftButton);
                QCOMPARE(list->count(), 1);
                QCOMPARE(list->item(0)->text(), QStringLiteral("http://shop.example:8080"));
            }();
            // Only the way the dialog closes decides what is stored: confirmed, the bank becomes
            // Unknown; rejected, it stays Approved. The shop stays Approved either way.
            if (confirm)
                ModalAnswerer::confirm(dialog);
            else
                dialog->reject();
            return true;
        });
        Tray::openConfiguration(sites.get());
        // The list is sorted, so http comes before https, and the bank is shown without its
        // default port 443.
        QCOMPARE(listed, (QStringList { "http://shop.example:8080", "https://bank.example" }));
        QCOMPARE(sites->standing(bank), confirm ? SiteStanding::Unknown : SiteStanding::Approved);
        QCOMPARE(sites->standing(shop), SiteStanding::Approved);
        sites->removeApprovedSite(QStringLiteral("https://bank.example"));
        sites->removeApprovedSite(QStringLiteral("http://shop.example:8080"));
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
