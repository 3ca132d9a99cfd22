// The certificate install dialog, driven through its widgets as a person does.
#include "ModalAnswerer.h"

#include "ui/InstallCertificateDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTranslator>

namespace {

// Looks up a widget by its object name, as the dialog's form names them; on a miss it warns with
// that name and returns null, so the log shows which lookup came up empty.
template <typename T> T *child(QWidget *parent, const char *name)
{
    T *w = parent->findChild<T *>(QLatin1String(name));
    if (!w)
        qWarning("no child %s", name);
    return w;
}

} // namespace

class TestInstallDialog : public QObject
{
    Q_OBJECT

private slots:
    void showsTheCertificateInRussian()
    {
        // The Russian catalog is installed only while the dialog is built and filled, and it is
        // removed before any check, so the comparisons read the text the dialog formed while the
        // catalog was in place.
        QTranslator catalog;
        QVERIFY(catalog.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
        QCoreApplication::installTranslator(&catalog);
        InstallCertificateDialog dialog;
        dialog.setCertificate(QStringLiteral("CN=Иванов"), QStringLiteral("CN=Issuing CA"),
            QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC),
            QDateTime(QDate(2027, 5, 6), QTime(7, 8), Qt::UTC));
        dialog.setSite(QStringLiteral("https://ca.example"));
        dialog.setPlace(QStringLiteral("/keys/Иванов_260102"));
        QCoreApplication::removeTranslator(&catalog);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Установить сертификат?"));
        QCOMPARE(ModalAnswerer::okButton(&dialog)->text(), QStringLiteral("Установить"));
        QCOMPARE(child<QLabel>(&dialog, "lSubject")->text(), QStringLiteral("CN=Иванов"));
        QCOMPARE(child<QLabel>(&dialog, "lIssuer")->text(), QStringLiteral("CN=Issuing CA"));
        // Both times are shown as day.month.year hours:minutes with the same hours and minutes
        // they were given in UTC, followed by (UTC).
        QCOMPARE(child<QLabel>(&dialog, "lValidity")->text(),
            QStringLiteral("с 02.01.2026 03:04 по 06.05.2027 07:08 (UTC)"));
        QCOMPARE(child<QLabel>(&dialog, "lSite")->text(),
            QStringLiteral("Сертификат передаёт: https://ca.example"));
        // Plain text: a page's subject cannot bring markup into the dialog.
        QCOMPARE(child<QLabel>(&dialog, "lSubject")->textFormat(), Qt::PlainText);
        QCOMPARE(child<QLabel>(&dialog, "lTimer")->text(), QStringLiteral("108"));
    }

    // Install acts only once armed; the password field has the focus and an empty password does not do.
    void armedAndAsksThePassword()
    {
        InstallCertificateDialog dialog;
        dialog.setSecret(InstallCertificateDialog::Secret::KeyPassword);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QPushButton *install = ModalAnswerer::okButton(&dialog);
        auto *password = child<QLineEdit>(&dialog, "lePassword");
        QVERIFY(!install->isEnabled());
        QVERIFY(password->isVisible());
        QTRY_COMPARE(QApplication::focusWidget(), password);
        // Accepting before Install is armed must leave the dialog open; arming comes later, so the
        // wait below allows up to three seconds for Install to become enabled.
        dialog.accept();
        QVERIFY(dialog.isVisible()); // not armed yet
        QTRY_VERIFY_WITH_TIMEOUT(install->isEnabled(), 3000);
        dialog.accept();
        QVERIFY(dialog.isVisible()); // no password
        password->insert(QStringLiteral("Пароль")); // as pasted: QTest types ASCII only
        dialog.accept();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.password(), QStringLiteral("Пароль"));
        // clearPassword empties what password() returns, even after the dialog has closed with
        // Accepted.
        dialog.clearPassword();
        QVERIFY(dialog.password().isEmpty());
    }

    // Nothing to type (a store key): Install takes the focus once armed, so Return installs.
    void nothingAskedFocusesInstall()
    {
        InstallCertificateDialog dialog;
        // An error that is set and then cleared with an empty string must leave the error label
        // hidden, as the check below shows.
        dialog.setError(QStringLiteral("x"));
        dialog.setError(QString());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // No secret was set on this dialog, so no password field is shown.
        QVERIFY(!child<QLineEdit>(&dialog, "lePassword")->isVisible());
        QVERIFY(!child<QLabel>(&dialog, "lError")->isVisible());
        QPushButton *install = ModalAnswerer::okButton(&dialog);
        QTRY_VERIFY_WITH_TIMEOUT(install->isEnabled(), 3000);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(install));
    }
};

// QTEST_MAIN creates the application object and runs each private slot as a test; the moc include
// is needed because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestInstallDialog)
#include "tst_installdialog.moc"
