// The token provider over several tokens and modules: tokens coming and going, and modules that fail,
// hang, hold damaged or many objects, or are found through p11-kit.

#include "TokenProviderTest.h"

#include <QCryptographicHash>

using namespace tokentest;

class TestTokenProvider : public TokenProviderTest
{
    Q_OBJECT

private slots:
    // Two configurations (two module instances), a token created while the provider lives, and a
    // token removed between listing and signing.
    void severalTokensComeAndGo()
    {
        const QString first = softHsmCopy("first");
        QVERIFY(m_hsm->initToken("One", Pin));
        const QString certOne = makeToolKey("One", "rsa:2048", "01", first);
        QVERIFY(!certOne.isEmpty());
        setModules({ first });
        QString signature;
        QCOMPARE(signRaw(fingerprintOfPem(certOne), Pin, &signature), 0);
        QVERIFY(verifyRaw(certOne, "sha256", "token message", signature));

        // Inserted while running: seen at the next store operation.
        QVERIFY(m_hsm->initToken("Two", Pin));
        const QString certTwo = makeToolKey("Two", "EC:prime256v1", "02", first);
        QVERIFY(!certTwo.isEmpty());
        // A software store is read afresh at most once a second: a token made within that second shows
        // at a later operation.
        QTRY_COMPARE_WITH_TIMEOUT(signRaw(fingerprintOfPem(certTwo), Pin, &signature), 0, 5000);
        QVERIFY(verifyRaw(certTwo, "sha256", "token message", signature));

        // A second configuration behind a second module. SoftHSM2 reads its configuration when
        // initialised, and a store module is initialised afresh while idle: holding both keeps each
        // on its own configuration.
        Pkcs11Module::LoadStatus status;
        auto holdFirst = Pkcs11Module::loadFile(first, &status);
        QVERIFY(holdFirst);
        SoftHsm other(dir() + "/hsm-other");
        QVERIFY(other.initToken("Three", "5678"));
        const QString second = softHsmCopy("second");
        QVERIFY(runProcess("pkcs11-tool",
            { "--module", second, "--token-label", "Three", "--login", "--pin", "5678", "--keypairgen",
                "--key-type", "rsa:2048", "--id", "03" })
                    .ok());
        setModules({ first, second });
        {
            const auto store = CertStore::openSystemStore("MY");
            QCOMPARE(store->certificates().size(), 2); // the third key has no certificate yet
        }
        auto holdSecond = Pkcs11Module::loadFile(second, &status);
        QVERIFY(holdSecond);
        // Its certificate, written through the second module, which now serves configuration two.
        const QString pub = dir() + "/three.pub.der";
        QVERIFY(runProcess("pkcs11-tool",
            { "--module", second, "--token-label", "Three", "--read-object", "--type", "pubkey", "--id", "03",
                "-o", pub })
                    .ok());
        QVERIFY(openssl({ "pkey", "-pubin", "-inform", "DER", "-in", pub, "-out", pub + ".pem" }).ok());
        QVERIFY(openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir() + "/t.key",
                            "-subj", "/CN=Three", "-out", dir() + "/t.csr" })
                    .ok());
        QVERIFY(openssl({ "x509", "-req", "-in", dir() + "/t.csr", "-CA", dir() + "/ca.crt", "-CAkey",
                            dir() + "/ca.key", "-force_pubkey", pub + ".pem", "-out", dir() + "/three.crt" })
                    .ok());
        QVERIFY(
            openssl({ "x509", "-in", dir() + "/three.crt", "-outform", "DER", "-out", dir() + "/three.der" })
                .ok());
        QVERIFY(runProcess("pkcs11-tool",
            { "--module", second, "--token-label", "Three", "--login", "--pin", "5678", "--write-object",
                dir() + "/three.der", "--type", "cert", "--id", "03" })
                    .ok());
        const QString certThreePem = dir() + "/three.crt";
        QCOMPARE(signRaw(fingerprintOfPem(certThreePem), "5678", &signature), 0);
        QVERIFY(verifyRaw(certThreePem, "sha256", "token message", signature));
        // Each with its own token and PIN still.
        QCOMPARE(signRaw(fingerprintOfPem(certOne), Pin, &signature), 0);
        QVERIFY(verifyRaw(certOne, "sha256", "token message", signature));

        // Removed after it was found: a clear error, no crash.
        qputenv("SOFTHSM2_CONF", (dir() + "/hsm/softhsm2.conf").toUtf8());
        holdFirst.reset();
        holdSecond.reset();
        QTest::qWait(1100);
        CryptoHelper helper;
        const QString fingerprint = fingerprintOfPem(certTwo);
        QVERIFY(!helper.loadCertificate(fingerprint).isNull());
        QVERIFY(m_hsm->deleteToken("Two"));
        QVariantMap params { { "password", Pin } };
        QStringList signatures;
        const int rc = helper.SignMessages(fingerprint, { QByteArray("gone") }, signatures, params, 0);
        QVERIFY(rc != 0);
        QVERIFY2(helper.errors.contains("#token_not_present"), qPrintable(helper.errors.join('\n')));
    }

    // A module that does not load or initialise is skipped with a log line; the others list.
    void failingModulesAreSkipped()
    {
        const QString good = softHsmCopy("good");
        QVERIFY(m_hsm->initToken("Good", Pin));
        const QString cert = makeToolKey("Good", "EC:prime256v1", "0a", good);
        QVERIFY(!cert.isEmpty());
        writeFile(dir() + "/not-a-library.so", "text");
        writeFile(control(), "fail-init");
        setModules({ dir() + "/missing.so", dir() + "/not-a-library.so", shim(), good });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("PKCS#11 module .*missing.so skipped"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("PKCS#11 module .*not-a-library.so skipped"));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("PKCS#11 module .*shim.* skipped: C_Initialize"));
        const auto store = CertStore::openSystemStore("MY");
        const QList<CertContext> listed = store->certificates();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().sha1Hex(), fingerprintOfPem(cert));
        // Logged once, not at every listing.
        QCOMPARE(store->certificates().size(), 1);
    }

    // A module that hangs is cut off by the time limit; the others keep listing and signing, and
    // it comes back once its call returns.
    void hangingModuleIsCutOff()
    {
        const QString good = softHsmCopy("good");
        QVERIFY(m_hsm->initToken("Good", Pin));
        const QString cert = makeToolKey("Good", "rsa:2048", "0b", good);
        QVERIFY(!cert.isEmpty());
        setModules({ shim(), good });
        TokenProvider::setCallTimeLimits(500, 1500);
        writeFile(control(), "hang-slots");
        const auto store = CertStore::openSystemStore("MY");
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("shim.* skipped: it did not answer within 500 ms"));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("shim.* skipped: it did not answer within 500 ms"));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(store->certificates().size(), 1);
        QCOMPARE(store->certificates().size(), 1);
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        QString signature;
        QCOMPARE(signRaw(fingerprintOfPem(cert), Pin, &signature), 0);
        QVERIFY(verifyRaw(cert, "sha256", "token message", signature));

        // Once its call returns the module answers again; the shim's token is SoftHSM2's own, listed
        // first through the shim.
        writeFile(control(), "");
        QTRY_VERIFY_WITH_TIMEOUT(store->findByFingerprint(fingerprintOfPem(cert))
                                     .keyProvInfo()
                                     .containerName.contains("test_token_shim"),
            5000);

        // Signing that hangs ends with the time limit, and the service goes on.
        writeFile(control(), "hang-sign");
        StoreSigning::setTaskTimeLimit(1000);
        timer.restart();
        QCOMPARE(signRaw(fingerprintOfPem(cert), Pin, &signature), 0);
        QVERIFY(signature.isEmpty());
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        writeFile(control(), "");
        QTRY_VERIFY_WITH_TIMEOUT(
            signRaw(fingerprintOfPem(cert), Pin, &signature) == 0 && !signature.isEmpty(), 5000);
        QVERIFY(verifyRaw(cert, "sha256", "token message", signature));
    }

    // The modules of a listing are scanned at the same time: two slow modules cost the time of one,
    // and a listing still shows what each of them holds.
    void slowModulesAreScannedTogether()
    {
        const QString good = softHsmCopy("good");
        QVERIFY(m_hsm->initToken("Good", Pin));
        const QString cert = makeToolKey("Good", "EC:prime256v1", "0c", good);
        QVERIFY(!cert.isEmpty());
        // Two instances of the shim (another file is another module), both over SoftHSM2's own library
        // and so showing the same token.
        const QString slowOne = moduleCopy(shim(), "slow-one");
        const QString slowTwo = moduleCopy(shim(), "slow-two");
        setModules({ slowOne, slowTwo, good });
        for (const char *name : { "slow-one", "slow-two", "good" })
            QTest::ignoreMessage(
                QtInfoMsg, QRegularExpression(QString("PKCS#11 module .*/%1.so loaded").arg(name)));
        const auto store = CertStore::openSystemStore("MY");
        QCOMPARE(store->certificates().size(), 1);

        // A scan asks for the slot list twice (its size, then the list): 600 ms in each slow module.
        writeFile(control(), "slow-slots");
        QElapsedTimer timer;
        timer.start();
        const QList<CertContext> listed = store->certificates();
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().sha1Hex(), fingerprintOfPem(cert));
        // Listed through the first module that holds it.
        QVERIFY(listed.first().keyProvInfo().containerName.contains("slow-one.so"));
        QVERIFY2(elapsed >= 600 && elapsed < 1100, qPrintable(QString::number(elapsed)));
    }

    // Missing, empty and huge attributes and certificates that do not parse are skipped with a log
    // line; a certificate larger than a first read of an attribute takes (4 KiB) is read whole;
    // thousands of objects list within a second.
    void damagedAndManyObjects()
    {
        const QString module = softHsmCopy("many");
        QVERIFY(m_hsm->initToken("Many", Pin));
        const QString cert = makeToolKey("Many", "EC:prime256v1", "01", module);
        QVERIFY(!cert.isEmpty());
        for (const char *id : { "02", "03", "04" }) {
            QVERIFY(runProcess("pkcs11-tool",
                { "--module", module, "--token-label", "Many", "--login", "--pin", Pin, "--keypairgen",
                    "--key-type", "EC:prime256v1", "--id", id })
                        .ok());
        }
        {
            Pkcs11Module::LoadStatus status;
            const auto p11 = Pkcs11Module::loadFile(module, &status);
            QVERIFY(p11);
            std::vector<CK_SLOT_ID> slotIds;
            QCOMPARE(p11->slotsWithToken(slotIds), CKR_OK);
            CK_RV rv = CKR_OK;
            auto session = p11->openSession(slotIds.at(0), CKF_SERIAL_SESSION | CKF_RW_SESSION, &rv);
            QVERIFY(session);
            QCOMPARE(session->login(CKU_USER, Pin.toUtf8()), CKR_OK);
            CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
            CK_OBJECT_CLASS dataClass = CKO_DATA;
            CK_CERTIFICATE_TYPE x509 = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            unsigned char emptyName[] = { 0x30, 0x00 };
            auto create = [&](CK_OBJECT_CLASS *objectClass, QByteArray id, QByteArray value) {
                std::vector<CK_ATTRIBUTE> attributes { { CKA_CLASS, objectClass, sizeof *objectClass },
                    { CKA_TOKEN, &yes, sizeof yes } };
                if (*objectClass == CKO_CERTIFICATE) {
                    attributes.push_back({ CKA_CERTIFICATE_TYPE, &x509, sizeof x509 });
                    attributes.push_back({ CKA_SUBJECT, emptyName, sizeof emptyName });
                }
                if (!id.isNull())
                    attributes.push_back({ CKA_ID, id.data(), CK_ULONG(id.size()) });
                attributes.push_back({ CKA_VALUE, value.data(), CK_ULONG(value.size()) });
                CK_OBJECT_HANDLE handle = 0;
                return session->functions()->C_CreateObject(
                    session->handle(), attributes.data(), CK_ULONG(attributes.size()), &handle);
            };
            QCOMPARE(create(&certificateClass, QByteArray::fromHex("02"), "not a certificate"), CKR_OK);
            QCOMPARE(
                create(&certificateClass, QByteArray::fromHex("03"), QByteArray(300 * 1024, 'x')), CKR_OK);
            QCOMPARE(create(&certificateClass, QByteArray(), readFile(dir() + "/Many-01.der")), CKR_OK);
            QVERIFY(openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-keyout", dir() + "/big.key", "-subj", "/CN=Big certificate",
                                "-addext", "nsComment=" + QString(6000, 'b'), "-days", "30", "-outform",
                                "DER", "-out", dir() + "/big.der" })
                        .ok());
            QVERIFY(readFile(dir() + "/big.der").size() > 4096);
            QCOMPARE(
                create(&certificateClass, QByteArray::fromHex("04"), readFile(dir() + "/big.der")), CKR_OK);
            for (int i = 0; i < 1500; ++i)
                QCOMPARE(create(&dataClass, QByteArray(), "data " + QByteArray::number(i)), CKR_OK);
            for (int i = 0; i < 1000; ++i)
                QCOMPARE(create(&certificateClass, "lonely" + QByteArray::number(i), "x"), CKR_OK);
        }
        setModules({ module });
        newProvider();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("certificate skipped: it does not parse"));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("certificate object .* skipped: attribute 0x11 of 307200 bytes"));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("certificate object .* skipped: attribute 0x102"));
        const auto store = CertStore::openSystemStore("MY");
        // The first listing loads the module, whose initialisation reads the store; then listing
        // alone is timed.
        QCOMPARE(store->certificates().size(), 2);
        QElapsedTimer timer;
        timer.start();
        const QList<CertContext> listed = store->certificates();
        const qint64 elapsed = timer.elapsed();
        QSet<QString> fingerprints;
        for (const CertContext &context : listed)
            fingerprints << context.sha1Hex();
        const QString big = QString::fromLatin1(
            QCryptographicHash::hash(readFile(dir() + "/big.der"), QCryptographicHash::Sha1).toHex());
        QCOMPARE(fingerprints, QSet<QString>({ fingerprintOfPem(cert), big }));
        QVERIFY2(elapsed < 1000, qPrintable(QString("%1 ms").arg(elapsed)));
    }

    // A module registered only with p11-kit (the user's own configuration) is found.
    void p11KitModuleIsFound()
    {
        // p11-kit reads no user configuration in a program running as root: then the check runs
        // again as another user, in folders of its own.
        if (geteuid() == 0) {
            // Under /tmp itself: the test's own folders are closed to other users.
            QTemporaryDir other("/tmp/tokens-nobody-XXXXXX");
            QVERIFY(other.isValid());
            QStringList environment { "HOME=" + other.path(), "XDG_CONFIG_HOME=" + other.path() + "/config",
                "XDG_DATA_HOME=" + other.path() + "/data", "XDG_RUNTIME_DIR=" + other.path() + "/runtime",
                "TMPDIR=" + other.path(), "TERNVIK_PLATFORM_DIR=" + other.path() + "/platform",
                "TERNVIK_TEST_ROOT=" + other.path(), "QT_QPA_PLATFORM=offscreen" };
            QVERIFY(QFile::setPermissions(other.path(),
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
            const ProcessResult run = runProcess("setpriv",
                QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i" } + environment
                    + QStringList { QCoreApplication::applicationFilePath(), "p11KitModuleIsFound" },
                {}, 240000);
            QVERIFY2(run.ok(), run.out.right(3000).constData());
            QVERIFY(run.out.contains("PASS   : TestTokenProvider::p11KitModuleIsFound()"));
            return;
        }
        const QString module = softHsmCopy("registered");
        QVERIFY(m_hsm->initToken("Kit", Pin));
        const QString cert = makeToolKey("Kit", "rsa:2048", "0c", module);
        QVERIFY(!cert.isEmpty());
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + "/pkcs11/modules";
        QVERIFY(QDir().mkpath(config));
        QVERIFY(writeFile(config + "/ternvik-test.module", "module: " + module.toUtf8() + "\n"));
        // The modules the system registers (SoftHSM2's own would see the same token) are switched off
        // for this program by the user's files of the same names.
        for (const QString &systemModule : QDir("/usr/share/p11-kit/modules").entryList({ "*.module" }))
            QVERIFY(writeFile(config + "/" + systemModule, "enable-in: no-such-program\n"));
        qunsetenv("TERNVIK_PKCS11_MODULES");
        m_provider->setUseP11Kit(true);
        const auto store = CertStore::openSystemStore("MY");
        const CertContext found = store->findByFingerprint(fingerprintOfPem(cert));
        QDir(config).removeRecursively();
        QVERIFY(!found.isNull());
        QVERIFY2(found.keyProvInfo().containerName.endsWith("registered.so"),
            qPrintable(found.keyProvInfo().containerName));
        QString signature;
        QCOMPARE(signRaw(fingerprintOfPem(cert), Pin, &signature), 0);
        QVERIFY(verifyRaw(cert, "sha256", "token message", signature));
    }
};

QTEST_GUILESS_MAIN(TestTokenProvider)
#include "tst_tokenprovider.moc"
