// Key pairs on PKCS#11 tokens over SoftHSM2: PINs, the module shared across threads, labels,
// signature variants, failures, removed tokens and certificates signed by an issuer on a token.

#include "KeylibTest.h"

using namespace keylibtest;

// Qt Test runs each private slot as a test function, and a slot ending in _data supplies the rows
// that the slot of the same name fetches with QFETCH; each test builds its own SoftHsm in a fresh
// temporary directory under testRoot(), so tokens never carry over between tests or rows.
class TestKeylibToken : public KeylibTest
{
    Q_OBJECT

private slots:
    // Each row picks the token type and text appended to the slot name; the blank-and-tab row
    // still expects success, so trailing whitespace after the token label must not stop the slot
    // from matching.
    void tokenKeyWithRightPin_data()
    {
        QTest::addColumn<int>("tokenType");
        QTest::addColumn<QString>("requestedSuffix");
        QTest::newRow("type 2, PIN as given") << 2 << "";
        QTest::newRow("type 0, trailing blanks") << 0 << "  \t ";
        QTest::newRow("type 3") << 3 << "";
    }

    // Happy path: makes a key on the second of two tokens, then checks what landed on the token,
    // what was written to the folder, and that the certificate verifies against the token's own
    // public key.
    void tokenKeyWithRightPin()
    {
        QFETCH(int, tokenType);
        QFETCH(QString, requestedSuffix);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        // Two tokens; the one asked for is second in creation order.
        QVERIFY(hsm.initToken("Other", UserPin));
        QVERIFY(hsm.initToken("Mine", UserPin));
        mapAllToSoftHsm();
        const QString folder = dir.path() + "/keys";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray f = folder.toUtf8();
        // The slot text is the token model, a backslash, then the token label, as the failure rows
        // ("model must match too", "case-sensitive") also rely on.
        const QByteArray slot = ("SoftHSM v2\\Mine" + requestedSuffix).toUtf8();
        std::string error;
        // The three empty strings after the key size of 2048 are the issuer slot, issuer PIN and
        // issuer key name; left empty, the certificate is signed by the new key itself, which the
        // openssl verify below depends on.
        const int result = Keylib::createKeyToken(f.constData(), error, sampleCert(), slot.constData(),
            tokenType, UserPin, "", 2048, "", "", "", 6);
        QVERIFY2(result == 0, error.c_str());

        TokenContent mine;
        TokenContent other;
        QVERIFY(readToken("Mine", mine));
        QVERIFY(readToken("Other", other));
        // The token created first stays empty, so the slot is chosen by its label and not by its
        // position.
        QCOMPARE(other.publicKeys + other.privateKeys + other.certificates, 0);
        QCOMPARE(mine.publicKeys, 1);
        QCOMPARE(mine.privateKeys, 1);
        QCOMPARE(mine.certificates, 1);
        QCOMPARE(mine.privateLabel.size(), 10); // "tvk", HHMMSS and the terminating zero
        QVERIFY(QRegularExpression("^tvk\\d{6}$")
                    .match(QString::fromLatin1(mine.privateLabel.left(9)))
                    .hasMatch());
        QCOMPARE(mine.privateLabel.at(9), '\0');
        // The subject attribute is "iso" plus today's date in yyyyMMdd and a terminating zero, the
        // same zero-terminated form as the label.
        QCOMPARE(mine.privateSubject, "iso" + QDate::currentDate().toString("yyyyMMdd").toLatin1() + '\0');
        // CKA_ID holds the same bytes as the label, so the id passed to tokenPublicKey is enough
        // to locate the matching public key object.
        QCOMPARE(mine.privateId, mine.privateLabel);

        const QString certPath = QString::fromStdString(Keylib::certificatePath(f.constData()));
        ossl::X509Ptr fileCert = readCertificate(certPath);
        QVERIFY(fileCert);
        unsigned char *der = nullptr;
        // With der set to null, i2d_X509 allocates the buffer itself; the re-encoded file
        // certificate must equal the token's certificate object byte for byte.
        const int derSize = i2d_X509(fileCert.get(), &der);
        ossl::Bytes owned(der);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(der), derSize), mine.certificateDer);
        QCOMPARE(X509_get_signature_nid(fileCert.get()), int(NID_sha256WithRSAEncryption));
        // The certificate file is the only entry written to the key folder.
        QCOMPARE(folderEntries(folder).size(), 1);

        ossl::Pkey publicKey = tokenPublicKey(hsm, "Mine", mine.privateId);
        QVERIFY(publicKey);
        // Verifying with the token's public key shows that the private key on the token made the
        // signature.
        QCOMPARE(X509_verify(fileCert.get(), publicKey.get()), 1);
        // Using the certificate as its own CA file succeeds only if it is self-signed and
        // acceptable as a trust anchor.
        const ProcessResult verify = openssl({ "verify", "-CAfile", certPath, certPath });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        const ProcessResult text = openssl({ "x509", "-in", certPath, "-noout", "-text" });
        QVERIFY(!text.out.contains("Authority Key Identifier"));

        // The private key is listed only after login (private) and is never extractable.
        const ProcessResult anonymous = hsm.tool({ "--token-label", "Mine", "--list-objects" });
        QVERIFY(!anonymous.out.contains("Private Key Object"));
        const ProcessResult listed
            = hsm.tool({ "--token-label", "Mine", "--login", "--pin", UserPin, "--list-objects" });
        // The block runs from the private key's header to the next "Object"; searching from 20
        // characters on skips the "Object" inside this header, which starts 12 characters in, and
        // with no later object indexOf gives -1, so mid takes the rest of the output.
        const int privateAt = listed.out.indexOf("Private Key Object; RSA");
        QVERIFY2(privateAt >= 0, listed.out.constData());
        const QByteArray privateBlock
            = listed.out.mid(privateAt, listed.out.indexOf("Object", privateAt + 20) - privateAt);
        QVERIFY2(privateBlock.contains("never extractable"), privateBlock.constData());
        QVERIFY(privateBlock.contains("sign"));
    }

    // Users on several threads load and release one module at once: none finds it finalised under it.
    void moduleSharedAcrossThreads()
    {
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        mapAllToSoftHsm();
        // Atomic because all four threads increment it concurrently.
        std::atomic<int> failures { 0 };
        std::vector<std::thread> threads;
        // Four threads of 25 rounds each give 100 load, use and release cycles overlapping in
        // time.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&failures] {
                for (int i = 0; i < 25; ++i) {
                    Pkcs11Module::LoadStatus status;
                    std::shared_ptr<Pkcs11Module> module
                        = Pkcs11Module::load("isbc_pkcs11_main.dll", &status);
                    std::vector<CK_SLOT_ID> slotIds;
                    CK_RV rv = CKR_OK;
                    // Any failed step counts once and skips the rest of that round.
                    if (!module || module->slotsWithToken(slotIds) != CKR_OK || slotIds.empty()) {
                        ++failures;
                        continue;
                    }
                    // Declared after module, so at the end of each round the session is destroyed
                    // before this thread's reference to the module is dropped.
                    std::unique_ptr<Pkcs11Session> session
                        = module->openSession(slotIds.front(), CKF_SERIAL_SESSION, &rv);
                    CK_TOKEN_INFO info;
                    if (!session || module->tokenInfo(slotIds.front(), info) != CKR_OK)
                        ++failures;
                }
            });
        }
        // All threads are joined before failures is read, so every increment is counted.
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
    }

    // Labels are made from the clock; a second key within the same second waits for a free label.
    void secondKeyGetsItsOwnLabel()
    {
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        mapAllToSoftHsm();
        // The two calls run back to back on one token, usually within the same second, so both
        // would get the same clock-based label without the wait.
        for (const char *name : { "first", "second" }) {
            QVERIFY(QDir().mkpath(dir.path() + "/" + QString(name)));
            const QByteArray f = (dir.path() + "/" + QString(name)).toUtf8();
            std::string error;
            // Each call gets its own folder, so each writes its own certificate file while both
            // keys go to the same token.
            QCOMPARE(Keylib::createKeyToken(f.constData(), error, sampleCert(), "SoftHSM v2\\Mine", 2,
                         UserPin, "", 1024, "", "", "", 6),
                0);
        }
        TokenContent mine;
        QVERIFY(readToken("Mine", mine));
        QCOMPARE(mine.privateKeys, 2);
        QCOMPARE(mine.privateLabels.size(), 2);
        QCOMPARE(mine.certificates, 2);
    }

    // A token that refuses SHA-256 digests gets a certificate signed with SHA-1; the library of type 1
    // signs the bare digest instead of a DigestInfo.
    void tokenSignatureVariants_data()
    {
        QTest::addColumn<int>("tokenType");
        QTest::addColumn<QByteArray>("mapping");
        QTest::addColumn<int>("signatureAlgorithm");
        QTest::addColumn<bool>("digestInfo");
        // In this row rtPKCS11.dll is mapped to the module that refuses SHA-256; the other row
        // maps etpkcs11.dll to plain SoftHSM.
        QTest::newRow("SHA-256 refused") << 2 << QByteArray("rtPKCS11.dll=" REFUSE_SHA256_MODULE)
                                         << int(NID_sha1WithRSAEncryption) << true;
        QTest::newRow("type 1, bare digest")
            << 1 << QByteArray("etpkcs11.dll=") + Module << int(NID_sha256WithRSAEncryption) << false;
    }

    void tokenSignatureVariants()
    {
        QFETCH(int, tokenType);
        QFETCH(QByteArray, mapping);
        QFETCH(int, signatureAlgorithm);
        QFETCH(bool, digestInfo);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        // The row's mapping is followed by an rtPKCS11.dll entry for plain SoftHSM, and the whole
        // variable is replaced again before the token is read back.
        qputenv("TERNVIK_PKCS11_MODULES", mapping + ";rtPKCS11.dll=" + Module);
        const QByteArray f = (dir.path() + "/keys").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/keys"));
        std::string error;
        QCOMPARE(Keylib::createKeyToken(f.constData(), error, sampleCert(), "SoftHSM v2\\Mine", tokenType,
                     UserPin, "", 2048, "", "", "", 6),
            0);
        qputenv("TERNVIK_PKCS11_MODULES", "rtPKCS11.dll=" + QByteArray(Module));
        TokenContent mine;
        QVERIFY(readToken("Mine", mine));
        ossl::Pkey publicKey = tokenPublicKey(hsm, "Mine", mine.privateId);
        QVERIFY(publicKey);
        ossl::X509Ptr certificate
            = readCertificate(QString::fromStdString(Keylib::certificatePath(f.constData())));
        QVERIFY(certificate);
        QCOMPARE(X509_get_signature_nid(certificate.get()), signatureAlgorithm);
        // OpenSSL's standard RSA check expects a DigestInfo, so it returns 1 only in the
        // DigestInfo row; the bare-digest certificate fails it and leaves errors on the OpenSSL
        // error queue, which are cleared so later calls do not see them.
        QCOMPARE(X509_verify(certificate.get(), publicKey.get()), digestInfo ? 1 : 0);
        ERR_clear_error();

        // What the signature carries: the digest of the to-be-signed part, bare or in a DigestInfo.
        unsigned char *tbs = nullptr;
        const unsigned int tbsSize = Keylib::x509_get_CINF(certificate.get(), &tbs);
        ossl::Bytes ownedTbs(tbs);
        const QByteArray digest
            = QCryptographicHash::hash(QByteArray(reinterpret_cast<char *>(tbs), int(tbsSize)),
                signatureAlgorithm == NID_sha1WithRSAEncryption ? QCryptographicHash::Sha1
                                                                : QCryptographicHash::Sha256);
        const ASN1_BIT_STRING *signature = nullptr;
        X509_get0_signature(&signature, nullptr, certificate.get());
        ossl::PkeyCtx context(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
        // Verify-recover with PKCS#1 v1.5 padding removes the padding and returns exactly what the
        // token signed, so its content can be compared with the digest.
        QVERIFY(EVP_PKEY_verify_recover_init(context.get()) > 0);
        QVERIFY(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0);
        // 512 bytes holds the output for keys up to 4096 bits; with the 2048-bit keys here at most
        // 256 bytes come back, and recoveredSize is cut to the real length.
        QByteArray recovered(512, '\0');
        size_t recoveredSize = size_t(recovered.size());
        QVERIFY(EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char *>(recovered.data()),
                    &recoveredSize, signature->data, size_t(signature->length))
            > 0);
        recovered.resize(int(recoveredSize));
        QVERIFY(recovered.endsWith(digest));
        // A DigestInfo puts an ASN.1 header before the digest, so equal lengths mean a bare
        // digest, which is expected only when digestInfo is false.
        QCOMPARE(recovered.size() == digest.size(), !digestInfo);
    }

    // The wrong-PIN row expects 0xA0, the PKCS#11 value CKR_PIN_INCORRECT, returned as is; every
    // other failure here returns 1. Error texts are compared exactly, including the trailing
    // newline in two rows.
    void tokenFailures_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("tokenType");
        QTest::addColumn<bool>("brokenConf");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("expected");
        const QString softhsm = QString("rtPKCS11.dll=") + Module;
        QTest::newRow("wrong PIN") << softhsm << "SoftHSM v2\\Mine"
                                   << "9999" << 2 << false << 0xA0 << "Logging in failed.";
        QTest::newRow("slot not found") << softhsm << "SoftHSM v2\\Nobody" << UserPin << 2 << false << 1
                                        << "Slot for SoftHSM v2\\Nobody not found";
        QTest::newRow("model must match too")
            << softhsm << "Mine" << UserPin << 2 << false << 1 << "Slot for Mine not found";
        QTest::newRow("case-sensitive") << softhsm << "SoftHSM v2\\mine" << UserPin << 2 << false << 1
                                        << "Slot for SoftHSM v2\\mine not found";
        QTest::newRow("token type 4")
            << softhsm << "SoftHSM v2\\Mine" << UserPin << 4 << false << 1 << "Unknown token type 4";
        QTest::newRow("token type -1")
            << softhsm << "SoftHSM v2\\Mine" << UserPin << -1 << false << 1 << "Unknown token type -1";
        QTest::newRow("library missing")
            << "rtPKCS11.dll=/nonexistent/lib.so"
            << "SoftHSM v2\\Mine" << UserPin << 2 << false << 1 << "Loading library etpkcs11.dll failed.\n";
        QTest::newRow("not a PKCS#11 library") << "rtPKCS11.dll=libz.so.1"
                                               << "SoftHSM v2\\Mine" << UserPin << 2 << false << 1
                                               << "Getting GetFunctionList function failed.\n";
        // This row keeps the working mapping but points SOFTHSM2_CONF at a file that does not
        // exist, so initialising the library fails.
        QTest::newRow("C_Initialize fails") << softhsm << "SoftHSM v2\\Mine" << UserPin << 2 << true << 1
                                            << "Initializing library rtPKCS11.dll is failed.";
    }

    void tokenFailures()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, slot);
        QFETCH(QString, pin);
        QFETCH(int, tokenType);
        QFETCH(bool, brokenConf);
        QFETCH(int, result);
        QFETCH(QString, expected);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        // The row's mapping replaces the whole variable, so a row with a bad library path leaves
        // no working entry.
        qputenv("TERNVIK_PKCS11_MODULES", mapping.toUtf8());
        if (brokenConf)
            qputenv("SOFTHSM2_CONF", (dir.path() + "/missing.conf").toUtf8());
        const QString folder = dir.path() + "/keys";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray f = folder.toUtf8();
        const QByteArray s = slot.toUtf8();
        const QByteArray p = pin.toUtf8();
        std::string error;
        QCOMPARE(Keylib::createKeyToken(f.constData(), error, sampleCert(), s.constData(), tokenType,
                     p.constData(), "", 2048, "", "", "", 6),
            result);
        QCOMPARE(QString::fromStdString(error), expected);
        // No failure may leave anything in the key folder.
        QVERIFY(folderEntries(folder).isEmpty());
        // The real configuration is restored so the token can be read back.
        if (brokenConf)
            qputenv("SOFTHSM2_CONF", (dir.path() + "/softhsm2.conf").toUtf8());
        TokenContent mine;
        // The token is read back only for rows whose mapping equals softhsmMapping(), since other
        // mappings cannot load the token library.
        if (mapping == softhsmMapping()) {
            QVERIFY(readToken("Mine", mine));
            // Nothing generated when the call ended before key generation.
            QCOMPARE(mine.privateKeys, 0);
        }
    }

    // The token is listed, then removed before the key is made; the lister may still hold the module
    // (as the engine library does while the key generation dialog is open).
    void tokenRemovedBeforeUse_data()
    {
        QTest::addColumn<bool>("listerHoldsModule");
        QTest::newRow("module released after listing") << false;
        QTest::newRow("module still held by the lister") << true;
    }

    void tokenRemovedBeforeUse()
    {
        QFETCH(bool, listerHoldsModule);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Gone", UserPin));
        mapAllToSoftHsm();
        Pkcs11Module::LoadStatus status;
        // The lister loads the module and lists slots while the token still exists.
        std::shared_ptr<Pkcs11Module> lister = Pkcs11Module::load("rtPKCS11.dll", &status);
        QVERIFY(lister);
        std::vector<CK_SLOT_ID> slotIds;
        QCOMPARE(lister->slotsWithToken(slotIds), CKR_OK);
        QVERIFY(!slotIds.empty());
        // In the first row the lister's reference is dropped before the token is deleted; in the
        // second it stays held through the deletion and the createKeyToken call.
        if (!listerHoldsModule)
            lister.reset();
        // Deleting after the listing means any slot list cached while the module stayed loaded no
        // longer matches the token.
        QVERIFY(hsm.deleteToken("Gone"));
        const QByteArray f = (dir.path() + "/keys").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/keys"));
        std::string error;
        const int result = Keylib::createKeyToken(
            f.constData(), error, sampleCert(), "SoftHSM v2\\Gone", 2, UserPin, "", 2048, "", "", "", 6);
        QCOMPARE(result, 1);
        QVERIFY(folderEntries(dir.path() + "/keys").isEmpty());
        // The failed call must close every session it opened, even when the module is still held.
        QCOMPARE(Pkcs11Session::liveSessions(), 0);
        QCOMPARE(error, std::string("Slot for SoftHSM v2\\Gone not found"));
        lister.reset();
    }

    // Makes a self-signed key on an issuer token, then keys on a user token whose certificates
    // that issuer's key signs, both with and without the issuer's public key object on the token,
    // and finally the two issuer-side failures.
    void tokenKeySignedByIssuer()
    {
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        // The issuer token has its own PIN, so a call that used the user PIN for the issuer could
        // not log in there.
        QVERIFY(hsm.initToken("Issuer", "5555"));
        QVERIFY(hsm.initToken("User", UserPin));
        mapAllToSoftHsm();
        QVERIFY(QDir().mkpath(dir.path() + "/issuer"));
        QVERIFY(QDir().mkpath(dir.path() + "/user"));
        const QByteArray issuerFolder = (dir.path() + "/issuer").toUtf8();
        const QByteArray userFolder = (dir.path() + "/user").toUtf8();
        std::string error;
        QCOMPARE(Keylib::createKeyToken(issuerFolder.constData(), error, sampleCert("Issuer CA", 1),
                     "SoftHSM v2\\Issuer", 2, "5555", "", 2048, "", "", "", 6),
            0);

        // The issuer's key name: its subject text, ":" and its label without "tvk".
        std::shared_ptr<Pkcs11Module> keep;
        QByteArray issuerLabel;
        QByteArray issuerSubject;
        QByteArray issuerId;
        {
            Pkcs11Module::LoadStatus status;
            keep = Pkcs11Module::load("rtPKCS11.dll", &status);
            std::vector<CK_SLOT_ID> slotIds;
            keep->slotsWithToken(slotIds);
            for (CK_SLOT_ID slot : slotIds) {
                CK_TOKEN_INFO info;
                keep->tokenInfo(slot, info);
                // CK_TOKEN_INFO labels are fixed-width, blank-padded fields, so they are converted
                // to text before comparing.
                if (platform::pkcs11Text(info.label, sizeof info.label) != "Issuer")
                    continue;
                CK_RV rv;
                auto session = keep->openSession(slot, CKF_SERIAL_SESSION, &rv);
                QVERIFY(session);
                QCOMPARE(session->login(CKU_USER, "5555"), CKR_OK);
                CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
                CK_ATTRIBUTE search = { CKA_CLASS, &privateClass, sizeof privateClass };
                std::vector<CK_OBJECT_HANDLE> found;
                QCOMPARE(session->findObjects(&search, 1, found), CKR_OK);
                QCOMPARE(int(found.size()), 1);
                issuerLabel = attribute(*session, found.front(), CKA_LABEL);
                issuerSubject = attribute(*session, found.front(), CKA_SUBJECT);
                issuerId = attribute(*session, found.front(), CKA_ID);
            }
        }
        // A user of the module who still holds it: the call below must not finalise it under us.
        QVERIFY(keep);
        // Both attributes end in a zero byte, so constData reads them as C strings; skipping 3
        // bytes drops "tvk", giving for example "isoYYYYMMDD" + ":" + "HHMMSS".
        const std::string keyName
            = std::string(issuerSubject.constData()) + ":" + std::string(issuerLabel.constData() + 3);

        // The last three text arguments now name the issuer slot, the issuer PIN and the issuer
        // key name, so the issuer's private key signs the user's certificate.
        QCOMPARE(
            Keylib::createKeyToken(userFolder.constData(), error, sampleCert("Issued", 2), "SoftHSM v2\\User",
                2, UserPin, "", 2048, "SoftHSM v2\\Issuer", "5555", keyName.c_str(), 6),
            0);
        std::vector<CK_SLOT_ID> stillThere;
        // After the call, the module held by keep still answers and is the only live module, so
        // the call neither finalised it nor left a module of its own loaded.
        QCOMPARE(keep->slotsWithToken(stillThere), CKR_OK);
        QCOMPARE(Pkcs11Module::liveModules(), 1);
        keep.reset();

        ossl::X509Ptr issued
            = readCertificate(QString::fromStdString(Keylib::certificatePath(userFolder.constData())));
        QVERIFY(issued);
        ossl::Pkey issuerKey = tokenPublicKey(hsm, "Issuer", issuerId);
        QVERIFY(issuerKey);
        // The issued certificate verifies with the issuer's public key and not with the user's own
        // key.
        QCOMPARE(X509_verify(issued.get(), issuerKey.get()), 1);
        TokenContent user;
        QVERIFY(readToken("User", user));
        ossl::Pkey userKey = tokenPublicKey(hsm, "User", user.privateId);
        QVERIFY(userKey);
        QCOMPARE(X509_verify(issued.get(), userKey.get()), 0);
        // Only the user's own certificate is stored on the user token.
        QCOMPARE(user.certificates, 1);
        TokenContent issuer;
        QVERIFY(readToken("Issuer", issuer, "5555"));
        QCOMPARE(issuer.privateKeys, 1); // no key made on the issuer's token
        QCOMPARE(issuer.certificates, 1);

        // Without the issuer's public key object the check runs in software with its certificate.
        QVERIFY(hsm.tool({ "--token-label", "Issuer", "--login", "--pin", "5555", "--delete-object", "--type",
                             "pubkey", "--id", QString::fromLatin1(issuerId.toHex()) })
                    .ok());
        const QByteArray soft = (dir.path() + "/soft").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/soft"));
        QCOMPARE(Keylib::createKeyToken(soft.constData(), error, sampleCert("Soft", 4), "SoftHSM v2\\User", 2,
                     UserPin, "", 2048, "SoftHSM v2\\Issuer", "5555", keyName.c_str(), 6),
            0);
        ossl::X509Ptr softIssued
            = readCertificate(QString::fromStdString(Keylib::certificatePath(soft.constData())));
        QVERIFY(softIssued);
        // The certificate signed in the fallback case still verifies with the issuer's public key
        // read earlier.
        QCOMPARE(X509_verify(softIssued.get(), issuerKey.get()), 1);

        // An issuer key name that is not on the issuer's token: nothing written to the folder.
        const QByteArray other = (dir.path() + "/other").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/other"));
        // The key name has the right form but matches no key on the issuer token, so the call
        // returns 1 with the error below.
        QCOMPARE(Keylib::createKeyToken(other.constData(), error, sampleCert("X", 3), "SoftHSM v2\\User", 2,
                     UserPin, "", 2048, "SoftHSM v2\\Issuer", "5555", "iso20000101:000000", 6),
            1);
        QCOMPARE(error, std::string("Issuer key iso20000101:000000 not found"));
        QVERIFY(folderEntries(dir.path() + "/other").isEmpty());
        // A wrong issuer PIN is 1, not the PKCS#11 code.
        QCOMPARE(Keylib::createKeyToken(other.constData(), error, sampleCert("X", 3), "SoftHSM v2\\User", 2,
                     UserPin, "", 2048, "SoftHSM v2\\Issuer", "0000", keyName.c_str(), 6),
            1);
        // The error text is the same one the user-PIN failure gives.
        QCOMPARE(error, std::string("Logging in failed."));
    }
};

// Generates main with a QCoreApplication and no GUI, then runs every test slot of the class.
QTEST_GUILESS_MAIN(TestKeylibToken)
#include "tst_keylib_token.moc"
