// Which certificates the signing flow lists and how store certificates named by a request are used.
#include "SignerFlowTest.h"

using namespace signerflowtest;

class TestSignerFlowCerts : public SignerFlowTest
{
    Q_OBJECT

private slots:
    void certificateListAcceptsAndDeduplicates();
    void certificateListFollowsDefaultAuthorities();
    void invokableOrder();
    void storeCertificateNamedByRequest_data();
    void storeCertificateNamedByRequest();
    void storeCertificateListedOnce();
    void wrongStorePinGivesEmptySignature();
    void certificateListFollowsRootStore();
};

void TestSignerFlowCerts::certificateListAcceptsAndDeduplicates()
{
    const KeyPair expired = makePair(QStringLiteral("expired"), QString(), -10);
    // A certificate issued by an authority nobody trusts.
    const QString ca = dir + QStringLiteral("/ca");
    QVERIFY(makeSelfSigned(dir, QStringLiteral("ca"), QStringLiteral("/CN=Some CA")));
    const QString issued = dir + QStringLiteral("/issued.crt");
    QVERIFY(openssl({ "req", "-new", "-key", plain.key, "-subj", "/CN=Issued", "-out", dir + "/issued.csr" })
                .ok());
    QVERIFY(openssl({ "x509", "-req", "-in", dir + "/issued.csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                        "-CAcreateserial", "-days", "30", "-out", issued })
                .ok());
    CertificateEntry issuedEntry = plain.entry();
    issuedEntry.cert_or_fingerprint = issued;
    CertificateEntry plainAgain = plain.entry();
    plainAgain.key_or_name = QStringLiteral("elsewhere.key");
    registerEntries({ plain.entry(), expired.entry(), issuedEntry, plainAgain, enc.entry() }, plain.cert);

    logger->reset();
    QStringList list = Signer::certificateList();
    list.sort();
    // The store certificate with its key comes from the store.
    QStringList expected = { plain.pem(), enc.pem(), store.pem() };
    expected.sort();
    QCOMPARE(list, expected);
    // Each registered certificate that is not offered is logged once per listing with its reason.
    const QStringList notOffered
        = logger->linesStartingWith(QStringLiteral("Certificate is not offered:"), QtDebugMsg);
    QCOMPARE(notOffered.size(), 2);
    QVERIFY2(notOffered.join(QLatin1Char('|')).contains(QStringLiteral("issuer \"Some CA\" of \"Issued\"")),
        qPrintable(notOffered.join(QLatin1Char('|'))));
    QVERIFY2(notOffered.join(QLatin1Char('|')).contains(QStringLiteral("certificate has expired")),
        qPrintable(notOffered.join(QLatin1Char('|'))));
}

void TestSignerFlowCerts::certificateListFollowsDefaultAuthorities()
{
    // A certificate issued by an authority that becomes trusted, and later untrusted, while the
    // process runs: every listing answers for the authority list of that moment. Both are valid
    // from long ago, so that answers given within the same second can be reused.
    const QString issuedPem
        = registerIssued(QStringLiteral("later-trusted-ca"), QStringLiteral("later-issued"));
    QVERIFY(!issuedPem.isEmpty());

    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    for (int round = 0; round < 2; ++round)
        QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));

    QSslConfiguration trusting = original;
    trusting.addCaCertificate(QSslCertificate(readFile(dir + QStringLiteral("/later-trusted-ca.crt"))));
    QSslConfiguration::setDefaultConfiguration(trusting);
    QStringList expected = { store.pem(), issuedPem };
    expected.sort();
    for (int round = 0; round < 2; ++round) {
        QStringList list = Signer::certificateList();
        list.sort();
        QCOMPARE(list, expected);
    }

    QSslConfiguration::setDefaultConfiguration(original);
    QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));
}

void TestSignerFlowCerts::invokableOrder()
{
    const QMetaObject *meta = Signer::instance()->metaObject();
    QCOMPARE(QString::fromLatin1(meta->className()), QStringLiteral("Ternvik::Signer"));
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 4);
    const QList<QByteArray> expected = { "isReady()", "setHash(QString)",
        "signArray2(QList<quint8>,QList<quint8>,QStringList,QStringList&,QStringList&)",
        "getParametersForAnswer()" };
    for (int i = 0; i < 4; ++i)
        QCOMPARE(meta->method(meta->methodOffset() + i).methodSignature(), expected.at(i));
    // Registered under the normalised name and the name the method is declared with.
    QVERIFY(QMetaType::type("QList<uchar>") != QMetaType::UnknownType);
    QCOMPARE(QMetaType::type("QList<quint8>"), QMetaType::type("QList<uchar>"));
}

void TestSignerFlowCerts::storeCertificateNamedByRequest_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("raw signature") << 3;
    QTest::newRow("detached PKCS#7") << 4;
}

