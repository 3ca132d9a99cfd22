// The sign dialog and the key-file dialog, driven through their widgets as a person does.
#include "CapturingLogger.h"
#include "ModalAnswerer.h"
#include "SigningKeys.h"
#include "TestSupport.h"

#include "registry/SignSettings.h"
#include "signing/RememberedPasswords.h"
#include "signing/Signer.h"
#include "ui/AddOpenSSLKeyDialog.h"
#include "ui/SignDialog.h"
#include "ui/SignPromptDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSslCertificate>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>

using namespace testsupport;
using Ternvik::SignMessage;

namespace {

// The site of an Origin header; empty or "local" is this computer.
Ternvik::RequestSite siteOf(const QByteArray &origin)
{
    if (origin.isEmpty() || origin == "local")
        return Ternvik::RequestSite::local();
    return Ternvik::RequestSite::fromHeaders(origin, QByteArray());
}

// Types a full path into a file chooser and presses Return.
void chooseFile(QWidget *fileDialog, const QString &path)
{
    auto *edit = fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(edit);
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, path);
    QTest::keyClick(edit, Qt::Key_Return);
}

QStringList comboTexts(QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

} // namespace

class TestSignDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void emptyRegistryConfiguration();
    void sortsAndSelectsCurrent();
    void removeThenCancelKeepsRegistry();
    void removeThenConfirmSaves();
    void removeNeedsASelection_data();
    void removeNeedsASelection();
    void rememberControls_data();
    void rememberControls();
    void rememberedPasswordsOnConfirm_data();
    void rememberedPasswordsOnConfirm();
    void requiredCertificate_data();
    void requiredCertificate();
    void countdownRejects();
    void signLogsRemainingSeconds();
    void signingReportsRemembering_data();
    void signingReportsRemembering();
    void signingPrefillsRememberedPassword_data();
    void signingPrefillsRememberedPassword();
    void rememberedPasswordRebinding_data();
    void rememberedPasswordRebinding();
    void messagesListed();
    void addKeyFileThroughChoosers();
    void addKeyFileWithMissingFile();
    void keyDialogOkRule();
    void keyDialogCancelledChooser();
    void keyDialogNameAndLastPath();
    void onlyFolderLinksAreOpened();
    void apostropheInPathStaysInTheLinks();
    void showCertificateLink_data();
    void showCertificateLink();
    void addFromStore_data();
    void addFromStore();
    void notOfferedReason_data();
    void notOfferedReason();

public slots:
    void recordOpenedUrl(const QUrl &url) { openedUrls.append(url); }

private:
    KeyPair makePair(const QString &name, const QString &cn);

    QString dir;
    CapturingLogger *logger = nullptr;
    QTranslator translator;
    QList<QUrl> openedUrls;
    KeyPair alpha, beta, gamma;
};

KeyPair TestSignDialog::makePair(const QString &name, const QString &cn)
{
    return makeKeyPair(dir, name, QString(), 365, cn);
}

void TestSignDialog::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    QVERIFY(translator.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
    QCoreApplication::installTranslator(&translator);
    logger = new CapturingLogger(true);
    dir = testRoot() + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(dir));
    alpha = makePair(QStringLiteral("alpha"), QStringLiteral("Alpha Signer"));
    beta = makePair(QStringLiteral("beta"), QStringLiteral("Beta Signer"));
    gamma = makePair(QStringLiteral("gamma"), QStringLiteral("Gamma Signer"));
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "recordOpenedUrl");
}

void TestSignDialog::init()
{
    QSettings().clear();
    SignSettings::instance().reload();
    registerEntries({}, QString());
    Ternvik::Signer::instance()->rememberedPasswords().forgetAll();
    logger->reset();
    openedUrls.clear();
}

void TestSignDialog::emptyRegistryConfiguration()
{
    SignDialog dialog(nullptr, false);
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *combo = child<QComboBox>(w, "cbCerts");
        auto *remove = child<QPushButton>(w, "pbRemovePEM");
        [&] {
            QCOMPARE(w->windowTitle(), QStringLiteral("Настройка"));
            QCOMPARE(ModalAnswerer::okButton(w)->text(), QStringLiteral("Подтвердить"));
            QCOMPARE(combo->count(), 0);
            QCOMPARE(child<QLabel>(w, "lCertInfo")->text(), QStringLiteral("не выбран"));
            QVERIFY(remove->isVisible());
            QVERIFY(!remove->isEnabled());
            QVERIFY(!child<QWidget>(w, "wPassword")->isVisible());
            QVERIFY(child<QWidget>(w, "wPasswordSettings")->isVisible());
        }();
        QTest::mouseClick(remove, Qt::LeftButton);
        ModalAnswerer::confirm(w);
        return true;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QVERIFY(logger->count(QStringLiteral("Show configuration GUI")) == 1);
    QSettings store;
    QCOMPARE(store.value(QStringLiteral("SignDialog/Certificates/size"), -1).toInt(), 0);
    QCOMPARE(SignSettings::instance().reload().count(), 0);
}

void TestSignDialog::sortsAndSelectsCurrent()
{
    // Plain UTF-16 order of key_or_name: capitals before small letters.
    CertificateEntry small = alpha.entry(QStringLiteral("small b"));
    small.key_or_name = QStringLiteral("b.key");
    CertificateEntry capital = beta.entry(QStringLiteral("capital B"));
    capital.key_or_name = QStringLiteral("B.key");
    CertificateEntry first = gamma.entry(QStringLiteral("first a"));
    first.key_or_name = QStringLiteral("a.key");
    registerEntries({ small, capital, first }, small.cert_or_fingerprint);

    SignDialog dialog(nullptr, false);
    auto *combo = child<QComboBox>(&dialog, "cbCerts");
    QCOMPARE(comboTexts(combo), QStringList({ "capital B", "first a", "small b" }));
    QCOMPARE(combo->currentIndex(), 2);
    QCOMPARE(combo->currentData().toString(), small.cert_or_fingerprint);
    QVERIFY(combo->isEnabled());
    QCOMPARE(dialog.selectedEntry(), small);
    // The information panel describes the selected certificate file (with its link to show it).
    QVERIFY(child<QLabel>(&dialog, "lCertInfo")->text() != QStringLiteral("не выбран"));
}

