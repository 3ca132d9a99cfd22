// The signing flow from a sign request to verified signatures, with the sign dialog answered from
// the test as a person would (type the password, press Sign) and every signature checked with the
// openssl command line.
#include "SignerFlowTest.h"

using namespace signerflowtest;

class TestSignerFlow : public SignerFlowTest
{
    Q_OBJECT

private slots:
    void asksOnceForThreeMessages_data();
    void asksOnceForThreeMessages();
    void rememberedPassword_data();
    void rememberedPassword();
    void cancelAtSecondMessage();
    void unknownCertificate();
    void wrongPasswordIsForgotten();
    void base64Messages_data();
    void base64Messages();
    void hashNameKeepsCase();
    void badInput_data();
    void badInput();
    void emptyRequestClearsAnswer();
    void messageLogLine_data();
    void messageLogLine();
};

void TestSignerFlow::asksOnceForThreeMessages_data()
{
    QTest::addColumn<bool>("namedCertificate");
    QTest::newRow("current certificate") << false;
    QTest::newRow("certificate named by the request") << true;
}

void TestSignerFlow::asksOnceForThreeMessages()
{
    QFETCH(bool, namedCertificate);
    registerEntries({ other.entry(), enc.entry() }, enc.cert);
    const QStringList messages = { "abc", QStringLiteral("Подписываю платёж № 5"), "third message" };
    QStringList certs
        = namedCertificate ? QStringList({ enc.pem(), enc.pem(), enc.pem() }) : QStringList({ "", "", "" });
    QStringList result;

    script.answers = QStringList { enc.password };
    QVERIFY(Signer::instance()->signArray2({ 3, 1, 0 }, { 0, 0, 0 }, messages, certs, result));

    QCOMPARE(script.dialogs, 1);
    QCOMPARE(script.selectedCerts, QStringList({ enc.cert }));
    QCOMPARE(logger->count(QStringLiteral("Ask password from GUI.")), 1);
    QCOMPARE(logger->count(QStringLiteral("Has found password in cache.")), 2);
    QCOMPARE(logger->count(QStringLiteral("Message has signed, save password in cache.")), 3);
    QVERIFY(answerer->boxes.isEmpty());
    QCOMPARE(result.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(verifies(enc, cp1251(messages.at(i)), result.at(i)), qPrintable(messages.at(i)));
        QCOMPARE(QSslCertificate(certs.at(i).toLatin1()), QSslCertificate(readFile(enc.cert)));
    }
    const QVariantMap answer = Signer::instance()->getParametersForAnswer();
    QCOMPARE(answer.keys(), QStringList({ "algorithm", "cert_body", "hash", "provider" }));
    QCOMPARE(answer.value("cert_body").toString(), QString::fromLatin1(readFile(enc.cert)));
    QCOMPARE(answer.value("provider").toString(), QStringLiteral("OpenSSL"));
    QCOMPARE(answer.value("algorithm").toString(),
        platform::CertContext::fromPem(readFile(enc.cert)).signatureAlgorithmOid());
    QCOMPARE(answer.value("hash").toString(), QStringLiteral("sha1"));
}

void TestSignerFlow::rememberedPassword_data()
{
    QTest::addColumn<bool>("expired");
    QTest::addColumn<int>("dialogs");
    QTest::newRow("still valid: no dialog") << false << 0;
    // An expired password is asked for again rather than tried as an empty one.
    QTest::newRow("expired: asked again") << true << 1;
}

void TestSignerFlow::rememberedPassword()
{
    QFETCH(bool, expired);
    QFETCH(int, dialogs);
    registerEntries({ enc.entry() }, enc.cert, true, 1);
    rememberLocally(enc.cert, enc.password);
    if (expired)
        remembered().setClock([] { return QDateTime::currentDateTime().addSecs(61); });
    QStringList certs = { QString() };
    QStringList result;
    script.answers = QStringList { enc.password };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "remembered" }, certs, result));
    QCOMPARE(script.dialogs, dialogs);
    QCOMPARE(logger->count(QStringLiteral("Has found session`s saved password.")), dialogs == 0 ? 1 : 0);
    QCOMPARE(result.size(), 1);
    QVERIFY(verifies(enc, "remembered", result.first()));
    QVERIFY(answerer->boxes.isEmpty());
}

void TestSignerFlow::cancelAtSecondMessage()
{
    registerEntries({ enc.entry(), other.entry() }, enc.cert);
    QStringList certs = { enc.pem(), other.pem() };
    QStringList result;
    script.answers = QStringList { enc.password, QString() };
    QVERIFY(!Signer::instance()->signArray2({ 3, 3 }, { 0, 0 }, { "first", "second" }, certs, result));
    QCOMPARE(script.dialogs, 2);
    QCOMPARE(script.selectedCerts, QStringList({ enc.cert, other.cert }));
    QCOMPARE(logger->count(QStringLiteral("Password input was rejected.")), 1);
    QCOMPARE(result.size(), 1);
    QVERIFY(verifies(enc, "first", result.first()));
    QVERIFY(answerer->boxes.isEmpty());
}

