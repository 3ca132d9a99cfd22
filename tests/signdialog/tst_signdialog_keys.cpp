// The sign dialog's message list and the key-file dialog, driven through their widgets as a person does.
#include "SignDialogTest.h"

using namespace signdialogtest;

class TestSignDialogKeys : public SignDialogTest
{
    Q_OBJECT

private slots:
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
};

// Every message of the request in the list, as the catalog words it; the count above it.
void TestSignDialogKeys::messagesListed()
{
    registerEntries({ alpha.entry() }, alpha.cert);
    // 8 × 1024 × 1024 = 8388608 bytes of 0x01, the size the third message reports along with its
    // SHA-256.
    const QByteArray binary = QByteArray(8 * 1024 * 1024, '\x01');
    Ternvik::SignPromptRequest request;
    request.site = Ternvik::RequestSite::fromHeaders("https://shop.example", QByteArray());
    // Five messages: plain text with HTML and a newline, Base64 of text, Base64 of binary data,
    // "%%%" which is no Base64, and plain text again.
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
    // The header names the site from the Origin header and counts all five messages.
    QCOMPARE(header, QString::fromUtf8("Подпись запрашивает: https://shop.example\nСообщений к подписи: 5"));
    const QString digest
        = QString::fromLatin1(QCryptographicHash::hash(binary, QCryptographicHash::Sha256).toHex());
    // Expected rendering: the newline shows as the two characters \n and the tags stay in the
    // text. Decoded Base64 text is shown as it is. Binary data is shown only by its size and the
    // hex SHA-256 computed above. The invalid Base64 is marked as not to be signed.
    QCOMPARE(rows,
        QStringList({ QString::fromUtf8("1. Текст: Платёж <b>1</b>\\n"),
            QString::fromUtf8("2. Текст (Base64): Акт № 2"),
            QString::fromUtf8("3. Данные: 8388608 байт, SHA-256 ") + digest,
            QString::fromUtf8("4. Не в кодировке Base64, не будет подписано"),
            QString::fromUtf8("5. Текст: последнее") }));
}

// One answerer handles the whole chain of modals. The configuration dialog opens the key-file
// dialog, which opens two file choosers told apart by the certificate word in their titles. Each
// branch returns true once it has handled its widget.
void TestSignDialogKeys::addKeyFileThroughChoosers()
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
    // No message box appeared anywhere in the chain.
    QVERIFY(answerer.boxes.isEmpty());
    SignSettings &settings = SignSettings::instance().reload();
    QCOMPARE(settings.count(), 2);
    QCOMPARE(settings.current, alpha.cert);
    // The saved name is the certificate's common name, filled in by the key-file dialog.
    QCOMPARE(settings.entryByCert(alpha.cert), alpha.entry(QStringLiteral("Alpha Signer")));
}

void TestSignDialogKeys::addKeyFileWithMissingFile()
{
    registerEntries({ beta.entry() }, beta.cert);
    // A pair made just for this case, since its key file gets deleted.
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
    // Adding fails with exactly one error box whose text names the missing key path. The combo
    // captured after the key dialog still lists only beta, and confirming saves one entry.
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Ошибка выбора сертификата"));
    QVERIFY2(answerer.boxes.first().text.contains(doomed.key), qPrintable(answerer.boxes.first().text));
    QCOMPARE(shown, QStringList({ "Beta Signer" }));
    QCOMPARE(SignSettings::instance().reload().count(), 1);
}

// OK needs both paths. A typed name, and then a key path alone, leave it disabled; it enables only
// once the certificate path is also set.
void TestSignDialogKeys::keyDialogOkRule()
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
    // The key chooser is opened first here, while the chain test above opens the certificate
    // first.
    QTest::mouseClick(dialog.ui.openKeyButton, Qt::LeftButton);
    QCOMPARE(dialog.ui.lineEditKey->text(), alpha.key);
    QVERIFY(!ok->isEnabled());
    QTest::mouseClick(dialog.ui.openCertButton, Qt::LeftButton);
    QCOMPARE(dialog.ui.lineEditCert->text(), alpha.cert);
    QVERIFY(ok->isEnabled());
    // Choosing the certificate replaced the typed name with its common name.
    QCOMPARE(dialog.ui.leName->text(), QStringLiteral("Alpha Signer"));
}