void TestSignDialog::removeThenCancelKeepsRegistry()
{
    registerEntries({ alpha.entry(), beta.entry() }, beta.cert);
    SignDialog dialog(nullptr, false);
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *combo = child<QComboBox>(w, "cbCerts");
        QTest::mouseClick(child<QPushButton>(w, "pbRemovePEM"), Qt::LeftButton);
        [&] { QCOMPARE(combo->count(), 1); }();
        QTest::mouseClick(
            child<QDialogButtonBox>(w, "buttonBox")->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        return true;
    });
    QCOMPARE(dialog.showConfiguration(), 0);
    SignSettings &settings = SignSettings::instance().reload();
    QCOMPARE(settings.count(), 2);
    QCOMPARE(settings.current, beta.cert);
}

void TestSignDialog::removeThenConfirmSaves()
{
    registerEntries({ alpha.entry(), beta.entry() }, beta.cert);
    SignDialog dialog(nullptr, false);
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        QTest::mouseClick(child<QPushButton>(w, "pbRemovePEM"), Qt::LeftButton);
        ModalAnswerer::confirm(w);
        return true;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QVERIFY(logger->count(QStringLiteral("Delete OpenSSl key info: -1 Index: 1")) == 1);
    SignSettings &settings = SignSettings::instance().reload();
    QCOMPARE(settings.count(), 1);
    QCOMPARE(settings.entryAt(0), alpha.entry());
    // The remaining item became the current one.
    QCOMPARE(settings.current, alpha.cert);
}

void TestSignDialog::removeNeedsASelection_data()
{
    QTest::addColumn<QString>("list"); // "certificates" or "sites"
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("selected"); // row, -1 for none
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no certificates") << "certificates" << 0 << -1 << false;
    QTest::newRow("certificates, none current") << "certificates" << 2 << -1 << false;
    QTest::newRow("certificates, one current") << "certificates" << 2 << 1 << true;
    QTest::newRow("no sites") << "sites" << 0 << -1 << false;
    QTest::newRow("sites, none selected") << "sites" << 2 << -1 << false;
    QTest::newRow("sites, one selected") << "sites" << 2 << 0 << true;
}

