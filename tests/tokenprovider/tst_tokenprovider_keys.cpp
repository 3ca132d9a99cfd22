// The token provider over real SoftHSM2 tokens: token certificates in "MY", signing on the token
// checked with the openssl command line, hidden-key certificates, logins and PIN states.

#include "TokenProviderTest.h"

using namespace tokentest;

class TestTokenProviderKeys : public TokenProviderTest
{
    Q_OBJECT

private slots:
    // Each row picks how the key is made ("tool" runs makeToolKey with id a1 and the row's key
    // type, "keylib" runs makeKeylibKey), and the hash column is used by the raw signature, its
    // openssl check and the detached signature alike.
    void tokenKeysAppearAndSign_data()
    {
        QTest::addColumn<QString>("maker");
        QTest::addColumn<QString>("keyType");
        QTest::addColumn<QString>("hash");
        QTest::newRow("pkcs11-tool RSA, SHA-256") << "tool"
                                                  << "rsa:2048"
                                                  << "sha256";
        QTest::newRow("pkcs11-tool RSA, SHA-1") << "tool"
                                                << "rsa:2048"
                                                << "sha1";
        QTest::newRow("pkcs11-tool EC P-256") << "tool"
                                              << "EC:prime256v1"
                                              << "sha256";
        QTest::newRow("createKeyToken") << "keylib"
                                        << "rsa:2048"
                                        << "sha256";
    }

    void tokenKeysAppearAndSign()
    {
        QFETCH(QString, maker);
        QFETCH(QString, keyType);
        QFETCH(QString, hash);
        QVERIFY(m_hsm->initToken("Signer", Pin));
        // The key type column only matters for the "tool" rows; the "keylib" row ignores it and
        // always uses makeKeylibKey on the "Signer" token.
        const QString cert = maker == "tool" ? makeToolKey("Signer", keyType, "a1") : makeKeylibKey("Signer");
        QVERIFY(!cert.isEmpty());
        const QString fingerprint = fingerprintOfPem(cert);

        // In "MY" with this provider, read from the token: nothing is copied into the store folder.
        const auto store = CertStore::openSystemStore("MY");
        QVERIFY(store);
        // The fingerprint is passed upper-case, so the lookup must accept that form as well as the
        // one fingerprintOfPem returns.
        const CertContext found = store->findByFingerprint(fingerprint.toUpper());
        QVERIFY(!found.isNull());
        QVERIFY(found.keyProvInfo().providerName.contains("Token"));
        QVERIFY(found.keyProvInfo().containerName.contains("token=Signer"));
        // An empty store folder shows the certificate was listed from the token itself, not from a
        // file written into the store.
        QVERIFY(QDir(store->folder()).entryList(QDir::Files).isEmpty());
        {
            CryptoHelper helper;
            QStringList listed;
            // Exactly one certificate with a private key must be seen, the token's; digests are
            // lower-case hex from toHex, matching fingerprintOfPem.
            for (const QSslCertificate &c : helper.certificatesWithPrivateKey())
                listed << QString::fromLatin1(c.digest(QCryptographicHash::Sha1).toHex());
            QCOMPARE(listed, QStringList { fingerprint });
        }
        // No login has happened yet, so the token must report a normal PIN state.
        QCOMPARE(tokenPinState(found), TokenPinState::Normal);

        QString signature;
        QStringList errors;
        // signRaw returns 0 on success; the errors it collects only serve as the message if the
        // openssl check fails.
        QCOMPARE(signRaw(fingerprint, Pin, &signature, &errors, hash), 0);
        QVERIFY2(verifyRaw(cert, hash, "token message", signature), qPrintable(errors.join('\n')));

        CryptoHelper helper;
        helper.setHash(hash);
        QVariantMap params { { "password", Pin } };
        QStringList signatures;
        // The last argument 4 asks for a detached PKCS#7 signature, which verifyPkcs7 checks
        // against the same message.
        QCOMPARE(helper.SignMessages(fingerprint, { QByteArray("detached") }, signatures, params, 4), 0);
        QVERIFY(verifyPkcs7(cert, "detached", signatures.value(0)));
        // The signing call writes the provider it used back into params, which must be this token
        // provider.
        QCOMPARE(params.value("provider").toString(), QString(TokenProvider::ProviderName));
    }