// Cancelling the certificate chooser leaves the path empty and writes the read-error text, with an
// empty file name, into the name field. OK stays disabled.
void TestSignDialogKeys::keyDialogCancelledChooser()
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

// The key is copied, and a certificate without a common name is made in another folder. The first
// chooser opens in the home folder because init cleared last_path. The second opens in the folder
// of the file just chosen, which is also saved as last_path.
void TestSignDialogKeys::keyDialogNameAndLastPath()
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

// The label does not open links itself. The folder link reaches QDesktopServices and is recorded
// by the fixture's handler, while the link to a program file is not opened.
void TestSignDialogKeys::onlyFolderLinksAreOpened()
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
void TestSignDialogKeys::apostropheInPathStaysInTheLinks()
{
    // The folder name holds apostrophes, an attribute-like fragment, an ampersand and double
    // quotes; the file name holds an apostrophe.
    const QString folder = dir + QStringLiteral("/it's' title='injected & \"more\"");
    QVERIFY(QDir().mkpath(folder));
    const QString cert = folder + QStringLiteral("/o'brien.crt");
    // QFile::copy does not overwrite an existing file, so a copy left by an earlier run is removed
    // first.
    QFile::remove(cert);
    QVERIFY(QFile::copy(alpha.cert, cert));
    CertificateEntry entry = alpha.entry();
    entry.cert_or_fingerprint = cert;
    registerEntries({ entry }, cert);
    SignDialog dialog(nullptr, false);
    dialog.show();
    // The label must be laid out on screen for hover positions to map to links.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *info = child<QLabel>(&dialog, "lCertInfo");

    QSignalSpy hovered(info, &QLabel::linkHovered);
    QMap<QString, QPoint> links;
    // Mouse moves every 6 px across and every 3 px down. Each new link reported by linkHovered is
    // kept with the first point that found it, so the folder link can be clicked there later.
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
    // QMap keys are sorted: the certificate path begins with '/' (0x2F), which comes before the
    // file URL's 'f' (0x66). The expected order is therefore the file, then the folder, and any
    // extra or broken link changes the list.
    QVERIFY2(
        links.keys() == QStringList({ cert, folderLink }), qPrintable(links.keys().join(QLatin1Char('|'))));

    // Clicking at that point must open the folder, whose URL comes through the odd characters
    // unchanged.
    QTest::mouseClick(info, Qt::LeftButton, Qt::NoModifier, links.value(folderLink));
    QCOMPARE(openedUrls, QList<QUrl>({ QUrl::fromLocalFile(folder) }));
}

void TestSignDialogKeys::showCertificateLink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("viewer");
    QTest::addColumn<bool>("warning");
    // A path link opens a viewer; a fingerprint no entry has gives one warning box instead.
    QTest::newRow("certificate file") << alpha.cert << true << false;
    QTest::newRow("unknown fingerprint")
        << QStringLiteral("00112233445566778899aabbccddeeff00112233") << false << true;
}

void TestSignDialogKeys::showCertificateLink()
{
    QFETCH(QString, link);
    QFETCH(bool, viewer);
    QFETCH(bool, warning);
    registerEntries({ alpha.entry() }, alpha.cert);
    SignDialog dialog(nullptr, false);
    bool viewerShown = false;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w == &dialog) {
            // The link is emitted directly, as a click on the panel would do.
            emit child<QLabel>(w, "lCertInfo")->linkActivated(link);
            ModalAnswerer::confirm(w);
            return true;
        }
        // Any modal other than a message box is taken as the viewer and closed with Escape.
        // Message boxes are left to the answerer and seen afterwards in answerer.boxes.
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
    // Neither link reaches the file URL handler.
    QVERIFY(openedUrls.isEmpty());
}