void TestSignDialog::removeNeedsASelection()
{
    QFETCH(QString, list);
    QFETCH(int, entries);
    QFETCH(int, selected);
    QFETCH(bool, enabled);
    const QList<CertificateEntry> registered = QList<CertificateEntry> { alpha.entry(), beta.entry() }.mid(
        0, list == "certificates" ? entries : 0);
    registerEntries(registered,
        selected >= 0 && !registered.isEmpty() ? registered.at(selected).cert_or_fingerprint : QString());
    SignDialog dialog(nullptr, false);
    const QStringList sites
        = QStringList { "https://a.example", "https://b.example" }.mid(0, list == "sites" ? entries : 0);
    dialog.setApprovedSites(sites);
    if (list == "sites" && selected >= 0)
        child<QListWidget>(&dialog, "lwSites")->setCurrentRow(selected);
    auto *remove = child<QPushButton>(&dialog, list == "sites" ? "pbRemoveSite" : "pbRemovePEM");
    QCOMPARE(remove->isEnabled(), enabled);
    if (!enabled)
        return;
    // Removing one leaves the next one selected; removing the last leaves nothing to remove.
    QTest::mouseClick(remove, Qt::LeftButton);
    QVERIFY(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    QVERIFY(!remove->isEnabled());
}

void TestSignDialog::rememberControls_data()
{
    QTest::addColumn<bool>("storedFlag");
    QTest::addColumn<int>("storedMinutes");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("upPresses");
    QTest::addColumn<bool>("toggle");
    QTest::addColumn<bool>("savedFlag");
    QTest::addColumn<int>("savedMinutes");

    QTest::newRow("nothing stored reads as 1") << false << 0 << 1 << 0 << false << false << 1;
    QTest::newRow("steps of five") << true << 1 << 1 << 3 << false << true << 16;
    QTest::newRow("stops at 30") << true << 1 << 1 << 9 << false << true << 30;
    QTest::newRow("checked by the user") << false << 11 << 11 << 1 << true << true << 16;
    QTest::newRow("unchecked by the user") << true << 30 << 30 << 0 << true << false << 30;
    QTest::newRow("too large stored value") << true << 99 << 30 << 0 << false << true << 30;
}

void TestSignDialog::rememberControls()
{
    QFETCH(bool, storedFlag);
    QFETCH(int, storedMinutes);
    QFETCH(int, shown);
    QFETCH(int, upPresses);
    QFETCH(bool, toggle);
    QFETCH(bool, savedFlag);
    QFETCH(int, savedMinutes);

    registerEntries({ alpha.entry() }, alpha.cert, storedFlag, storedMinutes);
    SignDialog dialog(nullptr, false);
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *check = child<QCheckBox>(w, "cbRememberPassword");
        auto *spin = child<QSpinBox>(w, "sbRememberPasswordTime");
        auto *minutes = child<QLabel>(w, "label_4");
        [&] {
            QCOMPARE(check->isChecked(), storedFlag);
            QCOMPARE(spin->value(), shown);
            QCOMPARE(spin->isEnabled(), storedFlag);
            QCOMPARE(minutes->isEnabled(), storedFlag);
        }();
        if (toggle) {
            QTest::mouseClick(check, Qt::LeftButton);
            [&] {
                QCOMPARE(spin->isEnabled(), !storedFlag);
                QCOMPARE(minutes->isEnabled(), !storedFlag);
            }();
        }
        spin->setFocus();
        for (int i = 0; i < upPresses; ++i)
            QTest::keyClick(spin, Qt::Key_Up);
        ModalAnswerer::confirm(w);
        return true;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QSettings store;
    QCOMPARE(store.value(QStringLiteral("SignDialog/RememberPassword")).toBool(), savedFlag);
    QCOMPARE(store.value(QStringLiteral("SignDialog/RememberPasswordTime")).toInt(), savedMinutes);
}

void TestSignDialog::rememberedPasswordsOnConfirm_data()
{
    QTest::addColumn<bool>("uncheck");
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("unchecking forgets all") << true << QStringList();
    QTest::newRow("checked keeps those of registered entries") << false << QStringList({ "alpha" });
}

void TestSignDialog::rememberedPasswordsOnConfirm()
{
    QFETCH(bool, uncheck);
    QFETCH(QStringList, kept);
    registerEntries({ alpha.entry(), beta.entry() }, alpha.cert, true, 5);
    auto &remembered = Ternvik::Signer::instance()->rememberedPasswords();
    const Ternvik::RequestSite local = Ternvik::RequestSite::local();
    remembered.remember(alpha.cert, local, QStringLiteral("a-secret"), 5);
    remembered.remember(beta.cert, local, QStringLiteral("b-secret"), 5);
    remembered.remember(gamma.cert, local, QStringLiteral("g-secret"), 5);

    SignDialog dialog(nullptr, false);
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *combo = child<QComboBox>(w, "cbCerts");
        combo->setCurrentIndex(combo->findData(beta.cert));
        QTest::mouseClick(child<QPushButton>(w, "pbRemovePEM"), Qt::LeftButton);
        if (uncheck)
            QTest::mouseClick(child<QCheckBox>(w, "cbRememberPassword"), Qt::LeftButton);
        ModalAnswerer::confirm(w);
        return true;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QStringList keys;
    for (const KeyPair *pair : { &alpha, &beta, &gamma }) {
        if (remembered.contains(pair->cert))
            keys << QFileInfo(pair->cert).baseName();
    }
    QCOMPARE(keys, kept);
    if (!kept.isEmpty())
        QCOMPARE(remembered.peek(alpha.cert, local), QStringLiteral("a-secret"));
}

void TestSignDialog::requiredCertificate_data()
{
    QTest::addColumn<QString>("required");
    QTest::addColumn<QString>("selected"); // cert_or_fingerprint, empty for none

    QTest::newRow("registered") << QString::fromLatin1(readFile(beta.cert)) << beta.cert;
    QTest::newRow("not registered") << QString::fromLatin1(readFile(gamma.cert)) << QString();
    // An entry whose certificate file is gone must not match a text that is no certificate.
    QTest::newRow("not a certificate")
        << QStringLiteral("-----BEGIN CERTIFICATE-----\ngarbage\n") << QString();
}

void TestSignDialog::requiredCertificate()
{
    QFETCH(QString, required);
    QFETCH(QString, selected);
    CertificateEntry gone = alpha.entry(QStringLiteral("gone"));
    gone.cert_or_fingerprint = dir + QStringLiteral("/missing.crt");
    registerEntries({ gone, alpha.entry(), beta.entry() }, alpha.cert);

    SignDialog dialog(nullptr, true, required);
    auto *combo = child<QComboBox>(&dialog, "cbCerts");
    QVERIFY(!combo->isEnabled());
    QCOMPARE(combo->currentData().toString(), selected);
    QCOMPARE(dialog.selectedEntry().cert_or_fingerprint, selected);
    if (selected.isEmpty()) {
        QCOMPARE(combo->currentIndex(), -1);
        QCOMPARE(child<QLabel>(&dialog, "lCertInfo")->text(), QString());
    }
}

void TestSignDialog::countdownRejects()
{
    registerEntries({ alpha.entry() }, alpha.cert);
    SignDialog dialog(nullptr, true);
    QStringList shown;
    bool visibleBeforeLastTick = false;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *timer = child<QLabel>(w, "lTimer");
        shown << timer->text();
        for (int tick = 1; tick <= 107; ++tick) {
            QMetaObject::invokeMethod(w, "onSignTik");
            if (tick == 1 || tick == 107)
                shown << timer->text();
        }
        visibleBeforeLastTick = w->isVisible();
        QMetaObject::invokeMethod(w, "onSignTik");
        return true;
    });
    QCOMPARE(dialog.showSigning(), 0);
    QCOMPARE(shown, QStringList({ "108", "107", "1" }));
    QVERIFY(visibleBeforeLastTick);
    QCOMPARE(logger->count(QStringLiteral("Has been reached timeout for input password.")), 1);
    // The real one-second timer drives the same slot.
    const QList<QTimer *> timers = dialog.findChildren<QTimer *>();
    QVERIFY(std::any_of(timers.begin(), timers.end(), [](QTimer *t) { return t->interval() == 1000; }));
}