void TestSignerFlowCerts::storeCertificateNamedByRequest()
{
    QFETCH(int, method);
    // Not registered yet: the request's certificate is found in the store and registered.
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    const QStringList messages = { QStringLiteral("Счёт 1"), QStringLiteral("Счёт 2"), "three" };
    QStringList certs = { store.pem(), store.pem(), store.pem() };
    QStringList result;
    script.answers = QStringList { store.password };
    QVERIFY(Signer::instance()->signArray2(
        { quint8(method), quint8(method), quint8(method) }, { 0, 0, 0 }, messages, certs, result));
    QCOMPARE(script.dialogs, 1);
    QCOMPARE(script.selectedCerts, QStringList({ storeFingerprint }));
    QCOMPARE(logger->count(QStringLiteral("Has found password in cache.")), 2);
    QVERIFY(answerer->boxes.isEmpty());
    const CertificateEntry registered = SignSettings::instance().reload().entryByCert(storeFingerprint);
    QCOMPARE(registered.type, CertificateType::WindowsCert);
    QCOMPARE(registered.key_or_name, QStringLiteral("store"));

    QCOMPARE(result.size(), 3);
    for (int i = 0; i < 3; ++i) {
        if (method == 4) {
            const QString base = dir + QStringLiteral("/cms");
            QVERIFY(writeFile(base + ".msg", messages.at(i).toUtf8()));
            QVERIFY(writeFile(base + ".sig", QByteArray::fromBase64(result.at(i).toLatin1())));
            const ProcessResult r
                = openssl({ "cms", "-verify", "-inform", "DER", "-binary", "-in", base + ".sig", "-content",
                    base + ".msg", "-noverify", "-certfile", store.cert, "-out", base + ".out" });
            QVERIFY2(r.ok(), r.err.constData());
        } else {
            QVERIFY(verifies(store, cp1251(messages.at(i)), result.at(i)));
        }
    }
    const QVariantMap answer = Signer::instance()->getParametersForAnswer();
    QCOMPARE(answer.value("hash").toString(), QStringLiteral("sha1"));
    QCOMPARE(QSslCertificate(answer.value("cert_body").toString().toLatin1()),
        QSslCertificate(readFile(store.cert)));
    QVERIFY(!answer.value("provider").toString().isEmpty());
    QVERIFY(!answer.contains("password"));

    // The PIN was remembered: the next request for the store certificate asks nobody.
    result.clear();
    certs = QStringList { store.pem() };
    QVERIFY(Signer::instance()->signArray2({ 3 }, { 0 }, { "later" }, certs, result));
    QCOMPARE(script.dialogs, 1);
    QCOMPARE(logger->count(QStringLiteral("Has found session`s saved password.")), 1);
    QVERIFY(verifies(store, "later", result.first()));
}

void TestSignerFlowCerts::storeCertificateListedOnce()
{
    CertificateEntry registered;
    registered.key_or_name = QStringLiteral("store");
    registered.cert_or_fingerprint = storeFingerprint;
    registered.display_name = QStringLiteral("store");
    registered.type = CertificateType::WindowsCert;
    registerEntries({ registered, plain.entry() }, plain.cert);
    QStringList list = Signer::certificateList();
    list.sort();
    QStringList expected = { store.pem(), plain.pem() };
    expected.sort();
    QCOMPARE(list, expected);
}

// A wrong PIN opens no container: the raw signature of the message is empty, the request goes on, and
// the remembered PIN is forgotten, so the next message asks again.
void TestSignerFlowCerts::wrongStorePinGivesEmptySignature()
{
    const quint8 method = 3;
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    QStringList certs = { store.pem(), store.pem() };
    QStringList result;
    script.answers = QStringList { QStringLiteral("wrong-pin"), store.password };
    QVERIFY(
        Signer::instance()->signArray2({ method, method }, { 0, 0 }, { "first", "second" }, certs, result));

    QCOMPARE(script.dialogs, 2);
    QVERIFY(answerer->boxes.isEmpty());
    QCOMPARE(logger->count(QStringLiteral("Message hasn`t signed, remove session`s saved password.")), 1);
    QCOMPARE(logger->count(QStringLiteral("Message has signed, save password in cache.")), 1);
    QCOMPARE(result.size(), 2);
    QCOMPARE(result.at(0), QString());
    QVERIFY(!result.at(1).isEmpty());
    QVERIFY(verifies(store, "second", result.at(1)));
    QCOMPARE(remembered().peek(storeFingerprint, Ternvik::RequestSite::local()), store.password);

    // Only a wrong PIN: every signature is empty and nothing stays remembered.
    result.clear();
    script = DialogScript();
    remembered().forgetAll();
    script.answers = QStringList { QStringLiteral("wrong-pin"), QStringLiteral("wrong-pin") };
    certs = QStringList { store.pem() };
    QVERIFY(Signer::instance()->signArray2({ method }, { 0 }, { "only" }, certs, result));
    QCOMPARE(result, QStringList({ QString() }));
    QVERIFY(!remembered().contains(storeFingerprint));
}

// A key-file certificate issued by an authority that the store tool adds to "ROOT", and later removes,
// while the process runs.
void TestSignerFlowCerts::certificateListFollowsRootStore()
{
    const QString issuedPem = registerIssued(QStringLiteral("root-ca"), QStringLiteral("root-issued"));
    QVERIFY(!issuedPem.isEmpty());
    const QString tool = binaryPath(QStringLiteral("src/platform/ternvik-store"));

    QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));
    ProcessResult r = runProcess(tool, { "add-root", dir + QStringLiteral("/root-ca.crt") });
    QVERIFY2(r.ok(), r.err.constData());
    QStringList expected = { store.pem(), issuedPem };
    expected.sort();
    QStringList list = Signer::certificateList();
    list.sort();
    QCOMPARE(list, expected);

    const QString authority
        = QString::fromLatin1(QSslCertificate(readFile(dir + QStringLiteral("/root-ca.crt")))
                                  .digest(QCryptographicHash::Sha1)
                                  .toHex());
    r = runProcess(tool, { "remove-root", authority });
    QVERIFY2(r.ok(), r.err.constData());
    QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));
}

QTEST_MAIN(TestSignerFlowCerts)
#include "tst_signerflow_certs.moc"