void TestSignDialogKeys::addFromStore_data()
{
    QTest::addColumn<QString>("onlyToken"); // content of sign_dialog/only_token, empty for no file
    QTest::addColumn<int>("offered");
    // Rows set sign_dialog/only_token in the ini file: no file, or 0, offers the one imported
    // certificate, and 1 offers none.
    QTest::newRow("no ternvik.ini") << QString() << 1;
    QTest::newRow("only_token=0") << QStringLiteral("0") << 1;
    // Software keys are not on a token.
    QTest::newRow("only_token=1") << QStringLiteral("1") << 0;
}

void TestSignDialogKeys::addFromStore()
{
    QFETCH(QString, onlyToken);
    QFETCH(int, offered);
    // Static, so the pair is made, exported and imported only in the first row; later rows reuse
    // its fingerprint.
    static QString fingerprint;
    if (fingerprint.isEmpty()) {
        const KeyPair stored = makePair(QStringLiteral("stored"), QStringLiteral("Stored Signer"));
        const QString p12 = dir + QStringLiteral("/stored.p12");
        // Exported as PKCS#12 with the password "p12", which the import then reads from standard
        // input.
        QVERIFY(openssl({ "pkcs12", "-export", "-in", stored.cert, "-inkey", stored.key, "-out", p12,
                            "-passout", "pass:p12" })
                    .ok());
        const ProcessResult imported = runProcess(
            binaryPath(QStringLiteral("src/platform/ternvik-store")), { "import", p12 }, "p12\n");
        QVERIFY2(imported.ok(), imported.err.constData());
        // The store entry is matched by the certificate's SHA-1 fingerprint, in lower-case hex
        // from toHex.
        fingerprint = QString::fromLatin1(
            QSslCertificate(readFile(stored.cert)).digest(QCryptographicHash::Sha1).toHex());
    }
    // The switch file sits next to the executable; it is removed again whatever happens.
    const QString ini = SignSettings::iniFilePath();
    QFile::remove(ini);
    // Deletes the ini on every exit from the function, including QVERIFY returns after this point.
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
        // The store chooser is recognized by its twCertificates tree; when the list is empty, it
        // is cancelled with Escape.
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
    // Confirming returns 1 even when the store choice was cancelled.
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
    // The store entry is keyed by fingerprint, named by the common name and typed WindowsCert. It
    // becomes current, and its fingerprint shows in the info panel.
    const CertificateEntry added = settings.entryByCert(fingerprint);
    QCOMPARE(added.key_or_name, QStringLiteral("Stored Signer"));
    QCOMPARE(added.display_name, QStringLiteral("Stored Signer"));
    QCOMPARE(added.type, CertificateType::WindowsCert);
    QCOMPARE(settings.current, fingerprint);
    QVERIFY(child<QLabel>(&dialog, "lCertInfo")->text().contains(fingerprint));
}

void TestSignDialogKeys::notOfferedReason_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QStringList>("fileHolds"); // of the chain: "user", "int", "root"
    QTest::addColumn<QString>("trustedRoot"); // the chain whose root is added to "ROOT", or empty
    QTest::addColumn<QStringList>("reasonHolds"); // empty: offered, no reason shown
    // Only user and intermediate are in the file and no root is trusted. The reason names the root
    // and the intermediate and gives the add-root command.
    QTest::newRow("issuing authority not trusted")
        << "untrusted" << QStringList { "user", "int" } << QString()
        << QStringList { "Сайты не видят этот сертификат", "«Holdings Root untrusted»",
               "«Issuing CA untrusted»", "ternvik-store add-root ФАЙЛ" };
    // The file lacks the intermediate while its root is trusted, so the reason names the issuing
    // CA and the user and suggests add-ca.
    QTest::newRow("intermediate missing") << "nointermediate" << QStringList { "user" } << "nointermediate"
                                          << QStringList { "«Issuing CA nointermediate»",
                                                 "«User nointermediate»", "ternvik-store add-ca ФАЙЛ" };
    QTest::newRow("root in the file but not trusted")
        << "rootinfile" << QStringList { "user", "int", "root" } << QString()
        << QStringList { "корневой центр сертификации «Holdings Root rootinfile» не входит в доверенные",
               "ternvik-store add-root ФАЙЛ" };
    // The root is trusted and the intermediate is in the file, so the certificate is offered and
    // no reason is shown.
    QTest::newRow("root trusted, intermediate in the file")
        << "trusted" << QStringList { "user", "int" } << "trusted" << QStringList();
    // Another chain's root is trusted, so this chain's root is still named.
    QTest::newRow("another chain's root trusted")
        << "other" << QStringList { "user", "int" } << "trusted" << QStringList { "«Holdings Root other»" };
}