void TestSignDialog::signLogsRemainingSeconds()
{
    registerEntries({ alpha.entry() }, alpha.cert);
    SignDialog dialog(nullptr, true);
    QString shownSeconds;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        [&] {
            QCOMPARE(w->windowTitle(), QStringLiteral("Подписание сообщения"));
            QCOMPARE(ModalAnswerer::okButton(w)->text(), QStringLiteral("Подписать"));
            QCOMPARE(child<QLabel>(w, "label")->text(), QStringLiteral("Сертификат подписи"));
            QVERIFY(!child<QWidget>(w, "openPEMButton")->isVisible());
            QVERIFY(!child<QWidget>(w, "pbRemovePEM")->isVisible());
            QVERIFY(!child<QWidget>(w, "wPasswordSettings")->isVisible());
            QVERIFY(child<QWidget>(w, "lineEditPassword")->hasFocus());
            QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
            QVERIFY(!(w->windowFlags() & Qt::WindowContextHelpButtonHint));
        }();
        for (int i = 0; i < 3; ++i)
            QMetaObject::invokeMethod(w, "onSignTik");
        ModalAnswerer::typeInto(w, "lineEditPassword", QStringLiteral("pw"));
        // Return within the first second (a key press meant for the page) confirms nothing.
        [&] {
            QVERIFY(!ModalAnswerer::okButton(w)->isEnabled());
            QTest::keyClick(child<QLineEdit>(w, "lineEditPassword"), Qt::Key_Return);
            QVERIFY(w->isVisible());
            QElapsedTimer armed;
            armed.start();
            ModalAnswerer::waitForOk(w);
            QVERIFY(armed.elapsed() >= 700);
            QVERIFY(ModalAnswerer::okButton(w)->isEnabled());
        }();
        // The real countdown ticked while Sign was armed.
        shownSeconds = child<QLabel>(w, "lTimer")->text();
        QTest::keyClick(child<QLineEdit>(w, "lineEditPassword"), Qt::Key_Return);
        return true;
    });
    QCOMPARE(dialog.showSigning(), 1);
    QVERIFY(shownSeconds == "105" || shownSeconds == "104");
    QCOMPARE(
        logger->count(
            QStringLiteral("Signing has been confirmed, has yet %1 sec till timeout.").arg(shownSeconds)),
        1);
    QCOMPARE(dialog.password(), QStringLiteral("pw"));
    QCOMPARE(dialog.selectedEntry(), alpha.entry());
}

// The answer says whether to remember the password and for how long; the dialog itself keeps nothing.
void TestSignDialog::signingReportsRemembering_data()
{
    QTest::addColumn<bool>("remember");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("stored");
    QTest::newRow("remember on") << true << QStringLiteral("secret") << true;
    QTest::newRow("remember off") << false << QStringLiteral("secret") << false;
    QTest::newRow("empty password") << true << QString() << false;
}

void TestSignDialog::signingReportsRemembering()
{
    QFETCH(bool, remember);
    QFETCH(QString, typed);
    QFETCH(bool, stored);
    registerEntries({ alpha.entry(), beta.entry() }, beta.cert, remember, 10);
    ModalAnswerer answerer([&](QWidget *w) {
        if (!qobject_cast<SignDialog *>(w))
            return false;
        ModalAnswerer::typeInto(w, "lineEditPassword", typed);
        ModalAnswerer::confirm(w);
        return true;
    });
    Ternvik::SignPromptRequest request;
    request.site = Ternvik::RequestSite::local();
    const Ternvik::PasswordAnswer answer = SignPromptDialogs().askPassword(request);
    QVERIFY(answer.accepted);
    QCOMPARE(answer.entry, beta.entry());
    QCOMPARE(answer.password, typed);
    QCOMPARE(answer.remember, stored);
    if (stored)
        QCOMPARE(answer.rememberMinutes, 10);
    QVERIFY(!Ternvik::Signer::instance()->rememberedPasswords().contains(beta.cert));
    // Signing mode never writes the store.
    QCOMPARE(SignSettings::instance().reload().count(), 2);
}

// A remembered password fills the dialog only for the site it was confirmed for ("" is this
// computer).
void TestSignDialog::signingPrefillsRememberedPassword_data()
{
    QTest::addColumn<QString>("rememberedFor");
    QTest::addColumn<QByteArray>("asking"); // Origin header; "local" for this computer
    QTest::addColumn<bool>("filled");
    QTest::newRow("this computer") << "" << QByteArray("local") << true;
    QTest::newRow("its site") << "https://bank.example:443" << QByteArray("https://bank.example") << true;
    QTest::newRow("another site") << "https://bank.example:443" << QByteArray("https://evil.example")
                                  << false;
    QTest::newRow("another port") << "https://bank.example:443" << QByteArray("https://bank.example:8443")
                                  << false;
    QTest::newRow("a request without a site") << "https://bank.example:443" << QByteArray("null") << false;
    QTest::newRow("this computer's password, a site asks")
        << "" << QByteArray("https://bank.example") << false;
    QTest::newRow("a site's password, this computer asks")
        << "https://bank.example:443" << QByteArray("local") << false;
}

void TestSignDialog::signingPrefillsRememberedPassword()
{
    QFETCH(QString, rememberedFor);
    QFETCH(QByteArray, asking);
    QFETCH(bool, filled);
    registerEntries({ alpha.entry() }, alpha.cert, true, 10);
    Ternvik::RememberedPasswords remembered;
    remembered.remember(alpha.cert, siteOf(rememberedFor.toLatin1()), QStringLiteral("kept"), 1);
    SignDialog dialog(nullptr, true);
    Ternvik::SignPromptRequest request;
    request.site = siteOf(asking);
    request.remembered = &remembered;
    dialog.setRequest(request);
    QString prefilled;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        prefilled = child<QLineEdit>(w, "lineEditPassword")->text();
        QTest::keyClick(w, Qt::Key_Escape);
        return true;
    });
    QCOMPARE(dialog.showSigning(), 0);
    QCOMPARE(prefilled, filled ? QStringLiteral("kept") : QString());
}

