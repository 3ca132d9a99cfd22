// The token provider over real SoftHSM2 tokens (a fresh token folder per test): token certificates
// in "MY", signing on the token checked with the openssl command line, PINs, several tokens and
// modules, tokens coming and going, and modules that fail, hang or hold damaged objects.
#include "SoftHsm.h"
#include "TestSupport.h"

#include "keylib/keytoken/KeyToken.h"
#include "platform/base/WinError.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/tokens/Pkcs11Module.h"
#include "platform/tokens/TokenProvider.h"
#include "signing/CryptoHelper.h"
#include "signing/StoreSigning.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace testsupport;
using namespace platform;

namespace {

const QString Pin = QStringLiteral("1234");

QString fingerprintOfPem(const QString &pemPath)
{
    const ProcessResult r = openssl({ "x509", "-in", pemPath, "-noout", "-fingerprint", "-sha1" });
    return QString::fromLatin1(r.out).section('=', 1).remove(':').trimmed().toLower();
}

} // namespace

class TestTokenProvider : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SoftHsm> m_hsm;
    std::shared_ptr<TokenProvider> m_provider;

    QString dir() const { return m_dir->path(); }
    QString shim() const { return QStringLiteral(TOKEN_SHIM_MODULE); }
    QString control() const { return dir() + "/shim.control"; }

    void setModules(const QStringList &paths)
    {
        QStringList pairs;
        for (int i = 0; i < paths.size(); ++i)
            pairs << QStringLiteral("module%1.dll=%2").arg(i).arg(paths.at(i));
        qputenv("TERNVIK_PKCS11_MODULES", pairs.join(';').toUtf8());
    }

    // A copy of SoftHSM2's module: a separate instance with the configuration it is initialised under.
    QString softHsmCopy(const QString &name)
    {
        const QString path = dir() + "/" + name + ".so";
        if (!QFile::exists(path))
            QFile::copy(SoftHsm::modulePath(), path);
        return path;
    }

    void newProvider()
    {
        if (m_provider)
            providers::unregisterProvider(m_provider->name());
        m_provider = std::make_shared<TokenProvider>();
        m_provider->setUseP11Kit(false);
        providers::registerProvider(m_provider);
    }

    // A key pair made by pkcs11-tool on the token with a certificate for it (issued by a software CA)
    // written next to it; returns the certificate's PEM path.
    QString makeToolKey(
        const QString &token, const QString &keyType, const QString &id, const QString &module = {})
    {
        const QString base = dir() + "/" + token + "-" + id;
        auto tool = [&](const QStringList &args) {
            return runProcess("pkcs11-tool",
                QStringList {
                    "--module", module.isEmpty() ? SoftHsm::modulePath() : module, "--token-label", token }
                    + args);
        };
        if (!tool({ "--login", "--pin", Pin, "--keypairgen", "--key-type", keyType, "--id", id, "--label",
                      "key" + id })
                 .ok())
            return {};
        if (!tool({ "--read-object", "--type", "pubkey", "--id", id, "-o", base + ".pub.der" }).ok())
            return {};
        if (!QFile::exists(dir() + "/ca.crt") && !makeSelfSigned(dir(), "ca", "/CN=Token Test CA"))
            return {};
        if (!openssl(
                { "pkey", "-pubin", "-inform", "DER", "-in", base + ".pub.der", "-out", base + ".pub.pem" })
                 .ok()
            || !openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".throw.key",
                            "-subj", "/CN=Token user " + token + " " + id, "-out", base + ".csr" })
                    .ok()
            || !openssl(
                { "x509", "-req", "-in", base + ".csr", "-CA", dir() + "/ca.crt", "-CAkey", dir() + "/ca.key",
                    "-force_pubkey", base + ".pub.pem", "-days", "30", "-out", base + ".crt" })
                    .ok()
            || !openssl({ "x509", "-in", base + ".crt", "-outform", "DER", "-out", base + ".der" }).ok())
            return {};
        if (!tool({ "--login", "--pin", Pin, "--write-object", base + ".der", "--type", "cert", "--id", id,
                      "--label", "cert" + id })
                 .ok())
            return {};
        return base + ".crt";
    }

    // A key pair and certificate made by the project's own token key generation.
    QString makeKeylibKey(const QString &token)
    {
        const QString folder = dir() + "/keylib-" + token;
        QDir().mkpath(folder);
        Keylib::cert info;
        info.serial = 77;
        info.notBefore = QDateTime::currentSecsSinceEpoch() - 60;
        info.notAfter = info.notBefore + 86400 * 30;
        info.subject.commonName = "Keylib token user";
        info.issuer = info.subject;
        qputenv("TERNVIK_PKCS11_MODULES",
            qgetenv("TERNVIK_PKCS11_MODULES") + ";rtPKCS11.dll=" + SoftHsm::modulePath().toUtf8());
        std::string error;
        const QByteArray f = folder.toUtf8();
        const QByteArray slot = ("SoftHSM v2\\" + token).toUtf8();
        if (Keylib::createKeyToken(
                f.constData(), error, info, slot.constData(), 2, "1234", "", 2048, "", "", "", 0)
            != 0) {
            qWarning() << "createKeyToken:" << error.c_str();
            return {};
        }
        return QString::fromStdString(Keylib::certificatePath(f.constData()));
    }

    bool verifyRaw(
        const QString &certPem, const QString &hash, const QByteArray &message, const QString &signature)
    {
        const QString pub = certPem + ".verify.pub";
        writeFile(dir() + "/message.bin", message);
        writeFile(dir() + "/signature.bin", QByteArray::fromBase64(signature.toLatin1()));
        return openssl({ "x509", "-in", certPem, "-pubkey", "-noout", "-out", pub }).ok()
            && openssl({ "dgst", "-" + hash, "-verify", pub, "-signature", dir() + "/signature.bin",
                           dir() + "/message.bin" })
                   .ok();
    }

    bool verifyPkcs7(const QString &certPem, const QByteArray &message, const QString &signature)
    {
        writeFile(dir() + "/message.bin", message);
        writeFile(dir() + "/signature.p7s", QByteArray::fromBase64(signature.toLatin1()));
        const ProcessResult r
            = openssl({ "cms", "-verify", "-inform", "DER", "-binary", "-in", dir() + "/signature.p7s",
                "-content", dir() + "/message.bin", "-noverify", "-certfile", certPem, "-out", "/dev/null" });
        if (!r.ok())
            qWarning() << r.err;
        return r.ok();
    }

    // Signs raw (method 0) with the PIN; the result code and the signature.
    int signRaw(const QString &fingerprint, const QString &pin, QString *signature,
        QStringList *errors = nullptr, const QString &hash = "sha256",
        const QByteArray &message = "token message")
    {
        CryptoHelper helper;
        helper.setHash(hash);
        QVariantMap params;
        if (!pin.isNull())
            params["password"] = pin;
        QStringList signatures;
        const int rc = helper.SignMessages(fingerprint, { message }, signatures, params, 0);
        *signature = signatures.value(0);
        if (errors)
            *errors = helper.errors;
        return rc;
    }

    int logins() const
    {
        QFile file(control() + ".logins");
        return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>(testRoot() + "/tokens-XXXXXX");
        QVERIFY(m_dir->isValid());
        m_hsm = std::make_unique<SoftHsm>(dir() + "/hsm");
        qputenv("TOKEN_SHIM_CONTROL", control().toUtf8());
        writeFile(control(), "");
        setModules({ SoftHsm::modulePath() });
        TokenProvider::setCallTimeLimits(10000, 108000);
        newProvider();
    }

    void cleanup()
    {
        // Nothing may hang: the shim's blocking words go first.
        writeFile(control(), "");
        providers::unregisterProvider(m_provider->name());
        m_provider.reset();
        m_hsm.reset();
        m_dir.reset();
        qunsetenv("TERNVIK_PKCS11_MODULES");
        StoreSigning::setTaskTimeLimit(StoreSigning::SignTimeoutMs);
    }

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
        const QString cert = maker == "tool" ? makeToolKey("Signer", keyType, "a1") : makeKeylibKey("Signer");
        QVERIFY(!cert.isEmpty());
        const QString fingerprint = fingerprintOfPem(cert);

        // In "MY" with this provider, read from the token: nothing is copied into the store folder.
        const auto store = CertStore::openSystemStore("MY");
        QVERIFY(store);
        const CertContext found = store->findByFingerprint(fingerprint.toUpper());
        QVERIFY(!found.isNull());
        QVERIFY(found.keyProvInfo().providerName.contains("Token"));
        QVERIFY(found.keyProvInfo().containerName.contains("token=Signer"));
        QVERIFY(QDir(store->folder()).entryList(QDir::Files).isEmpty());
        {
            CryptoHelper helper;
            QStringList listed;
            for (const QSslCertificate &c : helper.certificatesWithPrivateKey())
                listed << QString::fromLatin1(c.digest(QCryptographicHash::Sha1).toHex());
            QCOMPARE(listed, QStringList { fingerprint });
        }
        QCOMPARE(tokenPinState(found), TokenPinState::Normal);

        QString signature;
        QStringList errors;
        QCOMPARE(signRaw(fingerprint, Pin, &signature, &errors, hash), 0);
        QVERIFY2(verifyRaw(cert, hash, "token message", signature), qPrintable(errors.join('\n')));

        CryptoHelper helper;
        helper.setHash(hash);
        QVariantMap params { { "password", Pin } };
        QStringList signatures;
        QCOMPARE(helper.SignMessages(fingerprint, { QByteArray("detached") }, signatures, params, 4), 0);
        QVERIFY(verifyPkcs7(cert, "detached", signatures.value(0)));
        QCOMPARE(params.value("provider").toString(), QString(TokenProvider::ProviderName));
    }

    // A wrong PIN is tried once and fails with its own code; the token then warns of few attempts
    // left, and the right PIN still signs.
    void wrongPin()
    {
        QVERIFY(m_hsm->initToken("Signer", Pin));
        const QString cert = makeToolKey("Signer", "rsa:2048", "b2");
        QVERIFY(!cert.isEmpty());
        setModules({ shim() });
        newProvider();
        const QString fingerprint = fingerprintOfPem(cert);
        QString signature;
        QStringList errors;
        QCOMPARE(signRaw(fingerprint, "9999", &signature, &errors), int(win::SCARD_W_WRONG_CHV));
        QVERIFY(signature.isEmpty());
        QVERIFY(errors.contains("#token_pin_wrong"));
        QCOMPARE(logins(), 1);
        QCOMPARE(signRaw(fingerprint, "", &signature, &errors), int(win::SCARD_W_WRONG_CHV));
        QCOMPARE(logins(), 1); // an empty PIN is never tried

        const auto store = CertStore::openSystemStore("MY");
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
        QVERIFY(makeSelfSigned(dir(), "ca", "/CN=Token Test CA"));
        const QString cert = dir() + "/user.crt";
        QVERIFY(
            openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir() + "/user.key", "-subj",
                        authority ? "/CN=Token Test Intermediate" : "/CN=Token user with a hidden key",
                        "-out", dir() + "/user.csr" })
                .ok());
        QVERIFY(writeFile(dir() + "/user.ext",
            authority ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                      : "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"));
        QVERIFY(openssl({ "x509", "-req", "-in", dir() + "/user.csr", "-CA", dir() + "/ca.crt", "-CAkey",
                            dir() + "/ca.key", "-days", "30", "-extfile", dir() + "/user.ext", "-out", cert })
                    .ok());
        QVERIFY(openssl({ "x509", "-in", cert, "-outform", "DER", "-out", cert + ".der" }).ok());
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
        QVERIFY2(!objects.contains("Public Key Object") && !objects.contains("Private Key Object"),
            objects.constData());

        const QString fingerprint = fingerprintOfPem(cert);
        const auto store = CertStore::openSystemStore("MY");
        QCOMPARE(!store->findByFingerprint(fingerprint).isNull(), offered);
        if (!offered)
            return;
        QString signature;
        QStringList errors;
        if (!writeKey) {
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
        const std::shared_ptr<Pkcs11Module> module = Pkcs11Module::loadFile(SoftHsm::modulePath(), &status);
        QVERIFY(module);
        std::vector<CK_SLOT_ID> slotIds;
        QCOMPARE(module->slotsWithToken(slotIds), CK_RV(CKR_OK));
        CK_SLOT_ID slot = 0;
        bool found = false;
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
            QCOMPARE(qulonglong(session->login(CKU_USER, pin.toUtf8())), expected);
        } else {
            qputenv("TERNVIK_PKCS11_MODULES", "rtPKCS11.dll=" + SoftHsm::modulePath().toUtf8());
            Keylib::cert info;
            info.serial = 78;
            info.notBefore = QDateTime::currentSecsSinceEpoch() - 60;
            info.notAfter = info.notBefore + 86400;
            info.subject.commonName = "Never made";
            info.issuer = info.subject;
            const QString folder = dir() + "/keygen";
            QVERIFY(QDir().mkpath(folder));
            std::string error;
            const int result = Keylib::createKeyToken(QFile::encodeName(folder).constData(), error, info,
                "SoftHSM v2\\Shared", 2, pin.toUtf8().constData(), "", 2048, "", "", "", 0);
            QCOMPARE(qulonglong(result), expected);
            QVERIFY(QDir(folder).isEmpty());
        }
    }

    void pinStates_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("loginsSeen");
        QTest::newRow("locked") << "locked" << Pin << int(win::SCARD_W_CHV_BLOCKED) << "#token_pin_locked"
                                << int(TokenPinState::Locked) << "";
        QTest::newRow("must change") << "must-change" << Pin << int(win::ERROR_PASSWORD_MUST_CHANGE)
                                     << "#token_pin_must_change" << int(TokenPinState::MustChange) << "";
        QTest::newRow("final try") << "final-try" << Pin << 0 << "" << int(TokenPinState::FinalTry)
                                   << "1234\n";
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
        writeFile(control(), word.toUtf8());
        const QString fingerprint = fingerprintOfPem(cert);
        const auto store = CertStore::openSystemStore("MY");
        QCOMPARE(int(tokenPinState(store->findByFingerprint(fingerprint))), state);
        QString signature;
        QStringList errors;
        QCOMPARE(signRaw(fingerprint, pin, &signature, &errors), result);
        if (result == 0)
            QVERIFY(verifyRaw(cert, "sha256", "token message", signature));
        else
            QVERIFY2(errors.contains(text), qPrintable(errors.join('\n')));
        QCOMPARE(QString::fromUtf8(readFile(control() + ".logins")), loginsSeen);
    }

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

    // Missing, empty and huge attributes and certificates that do not parse are skipped with a log
    // line; thousands of objects list within a second.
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
        QCOMPARE(store->certificates().size(), 1);
        QElapsedTimer timer;
        timer.start();
        const QList<CertContext> listed = store->certificates();
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().sha1Hex(), fingerprintOfPem(cert));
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
