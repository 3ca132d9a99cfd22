// The sign dialog and the key-file dialog, driven through their widgets as a person does.
#include "SignDialogTest.h"

using namespace signdialogtest;

class TestSignDialog : public SignDialogTest
{
    Q_OBJECT

private slots:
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
};

// Configuration mode with an empty registry. The answerer's callback gets each modal widget and
// returns true only for one it handled. Here it checks the empty state, clicks the disabled remove
// button, which does nothing, and confirms. Confirming still writes the certificate array, so its
// size reads 0 rather than the -1 default.
void TestSignDialog::emptyRegistryConfiguration()
{
    SignDialog dialog(nullptr, false);
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *combo = child<QComboBox>(w, "cbCerts");
        auto *remove = child<QPushButton>(w, "pbRemovePEM");
        // QCOMPARE and QVERIFY end in a bare return on failure, which cannot compile inside the
        // bool callback. This void lambda holds them, and after a failed check the callback still
        // goes on to click and confirm.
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
    // Confirming gives 1, while Cancel or reject gives 0 in the other cases. The configuration log
    // line appears once per show.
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
    // Sorting uses key_or_name: "B.key" (0x42) < "a.key" (0x61) < "b.key" (0x62). The display
    // names therefore come out capital B, first a, small b, and the current entry, small, sits at
    // index 2.
    QCOMPARE(comboTexts(combo), QStringList({ "capital B", "first a", "small b" }));
    QCOMPARE(combo->currentIndex(), 2);
    QCOMPARE(combo->currentData().toString(), small.cert_or_fingerprint);
    QVERIFY(combo->isEnabled());
    QCOMPARE(dialog.selectedEntry(), small);
    // The information panel describes the selected certificate file (with its link to show it).
    QVERIFY(child<QLabel>(&dialog, "lCertInfo")->text() != QStringLiteral("не выбран"));
}

// Removing an entry only changes the dialog. The combo drops to one item, yet Cancel returns 0 and
// the reloaded settings still hold both entries with beta current.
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
    // The removal log line is pinned verbatim, so any change to its wording or numbers fails this
    // test.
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
    // Certificate rows register the first `entries` of alpha and beta; site rows register none.
    // `selected` makes that certificate current by its path, while -1, or no entries, leaves the
    // current empty.
    const QList<CertificateEntry> registered = QList<CertificateEntry> { alpha.entry(), beta.entry() }.mid(
        0, list == "certificates" ? entries : 0);
    registerEntries(registered,
        selected >= 0 && !registered.isEmpty() ? registered.at(selected).cert_or_fingerprint : QString());
    SignDialog dialog(nullptr, false);
    // Sites are cut the same way, so certificate rows get an empty site list and site rows an
    // empty combo.
    const QStringList sites
        = QStringList { "https://a.example", "https://b.example" }.mid(0, list == "sites" ? entries : 0);
    dialog.setApprovedSites(sites);
    // Only the site list needs its row set by hand; the combo's selection comes from the
    // registered current.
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

    // Each row gives the stored flag and minutes, the value shown, the Up presses, whether the box
    // is clicked, then the flag and minutes saved. With nothing stored (false, 0) the spin box
    // shows 1 and 1 is saved.
    QTest::newRow("nothing stored reads as 1") << false << 0 << 1 << 0 << false << false << 1;
    // Steps of five: three presses go 1 → 6 → 11 → 16.
    QTest::newRow("steps of five") << true << 1 << 1 << 3 << false << true << 16;
    // Nine presses would reach 1 + 45 = 46, but the value stops at its maximum of 30.
    QTest::newRow("stops at 30") << true << 1 << 1 << 9 << false << true << 30;
    // Clicking the box enables the spin box, so the one press moves 11 to 16 and the flag is saved
    // on.
    QTest::newRow("checked by the user") << false << 11 << 11 << 1 << true << true << 16;
    // Unchecking saves the flag off but keeps the minutes at 30.
    QTest::newRow("unchecked by the user") << true << 30 << 30 << 0 << true << false << 30;
    // A stored 99 is shown as 30 and saved back as 30.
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

    // The last two arguments seed the stored remember flag and minutes that the dialog shows on
    // opening.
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
        // The checkbox enables and disables the spin box and its minutes label together, in both
        // directions.
        if (toggle) {
            QTest::mouseClick(check, Qt::LeftButton);
            [&] {
                QCOMPARE(spin->isEnabled(), !storedFlag);
                QCOMPARE(minutes->isEnabled(), !storedFlag);
            }();
        }
        // Up keys go to the focused widget, so the spin box takes focus before the presses.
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

// Three passwords are remembered for the local site, but only alpha and beta are registered, and
// beta is then removed in the dialog. Confirming with the box checked drops passwords of entries
// no longer registered, leaving alpha. Unchecking the box forgets all three.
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
        // Beta is selected by its certificate path so that the remove button deletes beta rather
        // than the current alpha.
        combo->setCurrentIndex(combo->findData(beta.cert));
        QTest::mouseClick(child<QPushButton>(w, "pbRemovePEM"), Qt::LeftButton);
        if (uncheck)
            QTest::mouseClick(child<QCheckBox>(w, "cbRememberPassword"), Qt::LeftButton);
        ModalAnswerer::confirm(w);
        return true;
    });
    QCOMPARE(dialog.showConfiguration(), 1);
    QStringList keys;
    // Collected in alpha, beta, gamma order by file base name, so the list compares directly with
    // the kept column.
    for (const KeyPair *pair : { &alpha, &beta, &gamma }) {
        if (remembered.contains(pair->cert))
            keys << QFileInfo(pair->cert).baseName();
    }
    QCOMPARE(keys, kept);
    // peek also proves that alpha's password text survived, not just an entry for it.
    if (!kept.isEmpty())
        QCOMPARE(remembered.peek(alpha.cert, local), QStringLiteral("a-secret"));
}