// Confirming binds the password to the asking site only when it was typed in this dialog; a password
// that was filled in, or none at all, leaves the remembered one with its own site.
void TestSignDialog::rememberedPasswordRebinding_data()
{
    QTest::addColumn<QByteArray>("asking");
    QTest::addColumn<QString>("typed"); // empty: nothing typed
    QTest::addColumn<QString>("password"); // remembered afterwards
    QTest::addColumn<QString>("site"); // its site afterwards
    const QString bank = QStringLiteral("https://bank.example:443");
    QTest::newRow("its site, filled in") << QByteArray("https://bank.example") << ""
                                         << "kept" << bank;
    QTest::newRow("its site, typed again") << QByteArray("https://bank.example") << "new"
                                           << "new" << bank;
    QTest::newRow("another site, nothing typed") << QByteArray("https://evil.example") << ""
                                                 << "kept" << bank;
    QTest::newRow("another site, typed") << QByteArray("https://evil.example") << "typed"
                                         << "typed"
                                         << "https://evil.example:443";
}

void TestSignDialog::rememberedPasswordRebinding()
{
    QFETCH(QByteArray, asking);
    QFETCH(QString, typed);
    QFETCH(QString, password);
    QFETCH(QString, site);
    registerEntries({ alpha.entry() }, alpha.cert, true, 10);
    Ternvik::RememberedPasswords remembered;
    remembered.remember(alpha.cert, siteOf("https://bank.example"), QStringLiteral("kept"), 1);
    Ternvik::SignPromptRequest request;
    request.site = siteOf(asking);
    request.remembered = &remembered;
    ModalAnswerer answerer([&](QWidget *w) {
        if (!qobject_cast<SignDialog *>(w))
            return false;
        if (!typed.isEmpty()) {
            child<QLineEdit>(w, "lineEditPassword")->clear();
            ModalAnswerer::typeInto(w, "lineEditPassword", typed);
        }
        ModalAnswerer::confirm(w);
        return true;
    });
    const Ternvik::PasswordAnswer answer = SignPromptDialogs().askPassword(request);
    QVERIFY(answer.accepted);
    // What the signer does with the answer.
    if (answer.remember)
        remembered.remember(alpha.cert, request.site, answer.password, answer.rememberMinutes);
    QCOMPARE(remembered.peek(alpha.cert, siteOf(site.toLatin1())), password);
}

// Every message of the request in the list, as the catalog words it; the count above it.
void TestSignDialog::messagesListed()
{
    registerEntries({ alpha.entry() }, alpha.cert);
    const QByteArray binary = QByteArray(8 * 1024 * 1024, '\x01');
    Ternvik::SignPromptRequest request;
    request.site = Ternvik::RequestSite::fromHeaders("https://shop.example", QByteArray());
    request.messages = SignMessage::fromTexts({ 1, 1, 1, 1, 1 }, { 0, 1, 1, 1, 0 },
        { QStringLiteral("Платёж <b>1</b>\n"), QString::fromLatin1(QByteArray("Акт № 2").toBase64()),
            QString::fromLatin1(binary.toBase64()), QStringLiteral("%%%"), QStringLiteral("последнее") });
    SignDialog dialog(nullptr, true);
    dialog.setRequest(request);
    QStringList rows;
    QString header;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *list = child<QListView>(w, "lvMessages");
        [&] { QVERIFY(list->isVisible()); }();
        for (int row = 0; row < list->model()->rowCount(); ++row)
            rows << list->model()->index(row, 0).data().toString();
        header = child<QLabel>(w, "lRequest")->text();
        QTest::keyClick(w, Qt::Key_Escape);
        return true;
    });
    QCOMPARE(dialog.showSigning(), 0);
    QCOMPARE(header, QString::fromUtf8("Подпись запрашивает: https://shop.example\nСообщений к подписи: 5"));
    const QString digest
        = QString::fromLatin1(QCryptographicHash::hash(binary, QCryptographicHash::Sha256).toHex());
    QCOMPARE(rows,
        QStringList({ QString::fromUtf8("1. Текст: Платёж <b>1</b>\\n"),
            QString::fromUtf8("2. Текст (Base64): Акт № 2"),
            QString::fromUtf8("3. Данные: 8388608 байт, SHA-256 ") + digest,
            QString::fromUtf8("4. Не в кодировке Base64, не будет подписано"),
            QString::fromUtf8("5. Текст: последнее") }));
}