void TestSignerFlow::unknownCertificate()
{
    registerEntries({ enc.entry() }, enc.cert);
    QStringList certs = { stranger.pem() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 3 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(logger->count(QStringLiteral("Certificate is not found. 3")), 1);
    QCOMPARE(script.dialogs, 0);
    QCOMPARE(answerer->boxes.size(), 1);
    QCOMPARE(answerer->boxes.first().title, QStringLiteral("Ошибка подписи"));
    QCOMPARE(answerer->boxes.first().text, QStringLiteral("Failed to find certificate."));
    QVERIFY(result.isEmpty());
    QCOMPARE(SignSettings::instance().reload().count(), 1);
}

void TestSignerFlow::wrongPasswordIsForgotten()
{
    registerEntries({ enc.entry() }, enc.cert, true, 10);
    QStringList certs = { QString() };
    QStringList result;
    // Each refused password asks again and says so; the third ends the request with the error box.
    script.answers = QStringList { "wrong-pass", "wrong-too", "wrong-again" };
    QVERIFY(!Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(script.dialogs, 3);
    QCOMPARE(script.wrongPasswordTexts,
        QStringList({ QString(), QStringLiteral("Неверный пароль. Осталось попыток: 2"),
            QStringLiteral("Неверный пароль. Осталось попыток: 1") }));
    QCOMPARE(answerer->boxes.size(), 1);
    QCOMPARE(answerer->boxes.first().text, QStringLiteral("OpenSSL: неверный пароль"));
    QVERIFY(!remembered().contains(enc.cert));
    QCOMPARE(logger->linesStartingWith(QStringLiteral("Get exception:  OpenSSL: неверный пароль")).size(), 3);

    // A wrong password, then the right one in the next dialog of the same request, signs.
    result.clear();
    script = DialogScript();
    script.answers = QStringList { "wrong-pass", enc.password };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(script.dialogs, 2);
    QCOMPARE(answerer->boxes.size(), 1);
    QVERIFY(verifies(enc, "message", result.first()));
    QCOMPARE(remembered().peek(enc.cert, Ternvik::RequestSite::local()), enc.password);
}

void TestSignerFlow::base64Messages_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("signedBytes");
    const QByteArray binary("\x00\xff\xfe\x80 binary\n", 12);
    QTest::newRow("Base64") << 1 << QString::fromLatin1(binary.toBase64()) << binary;
    QTest::newRow("any other code is Base64") << 7 << QString::fromLatin1(binary.toBase64()) << binary;
    QTest::newRow("line breaks tolerated") << 1 << QStringLiteral("AP/+gCBi\naW5hcnkK") << binary;
    // Longer than the pieces the text is decoded in.
    QByteArray longBinary(5000, Qt::Uninitialized);
    for (int i = 0; i < longBinary.size(); ++i)
        longBinary[i] = char(i * 31 + i / 256);
    QString wrapped = QString::fromLatin1(longBinary.toBase64());
    for (int at = 76; at < wrapped.size(); at += 78)
        wrapped.insert(at, QStringLiteral("\r\n"));
    QTest::newRow("long, in lines") << 1 << wrapped << longBinary;
    QTest::newRow("Raw keeps the text")
        << 0 << QStringLiteral("AP/+gCBiaW5hcnkK") << QByteArray("AP/+gCBiaW5hcnkK");
}

void TestSignerFlow::base64Messages()
{
    QFETCH(int, encoding);
    QFETCH(QString, text);
    QFETCH(QByteArray, signedBytes);
    registerEntries({ plain.entry() }, plain.cert);
    QStringList certs = { plain.pem() };
    QStringList result;
    script.answers = QStringList { "any" };
    QVERIFY(Signer::instance()->signArray2({ 0 }, { quint8(encoding) }, { text }, certs, result));
    QCOMPARE(result.size(), 1);
    QVERIFY(verifies(plain, signedBytes, result.first()));
}

void TestSignerFlow::hashNameKeepsCase()
{
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    rememberLocally(plain.cert, QStringLiteral("unused"));
    Signer::instance()->setHash(QStringLiteral("SHA256"));
    QStringList certs = { QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "hashed" }, certs, result));
    QVERIFY(verifies(plain, "hashed", result.first(), QStringLiteral("sha256")));
    // The hash stays for later requests that name none.
    result.clear();
    certs = QStringList { QString() };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "again" }, certs, result));
    QVERIFY(verifies(plain, "again", result.first(), QStringLiteral("sha256")));
}