void TestSignDialog::requiredCertificate_data()
{
    QTest::addColumn<QString>("required");
    QTest::addColumn<QString>("selected"); // cert_or_fingerprint, empty for none

    // The required text is the certificate file's PEM content. Beta's matches a registered entry;
    // gamma's matches none and selects nothing.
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
    // An entry whose certificate file does not exist is registered first, so matching must get
    // past it before reaching alpha and beta.
    CertificateEntry gone = alpha.entry(QStringLiteral("gone"));
    gone.cert_or_fingerprint = dir + QStringLiteral("/missing.crt");
    registerEntries({ gone, alpha.entry(), beta.entry() }, alpha.cert);

    // Signing mode with a required certificate: the combo is locked, and the selection comes from
    // matching the text, not from the registered current alpha. Without a match the index is -1
    // and the info panel is empty.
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

// The countdown starts at 108 and each call of the slot takes one off. One tick shows 107, 107
// ticks show 1 with the dialog still visible, and the 108th rejects it. showSigning then returns 0
// and the timeout line is logged once.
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
            // Invoking the slot by name runs the ticks at once instead of waiting 108 real
            // seconds.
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
    // A 1000 ms QTimer among the dialog's children ties the slot to real seconds.
    QVERIFY(std::any_of(timers.begin(), timers.end(), [](QTimer *t) { return t->interval() == 1000; }));
}

// Signing mode: besides the window checks, Return is ignored while Sign is disabled. The log line
// quotes the seconds left when Return finally confirms.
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
            // Signing mode keeps the window on top and drops the context help button.
            QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
            QVERIFY(!(w->windowFlags() & Qt::WindowContextHelpButtonHint));
        }();
        // Three manual ticks bring the counter from 108 to 105 before the password is typed.
        for (int i = 0; i < 3; ++i)
            QMetaObject::invokeMethod(w, "onSignTik");
        ModalAnswerer::typeInto(w, "lineEditPassword", QStringLiteral("pw"));
        // Return within the first second (a key press meant for the page) confirms nothing.
        [&] {
            // Sign starts disabled, so this Return must leave the dialog open. waitForOk then
            // blocks until the button enables, at least 700 ms after this point.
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
    // 105 is 108 minus the three manual ticks; the real timer may have ticked once while Sign was
    // armed, giving 104.
    QVERIFY(shownSeconds == "105" || shownSeconds == "104");
    // The confirmation line carries the seconds shown at that moment.
    QCOMPARE(
        logger->count(
            QStringLiteral("Signing has been confirmed, has yet %1 sec till timeout.").arg(shownSeconds)),
        1);
    // password() and selectedEntry() stay readable after the dialog has closed.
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
    // An empty password is never marked for remembering, even with the flag on.
    QTest::newRow("empty password") << true << QString() << false;
}

void TestSignDialog::signingReportsRemembering()
{
    QFETCH(bool, remember);
    QFETCH(QString, typed);
    QFETCH(bool, stored);
    // Beta is current, and remembering is on or off per row, always with 10 minutes.
    registerEntries({ alpha.entry(), beta.entry() }, beta.cert, remember, 10);
    ModalAnswerer answerer([&](QWidget *w) {
        // askPassword makes its own dialog, so the answerer recognizes it by type rather than by
        // address.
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
    // rememberMinutes is checked only when remembering is on; with it off, its value is not
    // pinned.
    QCOMPARE(answer.remember, stored);
    if (stored)
        QCOMPARE(answer.rememberMinutes, 10);
    // Nothing lands in the signer's own store; acting on answer.remember is left to the caller.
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
    // Local and site passwords never cross, in either direction.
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
    // A separate store, handed to the dialog through the request, so the prefill reads only what
    // this test put there. The remembered site goes through the same siteOf parsing as the asking
    // one.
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
        // Escape rejects, so showSigning returns 0 whatever the field held; only the captured text
        // matters.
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
    // The remembered password "kept" is bound to bank.example, with port 443 implied for https.
    remembered.remember(alpha.cert, siteOf("https://bank.example"), QStringLiteral("kept"), 1);
    Ternvik::SignPromptRequest request;
    request.site = siteOf(asking);
    request.remembered = &remembered;
    ModalAnswerer answerer([&](QWidget *w) {
        if (!qobject_cast<SignDialog *>(w))
            return false;
        // The field is cleared first, so typing replaces any prefilled text; an empty row leaves
        // whatever was filled in.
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
    // Looks up the expected site only. In the last row "typed" is now found under
    // evil.example:443, while the first row still finds "kept" under the bank's site.
    QCOMPARE(remembered.peek(alpha.cert, siteOf(site.toLatin1())), password);
}

QTEST_MAIN(TestSignDialog)
#include "tst_signdialog.moc"