void TestSignDialog::addKeyFileThroughChoosers()
{
    registerEntries({ beta.entry() }, beta.cert);
    SignDialog dialog(nullptr, false);
    ModalAnswerer answerer([&](QWidget *w) {
        if (w == &dialog) {
            QTest::mouseClick(child<QPushButton>(w, "openPEMButton"), Qt::LeftButton);
            // Back from the key-file dialog: the new entry is selected.
            [&] { QCOMPARE(child<QComboBox>(w, "cbCerts")->currentData().toString(), alpha.cert); }();
            ModalAnswerer::confirm(w);
            return true;
        }
        if (auto *keyDialog = qobject_cast<AddOpenSSLKeyDialog *>(w)) {
            QTest::mouseClick(keyDialog->ui.openCertButton, Qt::LeftButton);
            QTest::mouseClick(keyDialog->ui.openKeyButton, Qt::LeftButton);
            ModalAnswerer::confirm(w);
            return true;
        }
        if (auto *chooser = qobject_cast<QFileDialog *>(w)) {
            chooseFile(chooser,
                chooser->windowTitle().contains(QStringLiteral("сертификат")) ? alpha.cert : alpha.key);
            return true;
        }
        return false;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QVERIFY(answerer.boxes.isEmpty());
    SignSettings &settings = SignSettings::instance().reload();
    QCOMPARE(settings.count(), 2);
    QCOMPARE(settings.current, alpha.cert);
    QCOMPARE(settings.entryByCert(alpha.cert), alpha.entry(QStringLiteral("Alpha Signer")));
}

void TestSignDialog::addKeyFileWithMissingFile()
{
    registerEntries({ beta.entry() }, beta.cert);
    const KeyPair doomed = makePair(QStringLiteral("doomed"), QStringLiteral("Doomed"));
    SignDialog dialog(nullptr, false);
    QStringList shown;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w == &dialog) {
            QTest::mouseClick(child<QPushButton>(w, "openPEMButton"), Qt::LeftButton);
            shown = comboTexts(child<QComboBox>(w, "cbCerts"));
            ModalAnswerer::confirm(w);
            return true;
        }
        if (auto *keyDialog = qobject_cast<AddOpenSSLKeyDialog *>(w)) {
            QTest::mouseClick(keyDialog->ui.openCertButton, Qt::LeftButton);
            QTest::mouseClick(keyDialog->ui.openKeyButton, Qt::LeftButton);
            // The key file disappears before the pair is added.
            QFile::remove(doomed.key);
            ModalAnswerer::confirm(w);
            return true;
        }
        if (auto *chooser = qobject_cast<QFileDialog *>(w)) {
            chooseFile(chooser,
                chooser->windowTitle().contains(QStringLiteral("сертификат")) ? doomed.cert : doomed.key);
            return true;
        }
        return false;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Ошибка выбора сертификата"));
    QVERIFY2(answerer.boxes.first().text.contains(doomed.key), qPrintable(answerer.boxes.first().text));
    QCOMPARE(shown, QStringList({ "Beta Signer" }));
    QCOMPARE(SignSettings::instance().reload().count(), 1);
}

void TestSignDialog::keyDialogOkRule()
{
    AddOpenSSLKeyDialog dialog;
    QPushButton *ok = ModalAnswerer::okButton(&dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Добавить ключ и сертификат OpenSSL"));
    QVERIFY(dialog.isModal());
    QVERIFY(!ok->isEnabled());
    QTest::keyClicks(dialog.ui.leName, QStringLiteral("typed name"));
    QVERIFY(!ok->isEnabled());
    ModalAnswerer answerer([&](QWidget *w) {
        if (auto *chooser = qobject_cast<QFileDialog *>(w)) {
            chooseFile(chooser,
                chooser->windowTitle().contains(QStringLiteral("сертификат")) ? alpha.cert : alpha.key);
            return true;
        }
        return false;
    });
    QTest::mouseClick(dialog.ui.openKeyButton, Qt::LeftButton);
    QCOMPARE(dialog.ui.lineEditKey->text(), alpha.key);
    QVERIFY(!ok->isEnabled());
    QTest::mouseClick(dialog.ui.openCertButton, Qt::LeftButton);
    QCOMPARE(dialog.ui.lineEditCert->text(), alpha.cert);
    QVERIFY(ok->isEnabled());
    // Choosing the certificate replaced the typed name with its common name.
    QCOMPARE(dialog.ui.leName->text(), QStringLiteral("Alpha Signer"));
}

void TestSignDialog::keyDialogCancelledChooser()
{
    AddOpenSSLKeyDialog dialog;
    QTest::keyClicks(dialog.ui.leName, QStringLiteral("typed name"));
    ModalAnswerer answerer([&](QWidget *w) {
        if (qobject_cast<QFileDialog *>(w)) {
            QTest::keyClick(w, Qt::Key_Escape);
            return true;
        }
        return false;
    });
    QTest::mouseClick(dialog.ui.openCertButton, Qt::LeftButton);
    QCOMPARE(dialog.ui.lineEditCert->text(), QString());
    QCOMPARE(dialog.ui.leName->text(), QStringLiteral("Ошибка чтения файла ''"));
    QVERIFY(!ModalAnswerer::okButton(&dialog)->isEnabled());
}

void TestSignDialog::keyDialogNameAndLastPath()
{
    const QString other = testRoot() + QStringLiteral("/other");
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QFile::copy(gamma.key, other + QStringLiteral("/g.key")));
    const QString noName = other + QStringLiteral("/noname");
    QVERIFY(makeSelfSigned(other, QStringLiteral("noname"), QStringLiteral("/O=No Common Name")));

    AddOpenSSLKeyDialog dialog;
    QStringList openedIn;
    ModalAnswerer answerer([&](QWidget *w) {
        if (auto *chooser = qobject_cast<QFileDialog *>(w)) {
            openedIn << chooser->directory().absolutePath();
            const bool cert = chooser->windowTitle().contains(QStringLiteral("сертификат"));
            chooseFile(chooser, cert ? noName + QStringLiteral(".crt") : other + QStringLiteral("/g.key"));
            return true;
        }
        return false;
    });
    QTest::keyClicks(dialog.ui.leName, QStringLiteral("typed"));
    QTest::mouseClick(dialog.ui.openCertButton, Qt::LeftButton);
    // A certificate without a common name leaves the name empty.
    QCOMPARE(dialog.ui.leName->text(), QString());
    QTest::mouseClick(dialog.ui.openKeyButton, Qt::LeftButton);
    QCOMPARE(openedIn, QStringList({ QDir::homePath(), other }));
    QCOMPARE(QSettings().value(QStringLiteral("last_path")).toString(), other);
}

void TestSignDialog::onlyFolderLinksAreOpened()
{
    registerEntries({ alpha.entry() }, alpha.cert);
    SignDialog dialog(nullptr, false);
    auto *info = child<QLabel>(&dialog, "lCertInfo");
    QVERIFY(!info->openExternalLinks());
    const QUrl folder = QUrl::fromLocalFile(dir);
    const QUrl program = QUrl::fromLocalFile(QStringLiteral("/bin/sh"));
    emit info->linkActivated(folder.toString());
    emit info->linkActivated(program.toString());
    QCOMPARE(openedUrls, QList<QUrl>({ folder }));
}

// Quotes and ampersands of a path must neither end the panel's links early nor change them: the links a
// pointer finds on the panel are exactly the folder and the file.
void TestSignDialog::apostropheInPathStaysInTheLinks()
{
    const QString folder = dir + QStringLiteral("/it's' title='injected & \"more\"");
    QVERIFY(QDir().mkpath(folder));
    const QString cert = folder + QStringLiteral("/o'brien.crt");
    QFile::remove(cert);
    QVERIFY(QFile::copy(alpha.cert, cert));
    CertificateEntry entry = alpha.entry();
    entry.cert_or_fingerprint = cert;
    registerEntries({ entry }, cert);
    SignDialog dialog(nullptr, false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *info = child<QLabel>(&dialog, "lCertInfo");

    QSignalSpy hovered(info, &QLabel::linkHovered);
    QMap<QString, QPoint> links;
    for (int y = 0; y < info->height(); y += 3) {
        for (int x = 0; x < info->width(); x += 6) {
            QMouseEvent move(QEvent::MouseMove, QPointF(x, y), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(info, &move);
            while (!hovered.isEmpty()) {
                const QString link = hovered.takeFirst().at(0).toString();
                if (!link.isEmpty() && !links.contains(link))
                    links.insert(link, QPoint(x, y));
            }
        }
    }
    const QString folderLink = QUrl::fromLocalFile(folder).toString();
    QVERIFY2(
        links.keys() == QStringList({ cert, folderLink }), qPrintable(links.keys().join(QLatin1Char('|'))));

    QTest::mouseClick(info, Qt::LeftButton, Qt::NoModifier, links.value(folderLink));
    QCOMPARE(openedUrls, QList<QUrl>({ QUrl::fromLocalFile(folder) }));
}

void TestSignDialog::showCertificateLink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("viewer");
    QTest::addColumn<bool>("warning");
    QTest::newRow("certificate file") << alpha.cert << true << false;
    QTest::newRow("unknown fingerprint")
        << QStringLiteral("00112233445566778899aabbccddeeff00112233") << false << true;
}

void TestSignDialog::showCertificateLink()
{
    QFETCH(QString, link);
    QFETCH(bool, viewer);
    QFETCH(bool, warning);
    registerEntries({ alpha.entry() }, alpha.cert);
    SignDialog dialog(nullptr, false);
    bool viewerShown = false;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w == &dialog) {
            emit child<QLabel>(w, "lCertInfo")->linkActivated(link);
            ModalAnswerer::confirm(w);
            return true;
        }
        if (!qobject_cast<QMessageBox *>(w)) {
            viewerShown = true;
            QTest::keyClick(w, Qt::Key_Escape);
            return true;
        }
        return false;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QCOMPARE(viewerShown, viewer);
    QCOMPARE(answerer.boxes.size(), warning ? 1 : 0);
    if (warning) {
        QCOMPARE(answerer.boxes.first().title, QStringLiteral("Показать сертификат"));
        QVERIFY2(answerer.boxes.first().text.contains(link), qPrintable(answerer.boxes.first().text));
    }
    QVERIFY(openedUrls.isEmpty());
}

void TestSignDialog::addFromStore_data()
{
    QTest::addColumn<QString>("onlyToken"); // content of sign_dialog/only_token, empty for no file
    QTest::addColumn<int>("offered");
    QTest::newRow("no ternvik.ini") << QString() << 1;
    QTest::newRow("only_token=0") << QStringLiteral("0") << 1;
    // Software keys are not on a token.
    QTest::newRow("only_token=1") << QStringLiteral("1") << 0;
}

void TestSignDialog::addFromStore()
{
    QFETCH(QString, onlyToken);
    QFETCH(int, offered);
    static QString fingerprint;
    if (fingerprint.isEmpty()) {
        const KeyPair stored = makePair(QStringLiteral("stored"), QStringLiteral("Stored Signer"));
        const QString p12 = dir + QStringLiteral("/stored.p12");
        QVERIFY(openssl({ "pkcs12", "-export", "-in", stored.cert, "-inkey", stored.key, "-out", p12,
                            "-passout", "pass:p12" })
                    .ok());
        const ProcessResult imported = runProcess(
            binaryPath(QStringLiteral("src/platform/ternvik-store")), { "import", p12 }, "p12\n");
        QVERIFY2(imported.ok(), imported.err.constData());
        fingerprint = QString::fromLatin1(
            QSslCertificate(readFile(stored.cert)).digest(QCryptographicHash::Sha1).toHex());
    }
    // The switch file sits next to the executable; it is removed again whatever happens.
    const QString ini = SignSettings::iniFilePath();
    QFile::remove(ini);
    struct RemoveIni
    {
        QString path;
        ~RemoveIni() { QFile::remove(path); }
    } removeIni { ini };
    if (!onlyToken.isEmpty())
        QVERIFY(writeFile(ini, "[sign_dialog]\nonly_token=" + onlyToken.toLatin1() + "\n"));

    registerEntries({ alpha.entry() }, alpha.cert);
    SignDialog dialog(nullptr, false);
    int listed = -1;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w == &dialog) {
            QTest::mouseClick(child<QPushButton>(w, "pushSelectWindowsCert"), Qt::LeftButton);
            ModalAnswerer::confirm(w);
            return true;
        }
        if (auto *tree = w->findChild<QTreeWidget *>(QStringLiteral("twCertificates"))) {
            listed = tree->topLevelItemCount();
            if (listed > 0) {
                tree->setCurrentItem(tree->topLevelItem(0));
                ModalAnswerer::confirm(w);
            } else {
                QTest::keyClick(w, Qt::Key_Escape);
            }
            return true;
        }
        return false;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QCOMPARE(listed, offered);
    // A cancelled choice is no error.
    QVERIFY(answerer.boxes.isEmpty());
    SignSettings &settings = SignSettings::instance().reload();
    if (offered == 0) {
        QCOMPARE(settings.count(), 1);
        return;
    }
    QCOMPARE(settings.count(), 2);
    const CertificateEntry added = settings.entryByCert(fingerprint);
    QCOMPARE(added.key_or_name, QStringLiteral("Stored Signer"));
    QCOMPARE(added.display_name, QStringLiteral("Stored Signer"));
    QCOMPARE(added.type, CertificateType::WindowsCert);
    QCOMPARE(settings.current, fingerprint);
    QVERIFY(child<QLabel>(&dialog, "lCertInfo")->text().contains(fingerprint));
}