// The configuration dialog says why a registered certificate is not offered to pages and how to fix
// it; an offered one gets no such text, and the signing dialog never shows it.
void TestSignDialogKeys::notOfferedReason()
{
    QFETCH(QString, chain);
    QFETCH(QStringList, fileHolds);
    QFETCH(QString, trustedRoot);
    QFETCH(QStringList, reasonHolds);
    // Chain files are named dir/<chain>-<which>, for example dir/trusted-root.crt.
    const auto file = [&](const QString &which, const QString &name) {
        return dir + QLatin1Char('/') + which + QLatin1Char('-') + name;
    };
    // Each chain is made once; later rows find its user.crt and reuse it. Both the registered
    // chain and the one whose root is trusted must exist.
    for (const QString &made : { chain, trustedRoot }) {
        if (!made.isEmpty() && !QFile::exists(file(made, QStringLiteral("user.crt"))))
            QVERIFY(makeAuthorityChain(dir, made));
    }
    if (!trustedRoot.isEmpty()) {
        // Trusting the root goes through the store tool, which must succeed.
        const ProcessResult added = runProcess(binaryPath(QStringLiteral("src/platform/ternvik-store")),
            { QStringLiteral("add-root"), file(trustedRoot, QStringLiteral("root.crt")) });
        QVERIFY2(added.ok(), added.err.constData());
    }
    QByteArray pem;
    // The registered certificate file is the listed certificates joined in the given order.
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
        // The label must be at least as tall as its wrapped text needs at its width, so the reason
        // is not cut off.
        [&] { QVERIFY2(info->height() >= info->heightForWidth(info->width()), qPrintable(text)); }();
        // Rejected rather than confirmed, so nothing is saved and showConfiguration returns 0.
        static_cast<QDialog *>(w)->reject();
        return true;
    });
    QCOMPARE(configuration.showConfiguration(), 0);
    QVERIFY2(text.contains(QStringLiteral("User ") + chain), qPrintable(text));
    if (reasonHolds.isEmpty())
        QVERIFY2(!text.contains(QStringLiteral("Сайты не видят")), qPrintable(text));
    // The reason replaces OpenSSL's view of the certificate alone ("unable to get local issuer").
    QVERIFY2(!text.contains(QStringLiteral("недействителен")), qPrintable(text));
    // Each expected part is HTML-escaped first, since the panel text is HTML, so quotes are
    // compared in their escaped form.
    for (const QString &part : reasonHolds)
        QVERIFY2(text.contains(part.toHtmlEscaped()), qPrintable(part + QStringLiteral(" in ") + text));

    // The same entry in signing mode shows no reason text.
    SignDialog signing(nullptr, true);
    QVERIFY(!child<QLabel>(&signing, "lCertInfo")->text().contains(QStringLiteral("Сайты не видят")));

    if (!trustedRoot.isEmpty()) {
        // The root is removed by its SHA-1 fingerprint so that later rows start with it untrusted.
        const QString fingerprint = QString::fromLatin1(
            QSslCertificate(readFile(file(trustedRoot, QStringLiteral("root.crt"))), QSsl::Pem)
                .digest(QCryptographicHash::Sha1)
                .toHex());
        QVERIFY(runProcess(binaryPath(QStringLiteral("src/platform/ternvik-store")),
            { QStringLiteral("remove-root"), fingerprint })
                    .ok());
    }
}

QTEST_MAIN(TestSignDialogKeys)
#include "tst_signdialog_keys.moc"
