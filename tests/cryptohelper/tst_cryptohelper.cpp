/*
 * Drives CryptoHelper's lookup, signing and window-closing calls and the store certificate dialogs
 * against certificates that the tests create with openssl. Each certificate is then either
 * imported with the store tool or put into "MY" with its key held by an in-process test provider.
 * Raw signatures are checked with openssl dgst and detached PKCS#7 ones with openssl cms. The
 * store, the test root and the registered providers persist between slots, so order matters:
 * initTestCase imports the signer and the refused certificate, and later slots rely on what
 * earlier ones left behind, such as Keyless. A CapturingLogger collects log lines and is reset
 * before each slot.
 */
#include "signing/CryptoHelper.h"
#include "ui/StoreCertificateDialogs.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/desktop/WindowLayer.h"
#include "platform/files/PlatformRoot.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/SoftwareProvider.h"
#include "signing/SafePerformer.h"

#include "CapturingLogger.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTextCodec>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <openssl/pem.h>

using namespace platform;
using namespace testsupport;

namespace {

// All generated keys, certificates and scratch files live under the shared test root.
QString dir()
{
    return testRoot();
}

// Wraps name.key and name.crt into a PKCS#12 file protected with "secret" and imports it with the
// store tool, feeding input to the tool's standard input. The default input answers the password
// prompt, while the PIN test passes "secret\n4321\n" together with --pin. Tool errors are printed
// before false is returned.
bool importWithTool(const QString &name, const QByteArray &input = "secret\n", const QStringList &extra = {})
{
    const QString base = dir() + "/" + name;
    if (!openssl({ "pkcs12", "-export", "-inkey", base + ".key", "-in", base + ".crt", "-out", base + ".p12",
                     "-passout", "pass:secret" })
             .ok())
        return false;
    const ProcessResult result = runProcess(
        binaryPath("src/platform/ternvik-store"), QStringList { "import", base + ".p12" } + extra, input);
    if (!result.ok())
        qWarning() << result.err;
    return result.ok();
}

// The SHA-1 hex fingerprint is the key that CryptoHelper and the dialogs use to find a
// certificate.
QString fingerprintOf(const QString &name)
{
    return CertContext::fromPem(readFile(dir() + "/" + name + ".crt")).sha1Hex();
}

// Extracts the certificate's public key, writes the data and the Base64-decoded signature to fixed
// scratch files, and lets openssl dgst verify them with the named digest. Returns true only if
// every step succeeds. The scratch files are overwritten on each call.
bool verifyRaw(const QString &name, const QString &md, const QByteArray &data, const QString &base64)
{
    const QString pub = dir() + "/verify.pub";
    if (!openssl({ "x509", "-in", dir() + "/" + name + ".crt", "-pubkey", "-noout", "-out", pub }).ok())
        return false;
    writeFile(dir() + "/verify.data", data);
    writeFile(dir() + "/verify.sig", QByteArray::fromBase64(base64.toLatin1()));
    return openssl(
        { "dgst", "-" + md, "-verify", pub, "-signature", dir() + "/verify.sig", dir() + "/verify.data" })
        .ok();
}

// The signature is DER CMS with detached content. -noverify skips chain building for the
// self-signed certificates. The certificate comes from -certfile because the message carries none.
// The recovered content is written to cms.out.
ProcessResult verifyDetached(const QString &name, const QByteArray &data, const QString &base64)
{
    writeFile(dir() + "/cms.data", data);
    writeFile(dir() + "/cms.sig", QByteArray::fromBase64(base64.toLatin1()));
    return openssl({ "cms", "-verify", "-binary", "-inform", "DER", "-in", dir() + "/cms.sig", "-content",
        dir() + "/cms.data", "-certfile", dir() + "/" + name + ".crt", "-noverify", "-out",
        dir() + "/cms.out" });
}

// A provider that a test registers: it keeps its keys in PEM files of the test, so the software
// providers cannot open its containers. It can refuse SHA-256 and block its hash signing.
class TestProvider : public CryptoProvider
{
public:
    // With sha256 false, contexts refuse SHA-256. With a gate, each signHash waits for one permit.
    TestProvider(QString name, bool sha256, std::shared_ptr<QSemaphore> gate = {})
        : m_name(std::move(name))
        , m_sha256(sha256)
        , m_gate(std::move(gate))
    {
    }
    QString name() const override { return m_name; }
    quint32 type() const override { return win::PROV_RSA_FULL; }
    // The container name is taken as the path of a PEM key file.
    Result<std::shared_ptr<ProviderContext>> acquireContext(const QString &container, quint32) override;