void TestSignDialog::notOfferedReason_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QStringList>("fileHolds"); // of the chain: "user", "int", "root"
    QTest::addColumn<QString>("trustedRoot"); // the chain whose root is added to "ROOT", or empty
    QTest::addColumn<QStringList>("reasonHolds"); // empty: offered, no reason shown
    QTest::newRow("issuing authority not trusted")
        << "untrusted" << QStringList { "user", "int" } << QString()
        << QStringList { "Сайты не видят этот сертификат", "«Holdings Root untrusted»",
               "«Issuing CA untrusted»", "ternvik-store add-root ФАЙЛ" };
    QTest::newRow("intermediate missing") << "nointermediate" << QStringList { "user" } << "nointermediate"
                                          << QStringList { "«Issuing CA nointermediate»",
                                                 "«User nointermediate»", "ternvik-store add-ca ФАЙЛ" };
    QTest::newRow("root in the file but not trusted")
        << "rootinfile" << QStringList { "user", "int", "root" } << QString()
        << QStringList { "корневой центр сертификации «Holdings Root rootinfile» не входит в доверенные",
               "ternvik-store add-root ФАЙЛ" };
    QTest::newRow("root trusted, intermediate in the file")
        << "trusted" << QStringList { "user", "int" } << "trusted" << QStringList();
    QTest::newRow("another chain's root trusted")
        << "other" << QStringList { "user", "int" } << "trusted" << QStringList { "«Holdings Root other»" };
}