void TestSignerFlow::badInput_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QList<quint8>>("methods");
    QTest::addColumn<QList<quint8>>("encodings");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("certs");
    QTest::addColumn<QString>("box"); // expected error box text, empty for none

    QTest::newRow("not Base64") << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 1 }
                                << QStringList { "@@ no base64 here @@" } << QStringList { "" }
                                << QStringLiteral("The message is not valid Base64.");
    const QString longBase64 = QString::fromLatin1(QByteArray(3000, 'x').toBase64());
    QTest::newRow("padding before the end of a long message")
        << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 1 }
        << QStringList { longBase64 + QStringLiteral("QQ==") + longBase64 } << QStringList { "" }
        << QStringLiteral("The message is not valid Base64.");
    QTest::newRow("Base64 with letters outside Latin-1")
        << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 1 }
        << QStringList { QStringLiteral("QUJDРЖ==") } << QStringList { "" }
        << QStringLiteral("The message is not valid Base64.");
    QTest::newRow("method list shorter") << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 0, 0 }
                                         << QStringList { "a", "b" } << QStringList { "", "" } << QString();
    QTest::newRow("certificate list shorter")
        << Setup::Plain << QList<quint8> { 1, 1 } << QList<quint8> { 0, 0 } << QStringList { "a", "b" }
        << QStringList { "" } << QString();
    QTest::newRow("certificate text that is not PEM")
        << Setup::FilesGone << QList<quint8> { 3 } << QList<quint8> { 0 } << QStringList { "a" }
        << QStringList { "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n" }
        << QStringLiteral("Failed to find certificate.");
    QTest::newRow("registered files disappeared")
        << Setup::RememberedFilesGone << QList<quint8> { 1 } << QList<quint8> { 0 } << QStringList { "a" }
        << QStringList { "" } << QStringLiteral("Ошибка открытия файла '%1'.");
}

void TestSignerFlow::badInput()
{
    QFETCH(Setup, setup);
    QFETCH(QList<quint8>, methods);
    QFETCH(QList<quint8>, encodings);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, certs);
    QFETCH(QString, box);

    CertificateEntry gone;
    gone.key_or_name = dir + QStringLiteral("/gone.key");
    gone.cert_or_fingerprint = dir + QStringLiteral("/gone.crt");
    gone.display_name = QStringLiteral("gone");
    if (setup == Setup::Plain) {
        registerEntries({ plain.entry() }, plain.cert, true, 5);
        rememberLocally(plain.cert, QStringLiteral("unused"));
    } else {
        registerEntries({ gone }, gone.cert_or_fingerprint, true, 5);
        if (setup == Setup::RememberedFilesGone)
            rememberLocally(gone.cert_or_fingerprint, QStringLiteral("secret"));
    }
    box = box.arg(gone.key_or_name);

    QStringList result;
    QVERIFY(!Signer::instance()->signArray2(methods, encodings, messages, certs, result));
    QVERIFY(result.isEmpty());
    QCOMPARE(script.dialogs, 0);
    QCOMPARE(answerer->boxes.size(), box.isEmpty() ? 0 : 1);
    if (!box.isEmpty())
        QCOMPARE(answerer->boxes.first().text, box);
    if (setup == Setup::RememberedFilesGone)
        QVERIFY(!remembered().contains(gone.cert_or_fingerprint));
}

void TestSignerFlow::emptyRequestClearsAnswer()
{
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    rememberLocally(plain.cert, QStringLiteral("unused"));
    QStringList certs = { QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "one" }, certs, result));
    const QVariantMap before = Signer::instance()->getParametersForAnswer();
    QStringList noCerts;
    QStringList noResult;
    QVERIFY(Signer::instance()->signArray2({}, {}, {}, noCerts, noResult));
    QVERIFY(noResult.isEmpty());
    // An answer tells nothing about an earlier request: which certificate signed it, and when.
    const QVariantMap after = Signer::instance()->getParametersForAnswer();
    QCOMPARE(after.keys(), before.keys());
    for (const QVariant &value : after)
        QVERIFY(!value.isValid());
    QCOMPARE(before.value("cert_body").toString(), QString::fromLatin1(readFile(plain.cert)));
}

void TestSignerFlow::messageLogLine_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged");
    const QString fortyTwo = QString(40, QLatin1Char('x')) + QStringLiteral("yz");
    QTest::newRow("42 characters") << 0 << fortyTwo << QStringLiteral("Sign message:  ") + fortyTwo + " \n";
    QTest::newRow("43 characters") << 0 << fortyTwo + "!"
                                   << QStringLiteral("Sign message:  ") + fortyTwo + " \n...";
    QTest::newRow("Base64 logged as its UTF-8 reading")
        << 1 << QString::fromLatin1(QStringLiteral("Привет").toUtf8().toBase64())
        << QStringLiteral("Sign message:  Привет \n");
}

void TestSignerFlow::messageLogLine()
{
    QFETCH(int, encoding);
    QFETCH(QString, message);
    QFETCH(QString, logged);
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    rememberLocally(plain.cert, QStringLiteral("unused"));
    QStringList certs = { QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1 }, { quint8(encoding) }, { message }, certs, result));
    QVERIFY2(logger->count(logged) == 1, qPrintable(logger->texts().join(QLatin1Char('|'))));
}

QTEST_MAIN(TestSignerFlow)
#include "tst_signerflow.moc"
