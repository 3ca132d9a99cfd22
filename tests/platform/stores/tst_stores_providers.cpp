// Crypto providers and key containers: the hashes each provider takes, key spec and PIN, the byte
// order of signatures, signed messages and truncated containers.

#include "StoresTest.h"

using namespace storestest;

class TestStoresProviders : public StoresTest
{
    Q_OBJECT

private slots:
    // Each row pairs a provider with its own provider type and says whether createHash must
    // succeed. The base provider takes only MD5 and SHA-1, the AES provider also takes SHA-256,
    // and neither provider takes the GOST hashes.
    void providersAcceptTheirHashes_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<quint32>("type");
        QTest::addColumn<quint32>("algId");
        QTest::addColumn<bool>("accepted");
        const QString base = QLatin1String(providers::BaseRsaProviderName);
        const QString aes = QLatin1String(providers::EnhancedRsaAesProviderName);
        QTest::newRow("type 1 md5") << base << win::PROV_RSA_FULL << win::CALG_MD5 << true;
        QTest::newRow("type 1 sha1") << base << win::PROV_RSA_FULL << win::CALG_SHA1 << true;
        QTest::newRow("type 1 sha256") << base << win::PROV_RSA_FULL << win::CALG_SHA_256 << false;
        QTest::newRow("type 1 gost") << base << win::PROV_RSA_FULL << win::CALG_GR3411 << false;
        QTest::newRow("aes md5") << aes << win::PROV_RSA_AES << win::CALG_MD5 << true;
        QTest::newRow("aes sha1") << aes << win::PROV_RSA_AES << win::CALG_SHA1 << true;
        QTest::newRow("aes sha256") << aes << win::PROV_RSA_AES << win::CALG_SHA_256 << true;
        QTest::newRow("aes gost") << aes << win::PROV_RSA_AES << win::CALG_GR3411 << false;
        QTest::newRow("aes gost 2012") << aes << win::PROV_RSA_AES << win::CALG_GR3411_2012_256 << false;
    }

    void providersAcceptTheirHashes()
    {
        QFETCH(QString, provider);
        QFETCH(quint32, type);
        QFETCH(quint32, algId);
        QFETCH(bool, accepted);
        // An empty container name with CRYPT_VERIFYCONTEXT gives a context without keys, which is
        // enough for hashing.
        auto context = providers::acquireContext({}, provider, type, win::CRYPT_VERIFYCONTEXT);
        QVERIFY(context);
        QByteArray name;
        QVERIFY(context->getParam(win::PP_NAME, &name));
        // PP_NAME comes back in the local 8-bit encoding with its terminating zero byte included,
        // so the expected value appends '\0'.
        QCOMPARE(name, provider.toLocal8Bit() + '\0');
        const auto hash = context->createHash(algId);
        QCOMPARE(hash != nullptr, accepted);
        // A refused algorithm leaves NTE_BAD_ALGID as the last error. An accepted one reports its
        // digest length in bytes: 16 for MD5, 20 for SHA-1 and 32 for SHA-256.
        if (!accepted)
            QCOMPARE(lastError(), win::NTE_BAD_ALGID);
        else
            QCOMPARE(hash->hashSize(), algId == win::CALG_MD5 ? 16 : algId == win::CALG_SHA1 ? 20 : 32);
    }

    // Follows one container through its life: a missing one fails to open, it is created once, a
    // second creation is refused, and a PIN is set before the key is generated. The key is then
    // used through the other provider with no PIN, a wrong PIN and the right one.
    void containersKeySpecAndPin()
    {
        const QString base = QLatin1String(providers::BaseRsaProviderName);
        const QString aes = QLatin1String(providers::EnhancedRsaAesProviderName);
        // Flags 0 opens only an existing container; "nobody" was never created, so the call fails
        // with NTE_BAD_KEYSET.
        QVERIFY(!providers::acquireContext("nobody", base, win::PROV_RSA_FULL, 0));
        QCOMPARE(lastError(), win::NTE_BAD_KEYSET);
        auto created = providers::acquireContext("pinned", base, win::PROV_RSA_FULL, win::CRYPT_NEWKEYSET);
        QVERIFY(created);
        // CRYPT_NEWKEYSET on a name that already exists fails with NTE_EXISTS instead of reopening
        // the container.
        QVERIFY(!providers::acquireContext("pinned", base, win::PROV_RSA_FULL, win::CRYPT_NEWKEYSET));
        QCOMPARE(lastError(), win::NTE_EXISTS);
        // The PIN is passed with its terminating zero, hence the explicit length 5. It is set
        // before generateKey so that the key is written encrypted, as the next two checks require.
        QVERIFY(created->setParam(win::PP_SIGNATURE_PIN, QByteArray("1234\0", 5)));
        QVERIFY(created->generateKey(win::AT_SIGNATURE, 1024, false));
        QVERIFY(!readFile(SoftwareProvider::containerPath("pinned")).contains("BEGIN PRIVATE KEY"));
        QVERIFY(readFile(SoftwareProvider::containerPath("pinned")).contains("BEGIN ENCRYPTED PRIVATE KEY"));

        // The same container through the other provider; the PIN is needed to sign.
        auto opened = providers::acquireContext("pinned", aes, win::PROV_RSA_AES, 0);
        QVERIFY(opened);
        // The reopened container reports the key pair it holds, which is the signature key
        // generated above.
        QCOMPARE(opened->keySpec(), win::AT_SIGNATURE);
        auto hash = opened->createHash(win::CALG_SHA_256);
        QVERIFY(hash && hash->hashData("data"));
        QByteArray signature;
        // The fresh context has no PIN set yet, so signing fails with SCARD_W_WRONG_CHV; a wrong
        // PIN fails with the same code.
        QVERIFY(!opened->signHash(*hash, win::AT_SIGNATURE, &signature));
        QCOMPARE(lastError(), win::SCARD_W_WRONG_CHV);
        QVERIFY(opened->setParam(win::PP_SIGNATURE_PIN, QByteArray("9999\0", 5)));
        QVERIFY(!opened->signHash(*hash, win::AT_SIGNATURE, &signature));
        QCOMPARE(lastError(), win::SCARD_W_WRONG_CHV);
        QVERIFY(opened->setParam(win::PP_SIGNATURE_PIN, QByteArray("1234\0", 5)));
        // With the right PIN, asking for the key-exchange key gives NTE_NO_KEY, because the
        // container holds only a signature key.
        QVERIFY(!opened->signHash(*hash, win::AT_KEYEXCHANGE, &signature));
        QCOMPARE(lastError(), win::NTE_NO_KEY);
        QVERIFY(opened->signHash(*hash, win::AT_SIGNATURE, &signature));
        // A 1024-bit RSA key gives a 128-byte signature.
        QCOMPARE(signature.size(), 128);
        // Signing finishes the hash, so feeding it more data afterwards fails with
        // NTE_BAD_HASH_STATE.
        QVERIFY(!hash->hashData("more"));
        QCOMPARE(lastError(), win::NTE_BAD_HASH_STATE);

        // A name that would leave the folder stays inside it.
        const QString odd = QStringLiteral("../../escape/me");
        QVERIFY(providers::acquireContext(odd, base, win::PROV_RSA_FULL, win::CRYPT_NEWKEYSET));
        // The container's directory must be the containers folder under the platform root. The
        // dummy file name "x" gives absolutePath that folder to compare with.
        QVERIFY(QFileInfo(SoftwareProvider::containerPath(odd)).absolutePath()
            == QFileInfo(platformRoot() + "/containers/x").absolutePath());
        // Nothing was created at the place the relative name points to, outside the root.
        QVERIFY(!QFile::exists(platformRoot() + "/../escape"));
    }

    // Each hash algorithm is paired with the digest name the openssl tool uses, which verifyRaw
    // receives.
    void hashSignatureComesLeastSignificantByteFirst_data()
    {
        QTest::addColumn<quint32>("algId");
        QTest::addColumn<QString>("md");
        QTest::newRow("sha1") << win::CALG_SHA1 << "sha1";
        QTest::newRow("sha256") << win::CALG_SHA_256 << "sha256";
        QTest::newRow("md5") << win::CALG_MD5 << "md5";
    }

    // Imports a PKCS#12 into the MY store, finds the certificate's key container, reopens it
    // through the AES provider and signs. The returned signature bytes are the reverse of what
    // OpenSSL verifies.
    void hashSignatureComesLeastSignificantByteFirst()
    {
        QFETCH(quint32, algId);
        QFETCH(QString, md);
        // makePkcs12 returns the certificate's SHA-1 fingerprint in hex, used to find the
        // certificate in the store and to delete it at the end.
        const QString fp = makePkcs12("lsb", "LSB");
        // The import tool reads the PKCS#12 password from standard input.
        QVERIFY(tool({ "import", dir() + "/lsb.p12" }, "secret\n").ok());
        const CertContext cert
            = CertStore::openSystemStore("MY")->findBySha1(QByteArray::fromHex(fp.toLatin1()));
        quint32 keySpec = 0;
        // keySpec receives the key slot that holds the certificate's private key.
        const auto context = providers::acquireCertificatePrivateKey(cert, 0, &keySpec);
        QVERIFY(context);
        auto aes = providers::acquireContext(context->containerName(),
            QLatin1String(providers::EnhancedRsaAesProviderName), win::PROV_RSA_AES, 0);
        QVERIFY(aes);
        // The data has non-ASCII bytes and an embedded zero; the explicit length 16 keeps the
        // bytes after the zero.
        const QByteArray data("\xcf\xf0\xe8\xe2\xe5\xf2 bytes \x00\x01", 16);
        auto hash = aes->createHash(algId);
        QVERIFY(hash && hash->hashData(data));
        QByteArray signature;
        // Signing with AT_SIGNATURE fails, so only the keySpec reported for the certificate finds
        // the imported key.
        QVERIFY(!aes->signHash(*hash, win::AT_SIGNATURE, &signature));
        QVERIFY(aes->signHash(*hash, keySpec, &signature));
        // As returned, the signature fails under OpenSSL; reversed into
        // most-significant-byte-first order, it verifies.
        QVERIFY(!verifyRaw(dir() + "/lsb.crt", md, data, signature));
        QVERIFY(verifyRaw(dir() + "/lsb.crt", md, data, reversed(signature)));
        // Deleting the certificate lets the next data row start from the same store.
        QVERIFY(tool({ "delete", fp }).ok());
    }

    // Each row gives the hash OID, whether the content is detached, whether the signer certificate
    // is embedded, and the expected last error, with 0 for success. The SHA-1 and SHA-256 digest
    // OIDs and the sha256WithRSAEncryption signature OID are accepted. An empty OID, an
    // unregistered one and a GOST one fail with CRYPT_E_UNKNOWN_ALGO.
    void signedMessages_data()
    {
        QTest::addColumn<QByteArray>("hashOid");
        QTest::addColumn<bool>("detached");
        QTest::addColumn<bool>("includeCert");
        QTest::addColumn<quint32>("error");
        QTest::newRow("sha1 detached") << QByteArray("1.3.14.3.2.26") << true << false << 0u;
        QTest::newRow("sha256 detached") << QByteArray("2.16.840.1.101.3.4.2.1") << true << false << 0u;
        QTest::newRow("sha256 signature OID attached with cert")
            << QByteArray("1.2.840.113549.1.1.11") << false << true << 0u;
        QTest::newRow("null OID") << QByteArray() << true << false << win::CRYPT_E_UNKNOWN_ALGO;
        QTest::newRow("unknown OID") << QByteArray("1.2.3.4") << true << false << win::CRYPT_E_UNKNOWN_ALGO;
        QTest::newRow("GOST OID") << QByteArray("1.2.643.2.2.9") << true << false
                                  << win::CRYPT_E_UNKNOWN_ALGO;
    }

    void signedMessages()
    {
        QFETCH(QByteArray, hashOid);
        QFETCH(bool, detached);
        QFETCH(bool, includeCert);
        QFETCH(quint32, error);
        const QString fp = makePkcs12("cms", "CMS Signer");
        QVERIFY(tool({ "import", dir() + "/cms.p12" }, "secret\n").ok());
        SignMessageParams params;
        params.signer = CertStore::openSystemStore("MY")->findBySha1(QByteArray::fromHex(fp.toLatin1()));
        params.hashAlgorithmOid = hashOid;
        if (includeCert)
            params.includedCertificates << params.signer;
        QByteArray message;
        // The content goes in as two pieces; what is signed is their concatenation, "first
        // second".
        const bool ok = signMessage(params, detached, { "first ", "second" }, &message);
        QCOMPARE(ok, error == 0);
        if (!ok) {
            QCOMPARE(lastError(), error);
        } else {
            writeFile(dir() + "/cms.sig", message);
            writeFile(dir() + "/cms.msg", "first second");
            // -noverify skips the chain check of the self-signed signer, and -binary keeps the
            // content bytes unchanged.
            QStringList args { "cms", "-verify", "-binary", "-inform", "DER", "-in", dir() + "/cms.sig",
                "-noverify" };
            // A detached signature carries no content, so openssl gets the file that holds it.
            if (detached)
                args << "-content" << dir() + "/cms.msg";
            // Without an embedded certificate, openssl needs the signer's certificate from a file.
            if (!includeCert)
                args << "-certfile" << dir() + "/cms.crt";
            const ProcessResult verified = openssl(args);
            QVERIFY2(verified.ok(), verified.err.constData());
            QCOMPARE(verified.out, QByteArray("first second"));
            // Without attributes the signer's signature is the plain signature of the content.
            QByteArray signature;
            bool attributes = true;
            // attributes starts as true, so the next check shows that the parse really cleared it.
            QVERIFY(firstSignerSignature(message, &signature, &attributes));
            QVERIFY(!attributes);
            // Only the SHA-1 OID starts with 1.3.14. Both SHA-256 rows, including the one given
            // the signature OID, are checked as sha256.
            QVERIFY(verifyRaw(dir() + "/cms.crt", hashOid.startsWith("1.3.14") ? "sha1" : "sha256",
                "first second", signature));
        }
        // This also runs for failing rows, so each row leaves the store as it found it.
        QVERIFY(tool({ "delete", fp }).ok());
    }

    // Damages an imported certificate's key container in two ways: by cutting it short, and by
    // replacing it with another certificate's container.
    void truncatedContainerIsRefused()
    {
        const QString fp = makePkcs12("trunc", "Truncated");
        QVERIFY(tool({ "import", dir() + "/trunc.p12" }, "secret\n").ok());
        const CertContext cert
            = CertStore::openSystemStore("MY")->findBySha1(QByteArray::fromHex(fp.toLatin1()));
        // The container file is located through the key provider info stored with the certificate.
        const QString path = SoftwareProvider::containerPath(cert.keyProvInfo().containerName);
        const QByteArray full = readFile(path);
        // The cut lengths are 40 bytes short of full, half, 30 bytes and empty. Each cut must be
        // refused with NTE_BAD_KEYSET.
        for (const int length : { int(full.size()) - 40, int(full.size()) / 2, 30, 0 }) {
            QVERIFY(writeFile(path, full.left(length)));
            // The length is the failure message, so a failure shows which cut was accepted.
            QVERIFY2(!providers::acquireCertificatePrivateKey(cert, 0), qPrintable(QString::number(length)));
            QCOMPARE(lastError(), win::NTE_BAD_KEYSET);
            // A refused container is left as it was, neither repaired nor deleted.
            QCOMPARE(readFile(path), full.left(length));
        }
        // A container with another key than the certificate's.
        QVERIFY(makeSelfSigned(dir(), "stranger", "/CN=Stranger"));
        // Bundles the stranger's key and certificate with the password x, which the import then
        // reads from standard input.
        QVERIFY(openssl({ "pkcs12", "-export", "-inkey", dir() + "/stranger.key", "-in",
                            dir() + "/stranger.crt", "-out", dir() + "/stranger.p12", "-passout", "pass:x" })
                    .ok());
        QVERIFY(tool({ "import", dir() + "/stranger.p12" }, "x\n").ok());
        // The stranger's store entry is found by the SHA-1 of its own certificate file.
        const CertContext stranger = CertStore::openSystemStore("MY")->findBySha1(
            CertContext::fromPem(readFile(dir() + "/stranger.crt")).sha1());
        QVERIFY(QFile::remove(path));
        // The stranger's intact container now sits under the first certificate's container name.
        QVERIFY(QFile::copy(SoftwareProvider::containerPath(stranger.keyProvInfo().containerName), path));
        QVERIFY(!providers::acquireCertificatePrivateKey(cert, 0));
        // A whole container whose key does not match the certificate fails with
        // NTE_BAD_PUBLIC_KEY, not NTE_BAD_KEYSET.
        QCOMPARE(lastError(), win::NTE_BAD_PUBLIC_KEY);
    }
};

QTEST_MAIN(TestStoresProviders)
#include "tst_stores_providers.moc"