// The configuration dialog says why a registered certificate is not offered to pages and how to fix
// it; an offered one gets no such text, and the signing dialog never shows it.
void TestSignDialog::notOfferedReason()
{
    QFETCH(QString, chain);
    QFETCH(QStringList, fileHolds);
    QFETCH(QString, trustedRoot);
    QFETCH(QStringList, reasonHolds);
    const auto file = [&](const QString &which, const QString &name) {
        return dir + QLatin1Char('/') + which + QLatin1Char('-') + name;
    };
    for (const QString &made : { chain, trustedRoot }) {
        if (!made.isEmpty() && !QFile::exists(file(made, QStringLiteral("user.crt"))))
            QVERIFY(makeAuthorityChain(dir, made));
    }
    if (!trustedRoot.isEmpty()) {
        const ProcessResult added = runProcess(binaryPath(QStringLiteral("src/platform/ternvik-store")),
            { QStringLiteral("add-root"), file(trustedRoot, QStringLiteral("root.crt")) });
        QVERIFY2(added.ok(), added.err.constData());
    }
    QByteArray pem;
    for (const QString &which : fileHolds)
        pem += readFile(file(chain, which + QStringLiteral(".crt")));
    const QString certPath = file(chain, QStringLiteral("registered.pem"));
    QVERIFY(writeFile(certPath, pem));
    CertificateEntry entry;
    entry.key_or_name = file(chain, QStringLiteral("user.key"));
    entry.cert_or_fingerprint = certPath;
    entry.display_name = QStringLiteral("User ") + chain;
    entry.type = CertificateType::OpenSSL;
    registerEntries({ entry }, certPath);

    // Shown as the tray shows it; the whole reason must fit in the panel, not be cut off.
    SignDialog configuration(nullptr, false);
    QString text;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &configuration)
            return false;
        auto *info = child<QLabel>(w, "lCertInfo");
        text = info->text();
        [&] { QVERIFY2(info->height() >= info->heightForWidth(info->width()), qPrintable(text)); }();
        static_cast<QDialog *>(w)->reject();
        return true;
    });
    QCOMPARE(configuration.showConfiguration(), 0);
    QVERIFY2(text.contains(QStringLiteral("User ") + chain), qPrintable(text));
    if (reasonHolds.isEmpty())
        QVERIFY2(!text.contains(QStringLiteral("Сайты не видят")), qPrintable(text));
    // The reason replaces OpenSSL's view of the certificate alone ("unable to get local issuer").
    QVERIFY2(!text.contains(QStringLiteral("недействителен")), qPrintable(text));
    for (const QString &part : reasonHolds)
        QVERIFY2(text.contains(part.toHtmlEscaped()), qPrintable(part + QStringLiteral(" in ") + text));

    SignDialog signing(nullptr, true);
    QVERIFY(!child<QLabel>(&signing, "lCertInfo")->text().contains(QStringLiteral("Сайты не видят")));

    if (!trustedRoot.isEmpty()) {
        const QString fingerprint = QString::fromLatin1(
            QSslCertificate(readFile(file(trustedRoot, QStringLiteral("root.crt"))), QSsl::Pem)
                .digest(QCryptographicHash::Sha1)
                .toHex());
        QVERIFY(runProcess(binaryPath(QStringLiteral("src/platform/ternvik-store")),
            { QStringLiteral("remove-root"), fingerprint })
                    .ok());
    }
}

QTEST_MAIN(TestSignDialog)
#include "tst_signdialog.moc"