    // These fields are public so that TestContext can copy them.
    QString m_name;
    bool m_sha256;
    std::shared_ptr<QSemaphore> m_gate;
};

class TestContext : public ProviderContext
{
public:
    TestContext(const TestProvider &provider, const QString &keyPath)
        : m_name(provider.m_name)
        , m_sha256(provider.m_sha256)
        , m_gate(provider.m_gate)
        , m_keyPath(keyPath)
    {
    }
    QString providerName() const override { return m_name; }
    quint32 providerType() const override { return win::PROV_RSA_FULL; }
    QString containerName() const override { return m_keyPath; }
    // Every query is recorded in requestedHashes, so a test can see which digest the helper asked
    // for. SHA-1 is always accepted, SHA-256 only when the provider allows it, and anything else
    // never.
    bool supportsHash(quint32 algId) const override
    {
        requestedHashes.append(algId);
        return algId == win::CALG_SHA1 || (m_sha256 && algId == win::CALG_SHA_256);
    }
    // Shared by all contexts; tests clear it before the calls they check.
    static QList<quint32> requestedHashes;
    quint32 keySpec() const override { return win::AT_SIGNATURE; }
    Result<EvpPkeyPtr> publicKey() const override { return load(); }
    // Only the signature key spec is held, so any other spec fails with NTE_NO_KEY.
    Result<EvpPkeyPtr> privateKey(quint32 spec) override
    {
        if (spec != win::AT_SIGNATURE)
            return Failure { win::NTE_NO_KEY };
        return load();
    }
    Status setSignaturePin(const QByteArray &) override { return {}; }
    Status generateKey(quint32, int, bool) override { return Failure { win::NTE_NOT_SUPPORTED }; }
    Status importKey(EVP_PKEY *, quint32) override { return Failure { win::NTE_NOT_SUPPORTED }; }
    bool signHash(const HashObject &hash, quint32 spec, QByteArray *signature) override
    {
        // Takes one permit per call, so with two signing tasks waiting the test must release two.
        if (m_gate)
            m_gate->acquire(); // blocks until the test lets it go
        return ProviderContext::signHash(hash, spec, signature);
    }

private:
    // The key file is read and parsed anew on each call, as an unencrypted key since no password
    // callback is given.
    EvpPkeyPtr load() const
    {
        const QByteArray pem = readFile(m_keyPath);
        ossl::Bio bio = ossl::memoryBio(pem);
        return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }
    QString m_name;
    bool m_sha256;
    std::shared_ptr<QSemaphore> m_gate;
    QString m_keyPath;
};

QList<quint32> TestContext::requestedHashes;

Result<std::shared_ptr<ProviderContext>> TestProvider::acquireContext(const QString &container, quint32)
{
    // A missing key file is reported as NTE_BAD_KEYSET, the same code the helper sees when a
    // container cannot be opened.
    if (!QFile::exists(container))
        return Failure { win::NTE_BAD_KEYSET };
    return std::make_shared<TestContext>(*this, container);
}

// Puts a certificate into "MY" with its key held by a test provider.
bool addWithTestProvider(const QString &name, const QString &provider)
{
    // Replaces any existing copy. The key info names the .key file as the container, which
    // TestProvider::acquireContext then opens as a path. Returns false as soon as the store cannot
    // be opened or a step fails.
    auto store = CertStore::openSystemStore("MY");
    const CertContext cert = CertContext::fromPem(readFile(dir() + "/" + name + ".crt"));
    return store && store->addEncodedCertificate(cert.der(), win::CERT_STORE_ADD_REPLACE_EXISTING)
        && store->setKeyProvInfo(cert.sha1(),
            KeyProvInfo { dir() + "/" + name + ".key", provider, win::PROV_RSA_FULL, win::AT_SIGNATURE });
}

// A non-ASCII message: raw signatures cover its windows-1251 bytes and detached PKCS#7 ones its
// UTF-8 bytes, as the tests below expect.
const QString text = QString::fromUtf8("Подпись документа №5");

} // namespace

// Slots run in declaration order and share the store and the registered providers, so several
// slots depend on earlier ones.
class TestCryptoHelper : public QObject
{
    Q_OBJECT

    CapturingLogger *logger = nullptr;
    QString signer; // RSA certificate imported with the store tool

private slots:
    // The logger exists before any helper runs. The refusing provider is registered before its
    // certificate is added. signer holds the fingerprint that most slots sign with.
    void initTestCase()
    {
        logger = new CapturingLogger;
        QVERIFY(makeSelfSigned(dir(), "signer", "/CN=Signer One"));
        QVERIFY(importWithTool("signer"));
        signer = fingerprintOf("signer");
        providers::registerProvider(std::make_shared<TestProvider>("Test Refusing Provider", false));
        QVERIFY(makeSelfSigned(dir(), "refused", "/CN=Refused"));
        QVERIFY(addWithTestProvider("refused", "Test Refusing Provider"));
    }

    void cleanupTestCase() { delete logger; }

    // Reset before each slot, so linesStartingWith counts only that slot's lines.
    void init() { logger->reset(); }