    // A wrong PIN is tried once and fails with its own code; the token then warns of few attempts
    // left, and the right PIN still signs.
    void wrongPin()
    {
        QVERIFY(m_hsm->initToken("Signer", Pin));
        const QString cert = makeToolKey("Signer", "rsa:2048", "b2");
        QVERIFY(!cert.isEmpty());
        // The shim sits in front of SoftHSM2 and counts logins; newProvider makes the provider
        // pick up this module list.
        setModules({ shim() });
        newProvider();
        const QString fingerprint = fingerprintOfPem(cert);
        QString signature;
        QStringList errors;
        // A wrong PIN gives SCARD_W_WRONG_CHV with the text #token_pin_wrong and no signature.
        QCOMPARE(signRaw(fingerprint, "9999", &signature, &errors), int(win::SCARD_W_WRONG_CHV));
        QVERIFY(signature.isEmpty());
        QVERIFY(errors.contains("#token_pin_wrong"));
        // logins() counts the login calls the shim saw: the wrong PIN went to the token exactly
        // once.
        QCOMPARE(logins(), 1);
        QCOMPARE(signRaw(fingerprint, "", &signature, &errors), int(win::SCARD_W_WRONG_CHV));
        QCOMPARE(logins(), 1); // an empty PIN is never tried

        const auto store = CertStore::openSystemStore("MY");
        // After the failed login the token reports few tries left, yet the right PIN below still
        // signs.
        QCOMPARE(tokenPinState(store->findByFingerprint(fingerprint)), TokenPinState::CountLow);
        QCOMPARE(signRaw(fingerprint, Pin, &signature), 0);
        QVERIFY(verifyRaw(cert, "sha256", "token message", signature));
    }

    // A key pair put on the token as objects (pkcs11-tool --write-object of the private key and the
    // certificate) leaves no public key, and the private key stays hidden until login: the
    // certificate is offered on a token that requires login, and the login finds its key. Without a
    // key on the token it fails with its own text; an authority's certificate is not offered.
    void hiddenKeyCertificates_data()
    {
        // writeKey puts the private key on the token as an object, authority makes the certificate
        // a CA, and offered is whether "MY" must list it.
        QTest::addColumn<bool>("writeKey");
        QTest::addColumn<bool>("authority");
        QTest::addColumn<bool>("offered");
        QTest::newRow("key and certificate written as objects") << true << false << true;
        QTest::newRow("certificate with no key on the token") << false << false << true;
        QTest::newRow("authority certificate with no key") << false << true << false;
    }

    void hiddenKeyCertificates()
    {
        QFETCH(bool, writeKey);
        QFETCH(bool, authority);
        QFETCH(bool, offered);
        QVERIFY(m_hsm->initToken("Hidden", Pin));
        // The self-signed "ca" issues the user certificate below from ca.crt and ca.key.
        QVERIFY(makeSelfSigned(dir(), "ca", "/CN=Token Test CA"));
        const QString cert = dir() + "/user.crt";
        QVERIFY(
            openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir() + "/user.key", "-subj",
                        authority ? "/CN=Token Test Intermediate" : "/CN=Token user with a hidden key",
                        "-out", dir() + "/user.csr" })
                .ok());
        // The extension file decides the row: CA:TRUE with keyCertSign and cRLSign makes the
        // authority certificate that must not be offered; otherwise an end-user signing
        // certificate.
        QVERIFY(writeFile(dir() + "/user.ext",
            authority ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                      : "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"));
        QVERIFY(openssl({ "x509", "-req", "-in", dir() + "/user.csr", "-CA", dir() + "/ca.crt", "-CAkey",
                            dir() + "/ca.key", "-days", "30", "-extfile", dir() + "/user.ext", "-out", cert })
                    .ok());
        QVERIFY(openssl({ "x509", "-in", cert, "-outform", "DER", "-out", cert + ".der" }).ok());
        // Key and certificate are both written with the id d1, through a logged-in session on the
        // "Hidden" token.
        auto write = [&](const QString &file, const QString &type) {
            return m_hsm
                ->tool({ "--token-label", "Hidden", "--login", "--pin", Pin, "--write-object", file, "--type",
                    type, "--id", "d1" })
                .ok();
        };
        if (writeKey)
            QVERIFY(write(dir() + "/user.key", "privkey"));
        QVERIFY(write(cert + ".der", "cert"));
        // Before login the token shows the certificate alone.
        const QByteArray objects = m_hsm->tool({ "--token-label", "Hidden", "--list-objects" }).out;
        // Without login the object list must show neither a public nor a private key, only the
        // certificate.
        QVERIFY2(!objects.contains("Public Key Object") && !objects.contains("Private Key Object"),
            objects.constData());

        const QString fingerprint = fingerprintOfPem(cert);
        const auto store = CertStore::openSystemStore("MY");
        // Rows with no key still offer an end-user certificate; only the authority row stops here,
        // not listed.
        QCOMPARE(!store->findByFingerprint(fingerprint).isNull(), offered);
        if (!offered)
            return;
        QString signature;
        QStringList errors;
        if (!writeKey) {
            // With no private key, both signing paths fail with NTE_NO_KEY: the raw one with the
            // text #token_key_not_found, the detached one with an empty signature.
            QCOMPARE(signRaw(fingerprint, Pin, &signature, &errors), int(win::NTE_NO_KEY));
            QVERIFY(signature.isEmpty());
            QVERIFY2(errors.contains("#token_key_not_found"), qPrintable(errors.join('\n')));
            CryptoHelper helper;
            QVariantMap params { { "password", Pin } };
            QStringList signatures;
            QCOMPARE(helper.SignMessages(fingerprint, { QByteArray("detached") }, signatures, params, 4),
                int(win::NTE_NO_KEY));
            QVERIFY(signatures.value(0).isEmpty());
            return;
        }
        // A wrong PIN first must fail, proving the hidden key needs a real login; the right PIN
        // then signs.
        QCOMPARE(signRaw(fingerprint, "0000", &signature, &errors), int(win::SCARD_W_WRONG_CHV));
        QCOMPARE(signRaw(fingerprint, Pin, &signature, &errors), 0);
        QVERIFY2(verifyRaw(cert, "sha256", "token message", signature), qPrintable(errors.join('\n')));
        CryptoHelper helper;
        helper.setHash("sha256");
        QVariantMap params { { "password", Pin } };
        QStringList signatures;
        QCOMPARE(helper.SignMessages(fingerprint, { QByteArray("detached") }, signatures, params, 4), 0);
        QVERIFY(verifyPkcs7(cert, "detached", signatures.value(0)));
    }

    // The login state of a token is shared by every session of the module in the process: while one
    // of them is logged in, a login elsewhere still checks its PIN (a session of ours, and key
    // generation on the token).
    void loginChecksThePin_data()
    {
        // otherLoggedIn logs a first session in beforehand; through chooses a second session's
        // login or key generation with createKeyToken; expected is the CK_RV that must come back.
        QTest::addColumn<bool>("otherLoggedIn");
        QTest::addColumn<QString>("through");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<qulonglong>("expected");
        QTest::newRow("alone, right PIN") << false << "session" << Pin << qulonglong(CKR_OK);
        QTest::newRow("alone, wrong PIN") << false << "session"
                                          << "0000" << qulonglong(CKR_PIN_INCORRECT);
        QTest::newRow("another logged in, right PIN") << true << "session" << Pin << qulonglong(CKR_OK);
        QTest::newRow("another logged in, wrong PIN") << true << "session"
                                                      << "0000" << qulonglong(CKR_PIN_INCORRECT);
        QTest::newRow("another logged in, key generation with a wrong PIN")
            << true << "keygen"
            << "0000" << qulonglong(CKR_PIN_INCORRECT);
    }

    void loginChecksThePin()
    {
        QFETCH(bool, otherLoggedIn);
        QFETCH(QString, through);
        QFETCH(QString, pin);
        QFETCH(qulonglong, expected);
        QVERIFY(m_hsm->initToken("Shared", Pin));
        Pkcs11Module::LoadStatus status = Pkcs11Module::LoadStatus::Loaded;
        // The SoftHSM2 library is loaded directly here, not through the provider, so the test
        // talks to the token's sessions itself.
        const std::shared_ptr<Pkcs11Module> module = Pkcs11Module::loadFile(SoftHsm::modulePath(), &status);
        QVERIFY(module);
        std::vector<CK_SLOT_ID> slotIds;
        QCOMPARE(module->slotsWithToken(slotIds), CK_RV(CKR_OK));
        CK_SLOT_ID slot = 0;
        bool found = false;
        // Every slot with a token is checked and the one labelled "Shared" kept; with several
        // matches the last wins.
        for (CK_SLOT_ID candidate : slotIds) {
            CK_TOKEN_INFO info;
            if (module->tokenInfo(candidate, info) == CKR_OK
                && pkcs11Text(info.label, sizeof info.label) == "Shared") {
                slot = candidate;
                found = true;
            }
        }
        QVERIFY(found);
        CK_RV rv = CKR_OK;
        const std::unique_ptr<Pkcs11Session> other = module->openSession(slot, CKF_SERIAL_SESSION, &rv);
        QVERIFY(other);
        if (otherLoggedIn)
            QCOMPARE(other->login(CKU_USER, Pin.toUtf8()), CK_RV(CKR_OK));
        if (through == "session") {
            const std::unique_ptr<Pkcs11Session> session = module->openSession(slot, CKF_SERIAL_SESSION, &rv);
            QVERIFY(session);
            // Even when the other session has already logged the token in, a wrong PIN must still
            // give CKR_PIN_INCORRECT.
            QCOMPARE(qulonglong(session->login(CKU_USER, pin.toUtf8())), expected);
        } else {
            // TERNVIK_PKCS11_MODULES maps the name rtPKCS11.dll onto SoftHSM2's library before
            // createKeyToken runs.
            qputenv("TERNVIK_PKCS11_MODULES", "rtPKCS11.dll=" + SoftHsm::modulePath().toUtf8());
            Keylib::cert info;
            info.serial = 78;
            // The certificate data is valid from one minute ago for one day: notAfter = notBefore
            // + 86400 seconds.
            info.notBefore = QDateTime::currentSecsSinceEpoch() - 60;
            info.notAfter = info.notBefore + 86400;
            info.subject.commonName = "Never made";
            info.issuer = info.subject;
            const QString folder = dir() + "/keygen";
            QVERIFY(QDir().mkpath(folder));
            std::string error;
            // The token is named "SoftHSM v2\\Shared" and gets the row's PIN; the result is
            // compared as a CK_RV, and the folder must stay empty, so a refused login leaves no
            // files behind.
            const int result = Keylib::createKeyToken(QFile::encodeName(folder).constData(), error, info,
                "SoftHSM v2\\Shared", 2, pin.toUtf8().constData(), "", 2048, "", "", "", 0);
            QCOMPARE(qulonglong(result), expected);
            QVERIFY(QDir(folder).isEmpty());
        }
    }

    void pinStates_data()
    {
        // word is written to the shim's control file to put the token in a PIN state; loginsSeen
        // is what the shim must log to control().logins.
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("loginsSeen");
        // Locked and must-change states fail with their own codes and texts, and loginsSeen is
        // empty: no login reaches the token.
        QTest::newRow("locked") << "locked" << Pin << int(win::SCARD_W_CHV_BLOCKED) << "#token_pin_locked"
                                << int(TokenPinState::Locked) << "";
        QTest::newRow("must change") << "must-change" << Pin << int(win::ERROR_PASSWORD_MUST_CHANGE)
                                     << "#token_pin_must_change" << int(TokenPinState::MustChange) << "";
        // On the final try the right PIN is still sent once ("1234") and signs.
        QTest::newRow("final try") << "final-try" << Pin << 0 << "" << int(TokenPinState::FinalTry)
                                   << "1234\n";
        // With a PIN pad and no PIN given, signing succeeds and the shim logs a pad login instead
        // of a PIN.
        QTest::newRow("PIN pad, no PIN")
            << "pinpad=1234" << QString() << 0 << "" << int(TokenPinState::Normal) << "<pad>\n";
    }

    void pinStates()
    {
        QFETCH(QString, word);
        QFETCH(QString, pin);
        QFETCH(int, result);
        QFETCH(QString, text);
        QFETCH(int, state);
        QFETCH(QString, loginsSeen);
        QVERIFY(m_hsm->initToken("Signer", Pin));
        const QString cert = makeToolKey("Signer", "rsa:2048", "c3");
        QVERIFY(!cert.isEmpty());
        setModules({ shim() });
        newProvider();
        // The control word is written before the store opens, so the state read below already
        // reflects it.
        writeFile(control(), word.toUtf8());
        const QString fingerprint = fingerprintOfPem(cert);
        const auto store = CertStore::openSystemStore("MY");
        QCOMPARE(int(tokenPinState(store->findByFingerprint(fingerprint))), state);
        QString signature;
        QStringList errors;
        // A null PIN (PIN pad row) must still return the row's result code, here 0.
        QCOMPARE(signRaw(fingerprint, pin, &signature, &errors), result);
        if (result == 0)
            QVERIFY(verifyRaw(cert, "sha256", "token message", signature));
        else
            QVERIFY2(errors.contains(text), qPrintable(errors.join('\n')));
        // The login log must match exactly, one line per login the shim saw.
        QCOMPARE(QString::fromUtf8(readFile(control() + ".logins")), loginsSeen);
    }
};

QTEST_GUILESS_MAIN(TestTokenProviderKeys)
#include "tst_tokenprovider_keys.moc"