    void findsByEitherCase()
    {
        CryptoHelper helper;
        // The fingerprint is lowercase here, and the upper-case lookups below must find the same
        // certificate.
        const CertContext lower = helper.loadCertificate(signer);
        QVERIFY(!lower.isNull());
        QCOMPARE(helper.loadCertificate(signer.toUpper()), lower);
        QCOMPARE(helper.certificate(signer.toUpper()), QSslCertificate(readFile(dir() + "/signer.crt")));
        QCOMPARE(helper.commonName(lower), QString("Signer One"));
        QVERIFY(helper.errors.isEmpty());

        // A second lookup is answered from the cache, even once the store no longer has it.
        const QString derPath = platformRoot() + "/stores/MY/" + signer + ".der";
        const QByteArray der = readFile(derPath);
        // The stored file is moved away, not deleted. The same helper must still answer from its
        // cache, a fresh helper finds nothing, and renaming the file back restores the store for
        // later slots.
        QVERIFY(QFile::rename(derPath, derPath + ".away"));
        QCOMPARE(helper.loadCertificate(signer.toUpper()), lower);
        QVERIFY(CryptoHelper().loadCertificate(signer).isNull());
        QVERIFY(QFile::rename(derPath + ".away", derPath));
    }

    void listsCertificatesWithPrivateKey()
    {
        // Keyless is added to "MY" without a key and stays there; selectCertFiltersByProvider
        // checks that it is never listed.
        QVERIFY(makeSelfSigned(dir(), "keyless", "/CN=Keyless"));
        CryptoHelper helper;
        QVERIFY(helper.addToMyStore(QSslCertificate(readFile(dir() + "/keyless.crt"))));
        // Adding the imported certificate again keeps its key provider info.
        QVERIFY(helper.addToMyStore(QSslCertificate(readFile(dir() + "/signer.crt"))));
        // Only certificates with a usable key are listed: the imported signer, and refused, whose
        // key is held by the test provider. Keyless is not listed, yet certificate() still finds
        // it.
        const QList<QSslCertificate> listed = helper.certificatesWithPrivateKey();
        QVERIFY(listed.contains(QSslCertificate(readFile(dir() + "/signer.crt"))));
        QVERIFY(listed.contains(QSslCertificate(readFile(dir() + "/refused.crt"))));
        QVERIFY(!listed.contains(QSslCertificate(readFile(dir() + "/keyless.crt"))));
        QVERIFY(!helper.certificate(fingerprintOf("keyless")).isNull());
    }

    void rawSignaturesVerify_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("asText");
        // Four methods times two hashes times text or bytes gives sixteen rows.
        for (int method = 0; method <= 3; ++method) {
            for (const char *hash : { "sha1", "sha256" }) {
                QTest::addRow("method %d %s text", method, hash) << method << QString(hash) << true;
                QTest::addRow("method %d %s bytes", method, hash) << method << QString(hash) << false;
            }
        }
    }

    void rawSignaturesVerify()
    {
        QFETCH(int, method);
        QFETCH(QString, hash);
        QFETCH(bool, asText);
        // The explicit size keeps the embedded NUL bytes that a C string would cut off.
        const QByteArray bytes("\x00\x01\x02\xff binary \xfe", 14);
        const QVariant message = asText ? QVariant(text) : QVariant(bytes);
        // Text messages are signed as their windows-1251 encoding, so verification must use those
        // same bytes.
        const QByteArray signedBytes
            = asText ? QTextCodec::codecForName("windows-1251")->fromUnicode(text) : bytes;
        CryptoHelper helper;
        helper.setHash(hash);
        QStringList signatures;
        QVariantMap params;
        // The same message twice must give two signatures that each verify on their own; a return
        // of 0 means the whole list was processed.
        QCOMPARE(helper.SignMessages(signer, { message, message }, signatures, params, method), 0);
        QCOMPARE(signatures.size(), 2);
        QVERIFY2(verifyRaw("signer", hash, signedBytes, signatures.at(0)), qPrintable(signatures.at(0)));
        QVERIFY(verifyRaw("signer", hash, signedBytes, signatures.at(1)));
        // The reported algorithm OID and provider are the same for both hashes.
        QCOMPARE(params.value("algorithm").toString(), QString("1.2.840.113549.1.1.11"));
        QCOMPARE(params.value("provider").toString(), QLatin1String(providers::BaseRsaProviderName));
        QVERIFY2(helper.errors.isEmpty(), qPrintable(helper.errors.join('\n')));
        // The type-1 provider refuses SHA-256, so that goes through the AES provider.
        QCOMPARE(logger->linesStartingWith("Acquired context for provider MS_ENH_RSA_AES_PROV").size(),
            hash == "sha256" ? 2 : 0);
    }

    void detachedPkcs7Verifies_data()
    {
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("asText");
        // digestOid holds the short name that openssl prints for the digest, checked in the parsed
        // CMS below.
        QTest::addColumn<QByteArray>("digestOid");
        QTest::newRow("sha1 bytes") << "sha1" << false << QByteArray("sha1");
        QTest::newRow("sha256 bytes") << "sha256" << false << QByteArray("sha256");
        QTest::newRow("sha256 text") << "sha256" << true << QByteArray("sha256");
    }

    void detachedPkcs7Verifies()
    {
        QFETCH(QString, hash);
        QFETCH(bool, asText);
        QFETCH(QByteArray, digestOid);
        const QByteArray bytes("\x10\x20 detached \x00", 13);
        const QVariant message = asText ? QVariant(text) : QVariant(bytes);
        // Unlike raw signatures, PKCS#7 signs text as UTF-8.
        const QByteArray signedBytes = asText ? text.toUtf8() : bytes;
        CryptoHelper helper;
        helper.setHash(hash);
        QStringList signatures;
        QVariantMap params;
        // Method 4 makes a detached PKCS#7 signature, and the upper-case fingerprint must be found
        // as well.
        QCOMPARE(helper.SignMessages(signer.toUpper(), { message }, signatures, params, 4), 0);
        QCOMPARE(signatures.size(), 1);
        const ProcessResult verified = verifyDetached("signer", signedBytes, signatures.first());
        QVERIFY2(verified.ok(), verified.err.constData());
        // The content openssl recovers must equal the signed bytes exactly.
        QCOMPARE(readFile(dir() + "/cms.out"), signedBytes);
        const ProcessResult printed
            = openssl({ "cms", "-cmsout", "-print", "-inform", "DER", "-in", dir() + "/cms.sig" });
        QVERIFY(printed.out.contains("algorithm: " + digestOid));
        QVERIFY(printed.out.contains("certificates:\n      <ABSENT>")); // the message carries no certificate
    }

    void ed25519Pkcs7Fails()
    {
        // An Ed25519 key has no hash mapping, so the PKCS#7 path stops before signing.
        QVERIFY(makeSelfSigned(dir(), "edwards", "/CN=Edwards", "ed25519"));
        QVERIFY(importWithTool("edwards"));
        CryptoHelper helper;
        QStringList signatures;
        QVariantMap params;
        const int result
            = helper.SignMessages(fingerprintOf("edwards"), { QByteArray("x") }, signatures, params, 4);
        // The failure code is returned and no signature is added. One warning names the key OID,
        // and the helper records a fixed pair of error lines.
        QCOMPARE(result, int(win::CRYPT_E_UNKNOWN_ALGO));
        QVERIFY(signatures.isEmpty());
        QCOMPARE(
            logger->linesStartingWith(
                      "GetHashOidByKeyOid Error detect hash type: ' 1.3.101.112", QtWarningMsg)
                .size(),
            1);
        QCOMPARE(helper.errors,
            (QStringList { "CryptSignMessage failed",
                "Sys code: 2148077570. Text: (Unknown cryptographic algorithm.)" }));
    }

    void sha256FallsBackToSignedMessage()
    {
        // The key for refused is held by the provider that refuses SHA-256.
        const QString fingerprint = fingerprintOf("refused");
        CryptoHelper helper;
        helper.setHash("sha256");
        QStringList signatures;
        QVariantMap params;
        // Both messages still sign and the call returns 0. The provider in params is still the
        // refusing one, and "Failed to acquire any provider." is recorded once per message.
        QCOMPARE(helper.SignMessages(fingerprint, { text, QByteArray("bytes") }, signatures, params, 0), 0);
        QCOMPARE(params.value("provider").toString(), QString("Test Refusing Provider"));
        QCOMPARE(signatures.size(), 2);
        // Delivered as the plain signature, like every raw signature.
        QVERIFY(verifyRaw("refused", "sha256", QTextCodec::codecForName("windows-1251")->fromUnicode(text),
            signatures.at(0)));
        QVERIFY(verifyRaw("refused", "sha256", "bytes", signatures.at(1)));
        QCOMPARE(helper.errors.count("Failed to acquire any provider."), 2);

        // SHA-1 stays on the provider's own hash.
        CryptoHelper sha1Helper;
        signatures.clear();
        // A fresh helper without setHash signs with SHA-1 here, using method 3, and records no
        // errors. params is reused from above.
        QCOMPARE(sha1Helper.SignMessages(fingerprint, { text }, signatures, params, 3), 0);
        QVERIFY(verifyRaw("refused", "sha1", QTextCodec::codecForName("windows-1251")->fromUnicode(text),
            signatures.at(0)));
        QVERIFY(sha1Helper.errors.isEmpty());
        QString single;
        CryptoHelper singleHelper;
        singleHelper.setHash("sha256");
        // SignMessage takes the same SHA-256 path for a single message and yields a signature that
        // verifies.
        QCOMPARE(singleHelper.SignMessage(fingerprint, "one", single, params), 0);
        QVERIFY(verifyRaw("refused", "sha256", "one", single));
    }

    void expiredCertificateStillSigns()
    {
        // The trailing arguments make the certificate already expired when it is imported.
        QVERIFY(makeSelfSigned(dir(), "expired", "/CN=Expired", "rsa:2048", -1));
        QVERIFY(importWithTool("expired"));
        CryptoHelper helper;
        QStringList signatures;
        QVariantMap params;
        QCOMPARE(
            helper.SignMessages(fingerprintOf("expired"), { QByteArray("late") }, signatures, params, 1), 0);
        // A helper without setHash signs with SHA-1. value(0) yields an empty string instead of
        // failing if no signature came back.
        QVERIFY(verifyRaw("expired", "sha1", "late", signatures.value(0)));
        // Expiry is recorded as "#not_valid_cert_time" but does not stop signing.
        QCOMPARE(helper.errors, QStringList { "#not_valid_cert_time" });
    }

    void unknownFingerprintIsRecorded_data()
    {
        QTest::addColumn<QString>("fingerprint");
        // The rows cover a well-formed unknown fingerprint, non-hex text, the signer with its
        // first character replaced, the signer's first 20 characters (which must not match as a
        // prefix) and an empty string. signer is set by initTestCase, which runs before this data
        // function.
        QTest::newRow("unknown") << "0123456789abcdef0123456789abcdef01234567";
        QTest::newRow("not hexadecimal") << "zz23456789abcdef0123456789abcdef0123456g";
        QTest::newRow("signer with junk") << QString(signer).replace(0, 1, "x");
        QTest::newRow("prefix of signer") << signer.left(20);
        QTest::newRow("empty") << "";
    }

    void unknownFingerprintIsRecorded()
    {
        QFETCH(QString, fingerprint);
        CryptoHelper helper;
        QStringList signatures;
        QVariantMap params;
        // SignMessages returns -1 with two error lines that quote the fingerprint as given.
        QCOMPARE(helper.SignMessages(fingerprint, { QByteArray("x") }, signatures, params, 0), -1);
        QCOMPARE(helper.errors,
            (QStringList {
                QString("Certificate [%1] is not found.").arg(fingerprint), "Unable to load certificate" }));
        QVERIFY(signatures.isEmpty());
        QString out;
        // The single-message calls return CRYPT_E_NOT_FOUND instead. Errors keep accumulating in
        // the same helper, so only containment is checked.
        QCOMPARE(helper.SignMessage(fingerprint, "x", out, params), int(win::CRYPT_E_NOT_FOUND));
        QVERIFY(helper.errors.contains("Failed to load certificate."));
        QCOMPARE(helper.SignMessagePKCS7(fingerprint, "x", out, params), int(win::CRYPT_E_NOT_FOUND));
        QVERIFY(out.isEmpty());
    }

    void pinProtectedContainer_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("signs");
        // The right-PIN rows sign with either hash; a wrong or absent PIN must not produce a
        // signature.
        QTest::newRow("right PIN sha1") << "4321"
                                        << "sha1" << true;
        QTest::newRow("right PIN sha256") << "4321"
                                          << "sha256" << true;
        QTest::newRow("wrong PIN") << "1111"
                                   << "sha1" << false;
        QTest::newRow("no PIN") << ""
                                << "sha256" << false;
    }

    void pinProtectedContainer()
    {
        QFETCH(QString, password);
        QFETCH(QString, hash);
        QFETCH(bool, signs);
        // The pinned container is made once for all rows. The tool reads the PKCS#12 password and
        // then the PIN 4321 from its input.
        if (!QFile::exists(dir() + "/pinned.crt")) {
            QVERIFY(makeSelfSigned(dir(), "pinned", "/CN=Pinned"));
            QVERIFY(importWithTool("pinned", "secret\n4321\n", { "--pin" }));
        }
        CryptoHelper helper;
        helper.setHash(hash);
        QStringList signatures;
        QVariantMap params;
        // With no PIN, the password entry is left out of params entirely.
        if (!password.isEmpty())
            params["password"] = password;
        // SignMessages returns 0 even when the PIN is wrong; the failure shows only as an empty
        // entry in the list.
        QCOMPARE(
            helper.SignMessages(fingerprintOf("pinned"), { QByteArray("pin") }, signatures, params, 0), 0);
        QCOMPARE(signatures.size(), 1);
        if (signs) {
            QVERIFY(verifyRaw("pinned", hash, "pin", signatures.first()));
            QVERIFY(helper.errors.isEmpty());
        } else {
            // The signature is missing; the caller treats the message as not signed.
            QVERIFY(signatures.first().isEmpty());
            QVERIFY(helper.errors.contains("Failed to sign detached hash."));
        }
        QString pkcs7;
        // SignMessagePKCS7, by contrast, returns nonzero when the PIN fails.
        QCOMPARE(helper.SignMessagePKCS7(fingerprintOf("pinned"), "pin", pkcs7, params) == 0, signs);
        if (signs)
            QVERIFY(verifyDetached("pinned", "pin", pkcs7).ok());
    }

    // A Crypto-Pro provider hashes with the certificate's own signature algorithm, GOST R 34.11-94
    // when that is unknown, whatever digest was asked for.
    void cryptoProProviderUsesTheCertificateAlgorithm()
    {
        const QString provider = "Crypto-Pro Test Cryptographic Service Provider";
        // This provider accepts SHA-1 and SHA-256 and records each digest the helper asks it
        // about.
        providers::registerProvider(std::make_shared<TestProvider>(provider, true));
        QVERIFY(makeSelfSigned(dir(), "cpro", "/CN=Crypto Pro RSA"));
        QVERIFY(addWithTestProvider("cpro", provider));
        QVERIFY(makeSelfSigned(dir(), "cproed", "/CN=Crypto Pro Edwards", "ed25519"));
        QVERIFY(addWithTestProvider("cproed", provider));

        // Cleared so that only this call's queries count.
        TestContext::requestedHashes.clear();
        CryptoHelper helper;
        helper.setHash("sha1");
        QStringList signatures;
        QVariantMap params;
        QCOMPARE(
            helper.SignMessages(fingerprintOf("cpro"), { QByteArray("gost") }, signatures, params, 0), 0);
        // Although SHA-1 was asked for, the only digest queried is SHA-256, and the signature
        // verifies as SHA-256.
        QCOMPARE(TestContext::requestedHashes, QList<quint32> { win::CALG_SHA_256 });
        QVERIFY(verifyRaw("cpro", "sha256", "gost", signatures.value(0)));

        TestContext::requestedHashes.clear();
        signatures.clear();
        // For the Ed25519 certificate the queried digest is CALG_GR3411, which this provider
        // refuses, so the call fails with NTE_BAD_ALGID and produces no signature.
        QCOMPARE(helper.SignMessages(fingerprintOf("cproed"), { QByteArray("gost") }, signatures, params, 0),
            int(win::NTE_BAD_ALGID));
        QCOMPARE(TestContext::requestedHashes, QList<quint32> { win::CALG_GR3411 });
        QVERIFY(signatures.isEmpty());
        QCOMPARE(helper.errors, QStringList { "Failed to create hash with alg:1.3.101.112" });
        // Unregistered so that later slots do not see it; the two certificates stay in "MY".
        providers::unregisterProvider(provider);
    }

    void damagedContainerIsRecorded()
    {
        QVERIFY(makeSelfSigned(dir(), "damaged", "/CN=Damaged"));
        QVERIFY(importWithTool("damaged"));
        // The store tool keeps the key in a software container named after the fingerprint, and
        // this test truncates that container file.
        const QString container = SoftwareProvider::containerPath("ternvik-" + fingerprintOf("damaged"));
        const QByteArray truncated = readFile(container).left(300);
        QVERIFY(writeFile(container, truncated));
        CryptoHelper helper;
        QStringList signatures;
        QVariantMap params;
        // Signing fails with NTE_BAD_KEYSET. The error list names the failed call, and the log
        // line appends the system code and its text directly after it.
        QCOMPARE(helper.SignMessages(fingerprintOf("damaged"), { QByteArray("x") }, signatures, params, 0),
            int(win::NTE_BAD_KEYSET));
        QCOMPARE(helper.errors, QStringList { "CryptAcquireCertificatePrivateKey() failed" });
        QCOMPARE(logger->linesStartingWith("CryptoHelper::SignMessages[").value(0).section(": ", 1, -1),
            QString("CryptAcquireCertificatePrivateKey() failed")
                + "Sys code: 2148073494. Text: (Keyset does not exist)");
        // A certificate whose key cannot be opened is not listed, and neither call rewrites the
        // truncated container.
        QVERIFY(
            !helper.certificatesWithPrivateKey().contains(QSslCertificate(readFile(dir() + "/damaged.crt"))));
        QCOMPARE(readFile(container), truncated);
    }

    void closeSignWindowsRecordsOwnPopups()
    {
        // A visible top-level window of this process, titled like a PIN prompt.
        QDialog dialog;
        dialog.setWindowTitle("Token PIN");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The snapshot is refreshed after each visibility change, before the helper looks at the
        // windows.
        refreshWindowSnapshot();
        CryptoHelper helper;
        // The first error line is the timeout notice, and each closed window adds a "Close HWND"
        // line with its handle.
        QVERIFY(helper.CloseSingWindows());
        QCOMPARE(helper.errors.value(0), QString("Sign timeout reached. Close all process windows..."));
        QVERIFY2(helper.errors.contains(QString("Close HWND: %1").arg(windowHandle(&dialog))),
            qPrintable(helper.errors.join('\n')));
        dialog.hide();
        refreshWindowSnapshot();
        CryptoHelper hidden;
        // With the dialog hidden, only the notice is recorded.
        hidden.CloseSingWindows();
        QCOMPARE(hidden.errors.size(), 1);
    }

    void singleMessageOperations()
    {
        CryptoHelper helper;
        helper.setHash("sha256");
        QVariantMap params;
        QString raw;
        QCOMPARE(helper.SignMessage(signer, "single", raw, params), 0);
        QVERIFY(verifyRaw("signer", "sha256", "single", raw));
        // Each SignMessage call writes exactly one providerName log line.
        QCOMPARE(logger->linesStartingWith("CryptoHelper::SignMessage  providerName: ").size(), 1);
        QString pkcs7;
        QCOMPARE(helper.SignMessagePKCS7(signer, "single", pkcs7, params), 0);
        QVERIFY(verifyDetached("signer", "single", pkcs7).ok());
        // After the PKCS#7 call, params names the base RSA provider.
        QCOMPARE(params.value("provider").toString(), QLatin1String(providers::BaseRsaProviderName));
    }

    void signingThatOutlivesItsLimit()
    {
        // The gate starts with no permits, so every signing call through this provider blocks.
        auto gate = std::make_shared<QSemaphore>(0);
        providers::registerProvider(std::make_shared<TestProvider>("Test Blocking Provider", true, gate));
        QVERIFY(makeSelfSigned(dir(), "slow", "/CN=Slow"));
        QVERIFY(addWithTestProvider("slow", "Test Blocking Provider"));
        // A 200 ms limit makes the timeout happen quickly. It is restored below so that later
        // slots get the normal limit.
        CryptoHelper::setTaskTimeLimit(200);
        {
            auto helper = std::make_unique<CryptoHelper>();
            QVariantMap params;
            QString out;
            QElapsedTimer timer;
            timer.start();
            QCOMPARE(
                helper->SignMessage(fingerprintOf("slow"), "slow", out, params), CryptoHelper::TimeoutResult);
            // The call must give up close to the limit instead of waiting for the blocked
            // provider.
            QVERIFY(timer.elapsed() < 5000);
            QVERIFY(out.isEmpty());
            QCOMPARE(helper->errors.first(), QString("Sign timeout reached. Close all process windows..."));

            // In a list the timed-out signature is empty and not an error.
            QStringList signatures;
            // The second call leaves another task blocked inside the provider.
            QCOMPARE(
                helper->SignMessages(fingerprintOf("slow"), { QByteArray("a") }, signatures, params, 0), 0);
            QCOMPARE(signatures, QStringList { QString() });
            // The helper goes while both tasks still wait inside the provider.
        }
        // Two permits free both blocked tasks, the single one and the one from the list.
        // reapAbandoned then waits for those abandoned tasks to end.
        gate->release(2);
        QVERIFY(SafePerformer::reapAbandoned(10000));
        CryptoHelper::setTaskTimeLimit(CryptoHelper::SignTimeoutMs);
        providers::unregisterProvider("Test Blocking Provider");
    }

    void selectCertFiltersByProvider_data()
    {
        QTest::addColumn<bool>("onlyToken");
        QTest::addColumn<QStringList>("expected");
        // The token row expects exactly Token One. The other row only requires these names to be
        // among the listed ones, since earlier slots add more keyed certificates to "MY".
        QTest::newRow("only token") << true << QStringList { "Token One" };
        QTest::newRow("any key") << false << QStringList { "Signer One", "Refused", "Token One" };
    }

    void selectCertFiltersByProvider()
    {
        QFETCH(bool, onlyToken);
        QFETCH(QStringList, expected);
        providers::registerProvider(std::make_shared<TestProvider>("Test eTOKEN Provider", true));
        // The token certificate is made once and shared by both rows.
        if (!QFile::exists(dir() + "/token.crt")) {
            QVERIFY(makeSelfSigned(dir(), "token", "/CN=Token One"));
            QVERIFY(addWithTestProvider("token", "Test eTOKEN Provider"));
        }
        QStringList listed;
        // The lambda lists the first column, picks the last row and accepts through the
        // meta-object system, since only a QWidget pointer is at hand.
        QTimer::singleShot(0, [&listed]() {
            QWidget *dialog = QApplication::activeModalWidget();
            QVERIFY(dialog);
            auto *tree = dialog->findChild<QTreeWidget *>("twCertificates");
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                listed << tree->topLevelItem(i)->text(0);
            tree->setCurrentItem(tree->topLevelItem(tree->topLevelItemCount() - 1));
            QMetaObject::invokeMethod(dialog, "accept");
        });
        QString fingerprint;
        QString name;
        QStringList errors;
        // The last row must be Token One: both its fingerprint and its name come back through the
        // out parameters.
        QCOMPARE(StoreCertificateDialogs::SelectCert(onlyToken, fingerprint, name, 0, errors), 0);
        for (const QString &cn : expected)
            QVERIFY2(listed.contains(cn), qPrintable(listed.join(',')));
        if (onlyToken)
            QCOMPARE(listed.size(), expected.size());
        QVERIFY(!listed.contains("Keyless")); // in "MY", but without a key
        QCOMPARE(fingerprint, fingerprintOf("token"));
        QCOMPARE(name, QString("Token One"));
        QVERIFY(errors.isEmpty());
        providers::unregisterProvider("Test eTOKEN Provider");
    }

    void selectCertCancelled()
    {
        QTimer::singleShot(
            0, []() { QMetaObject::invokeMethod(QApplication::activeModalWidget(), "reject"); });
        // Starts as "stale" to show that a rejected dialog clears it; the call returns
        // ERROR_CANCELLED and records no errors.
        QString fingerprint = "stale";
        QString name;
        QStringList errors;
        QCOMPARE(StoreCertificateDialogs::SelectCert(false, fingerprint, name, 0, errors),
            int(win::ERROR_CANCELLED));
        QVERIFY(fingerprint.isEmpty());
        QVERIFY(errors.isEmpty());
    }

    void showCertificate_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("shown");
        // "@/" is replaced by the test root and "@signer" by the signer's fingerprint. A key file
        // and an unknown fingerprint must open nothing.
        QTest::newRow("file") << "@/signer.crt" << true;
        QTest::newRow("fingerprint") << "@signer" << true;
        QTest::newRow("key file is no certificate") << "@/signer.key" << false;
        QTest::newRow("unknown fingerprint") << "0123456789abcdef0123456789abcdef01234567" << false;
    }

    void showCertificate()
    {
        QFETCH(QString, argument);
        QFETCH(bool, shown);
        argument.replace("@/", dir() + "/").replace("@signer", signer);
        bool opened = false;
        // opened is set only if a modal dialog exists when the timer fires, and that dialog is
        // then rejected.
        QTimer::singleShot(0, [&opened]() {
            if (QWidget *dialog = QApplication::activeModalWidget()) {
                opened = true;
                QMetaObject::invokeMethod(dialog, "reject");
            }
        });
        // Starts as "stale": a shown certificate clears it, otherwise it becomes
        // "#cert_not_valid".
        QString error = "stale";
        StoreCertificateDialogs::showCertificate(error, 0, argument);
        QCOMPARE(opened, shown);
        QCOMPARE(error.isEmpty(), shown);
        if (!shown)
            QCOMPARE(error, QString("#cert_not_valid"));
    }

    void testProviderMakesItsContainerOnce()
    {
        CryptoHelper helper;
        // The first test of the AES provider succeeds and leaves a container holding a 2048-bit
        // exchange key. A second test returns false because the container already exists, and an
        // unknown provider name fails too.
        QVERIFY(helper.testProvider(QLatin1String(providers::EnhancedRsaAesProviderName), win::PROV_RSA_AES));
        auto context = providers::acquireContext("TernvikSignService_test",
            QLatin1String(providers::EnhancedRsaAesProviderName), win::PROV_RSA_AES, 0);
        QVERIFY(context);
        QCOMPARE(context->keySpec(), win::AT_KEYEXCHANGE);
        QCOMPARE(EVP_PKEY_get_bits(context->publicKey().value().get()), 2048);
        QVERIFY(
            !helper.testProvider(QLatin1String(providers::EnhancedRsaAesProviderName), win::PROV_RSA_AES));
        QVERIFY(!helper.testProvider("No Such Provider", 75));
    }

    void hashOidByKeyOid_data()
    {
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QByteArray>("keyOid");
        QTest::addColumn<QByteArray>("hashOid");
        // GOST key OIDs map to their own hash OIDs whatever hash is set. RSA and EC keys follow
        // the setting. The capitalised "SHA256" gives the SHA-1 OID, and Ed25519 gives an empty
        // result.
        QTest::newRow("GOST 2001") << "sha1" << QByteArray("1.2.643.2.2.19") << QByteArray("1.2.643.2.2.9");
        QTest::newRow("GOST 2012 256")
            << "sha256" << QByteArray("1.2.643.7.1.1.1.1") << QByteArray("1.2.643.7.1.1.2.2");
        QTest::newRow("GOST 2012 512")
            << "sha1" << QByteArray("1.2.643.7.1.1.1.2") << QByteArray("1.2.643.7.1.1.2.3");
        QTest::newRow("RSA sha1") << "sha1" << QByteArray("1.2.840.113549.1.1.1")
                                  << QByteArray("1.3.14.3.2.26");
        QTest::newRow("RSA sha256") << "sha256" << QByteArray("1.2.840.113549.1.1.1")
                                    << QByteArray("2.16.840.1.101.3.4.2.1");
        QTest::newRow("RSA SHA256 in capitals")
            << "SHA256" << QByteArray("1.2.840.113549.1.1.1") << QByteArray("1.3.14.3.2.26");
        QTest::newRow("EC sha256") << "sha256" << QByteArray("1.2.840.10045.2.1")
                                   << QByteArray("2.16.840.1.101.3.4.2.1");
        QTest::newRow("Ed25519") << "sha256" << QByteArray("1.3.101.112") << QByteArray();
    }

    void hashOidByKeyOid()
    {
        QFETCH(QString, hash);
        QFETCH(QByteArray, keyOid);
        QFETCH(QByteArray, hashOid);
        CryptoHelper helper;
        helper.setHash(hash);
        QCOMPARE(helper.GetHashOidByKeyOid(keyOid), hashOid);
    }
};

// QTEST_MAIN creates the application object and runs the private slots in declaration order, which
// these slots rely on.
QTEST_MAIN(TestCryptoHelper)
#include "tst_cryptohelper.moc"
