#include "TestSupport.h"
#include "ThrownText.h"

#include "platform/stores/Gost.h"
#include "signing/OpenSSLKeyScope.h"
#include "signing/OpenSSLSigner.h"
#include "signing/SignError.h"

#include <QDir>
#include <QFile>
#include <QTranslator>
#include <QtTest>

#include <memory>

using namespace testsupport;

namespace {

const QString badPassword = QStringLiteral("OpenSSL: неверный пароль");

QString fixture(const QString &name)
{
    return sourcePath(QStringLiteral("tests/opensslsigner/fixtures/") + name);
}

QVariantMap params(const QString &path, const QString &password, const QVariant &hash = QVariant())
{
    QVariantMap p { { QStringLiteral("path"), path },
        { QStringLiteral("cert"), QStringLiteral("/nonexistent/cert.pem") },
        { QStringLiteral("password"), password } };
    if (hash.isValid())
        p.insert(QStringLiteral("hash"), hash);
    return p;
}

} // namespace

class TestOpenSSLSigner : public QObject
{
    Q_OBJECT

private:
    QString dir;
    QTranslator translator;

    QString publicKeyOf(const QString &keyPath, const QString &password = QString())
    {
        const QString out
            = dir + QStringLiteral("/") + QFileInfo(keyPath).fileName() + QStringLiteral(".pub");
        if (!QFile::exists(out)) {
            QStringList args { QStringLiteral("pkey"), QStringLiteral("-in"), keyPath,
                QStringLiteral("-pubout"), QStringLiteral("-out"), out };
            if (!password.isEmpty())
                args << QStringLiteral("-passin") << QStringLiteral("pass:") + password;
            if (!openssl(args).ok())
                return QString();
        }
        return out;
    }

    // Verifies the Base64 signature over the bytes with `openssl dgst`.
    bool verifies(
        const QString &publicKey, const QString &dgst, const QByteArray &data, const QString &signature)
    {
        static int n = 0;
        ++n;
        const QString dataFile = dir + QStringLiteral("/data%1.bin").arg(n);
        const QString sigFile = dir + QStringLiteral("/data%1.sig").arg(n);
        writeFile(dataFile, data);
        writeFile(sigFile, QByteArray::fromBase64(signature.toLatin1()));
        const ProcessResult r = openssl({ QStringLiteral("dgst"), QStringLiteral("-") + dgst,
            QStringLiteral("-verify"), publicKey, QStringLiteral("-signature"), sigFile, dataFile });
        if (!r.ok())
            qWarning() << r.out << r.err;
        return r.ok() && r.out.contains("Verified OK");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(translator.load(QStringLiteral(":/res/translations/ternvik_webclient_ru.qm")));
        QCoreApplication::installTranslator(&translator);

        dir = testRoot() + QStringLiteral("/keys");
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(makeSelfSigned(dir, QStringLiteral("plain"), QStringLiteral("/CN=Signer")));
        // Encrypted PKCS#8 and traditional forms of the same key.
        QVERIFY(openssl(
            { QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-in"),
                dir + QStringLiteral("/plain.key"), QStringLiteral("-out"), dir + QStringLiteral("/p8.key"),
                QStringLiteral("-passout"), QStringLiteral("pass:secret") })
                    .ok());
        QVERIFY(openssl({ QStringLiteral("rsa"), QStringLiteral("-in"), dir + QStringLiteral("/plain.key"),
                            QStringLiteral("-aes256"), QStringLiteral("-traditional"), QStringLiteral("-out"),
                            dir + QStringLiteral("/trad.key"), QStringLiteral("-passout"),
                            QStringLiteral("pass:secret") })
                    .ok());
        // A pass phrase with Cyrillic letters, encrypted as its Windows-1251 bytes ("пароль").
        writeFile(dir + QStringLiteral("/pw1251"), QByteArray::fromHex("efe0f0eeebfc") + "\n");
        QVERIFY(openssl(
            { QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-in"),
                dir + QStringLiteral("/plain.key"), QStringLiteral("-out"), dir + QStringLiteral("/cyr.key"),
                QStringLiteral("-passout"), QStringLiteral("file:") + dir + QStringLiteral("/pw1251") })
                    .ok());
        QVERIFY(!publicKeyOf(dir + QStringLiteral("/plain.key")).isEmpty());
    }

    void signsAndVerifies_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QVariant>("hash");
        QTest::addColumn<QString>("dgst");
        QTest::addColumn<QVariant>("message");
        QTest::addColumn<QByteArray>("signedBytes");

        const QVariant cyrillic = QStringLiteral("Привет, мир");
        const QByteArray cyrillic1251 = QByteArray::fromHex("cff0e8e2e5f22c20ece8f0");
        const QVariant raw = QByteArray::fromHex("00ff10d0bf80");
        const QString plain = QStringLiteral("plain.key");

        QTest::newRow("pkcs8 encrypted, sha256, Cyrillic text")
            << "p8.key"
            << "secret" << QVariant("sha256") << "sha256" << cyrillic << cyrillic1251;
        QTest::newRow("traditional encrypted, sha256, Cyrillic text")
            << "trad.key"
            << "secret" << QVariant("sha256") << "sha256" << cyrillic << cyrillic1251;
        QTest::newRow("pkcs8 with a Windows-1251 pass phrase")
            << "cyr.key"
            << "пароль" << QVariant("sha256") << "sha256" << cyrillic << cyrillic1251;
        QTest::newRow("unencrypted, any password, raw bytes")
            << plain << "whatever" << QVariant("sha256") << "sha256" << raw << raw.toByteArray();
        QTest::newRow("text abc is its three bytes") << plain << "" << QVariant("sha1") << "sha1"
                                                     << QVariant(QStringLiteral("abc")) << QByteArray("abc");
        QTest::newRow("SHA256 in capitals")
            << plain << "" << QVariant("SHA256") << "sha256" << raw << raw.toByteArray();
        QTest::newRow("no hash: sha1") << plain << "" << QVariant() << "sha1" << raw << raw.toByteArray();
        QTest::newRow("sha512: md5") << plain << "" << QVariant("sha512") << "md5" << raw
                                     << raw.toByteArray();
        QTest::newRow("empty hash: md5") << plain << "" << QVariant("") << "md5" << cyrillic << cyrillic1251;
    }

    void signsAndVerifies()
    {
        QFETCH(QString, key);
        QFETCH(QString, password);
        QFETCH(QVariant, hash);
        QFETCH(QString, dgst);
        QFETCH(QVariant, message);
        QFETCH(QByteArray, signedBytes);

        const QString publicKey = publicKeyOf(dir + QStringLiteral("/plain.key"));
        QString error;
        auto signsVerifiably = [&] {
            OpenSSLSigner signer;
            signer.setParameters(params(dir + QLatin1Char('/') + key, password, hash));
            QString signature;
            error = thrownText([&] { signature = signer.sign(1, message, QString()); });
            return error.isEmpty() && QByteArray::fromBase64(signature.toLatin1()).size() == 256
                && verifies(publicKey, dgst, signedBytes, signature);
        };
        QVERIFY2(signsVerifiably(), qPrintable(error));
        // Within one request's key scope; the second signature uses the signing context the scope kept.
        OpenSSLKeyScope scope;
        QVERIFY2(signsVerifiably(), qPrintable(error));
        QVERIFY2(signsVerifiably(), qPrintable(error));
    }

    void largeKeySigns()
    {
        OpenSSLSigner signer;
        signer.setParameters(
            params(fixture(QStringLiteral("rsa8192.key")), QString(), QStringLiteral("sha256")));
        QString signature;
        QCOMPARE(thrownText([&] { signature = signer.signData("large key"); }), QString());
        QCOMPARE(QByteArray::fromBase64(signature.toLatin1()).size(), 1024);
        QVERIFY(verifies(publicKeyOf(fixture(QStringLiteral("rsa8192.key"))), QStringLiteral("sha256"),
            "large key", signature));
    }

    void wrongPassPhrase_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("password");
        QTest::newRow("pkcs8") << dir + "/p8.key"
                               << "wrong";
        QTest::newRow("pkcs8, empty") << dir + "/p8.key"
                                      << "";
        QTest::newRow("pkcs8, other case") << dir + "/p8.key"
                                           << "Secret";
        QTest::newRow("pkcs8, UTF-8 instead of 1251")
            << dir + "/cyr.key" << QString::fromLatin1("\xd0\xbf\xd0\xb0");
        QTest::newRow("traditional") << dir + "/trad.key"
                                     << "wrong";
        QTest::newRow("traditional, empty") << dir + "/trad.key"
                                            << "";
        // These pass phrases decrypt the fixtures to garbage that passes the padding check, so that
        // OpenSSL reports a decoding error instead of a bad decrypt.
        QTest::newRow("pkcs8, decrypts to garbage") << fixture("pkcs8-aes.key") << "wrong219";
        QTest::newRow("traditional, decrypts to garbage") << fixture("traditional-aes.key") << "wrong115";
    }

    void wrongPassPhrase()
    {
        QFETCH(QString, key);
        QFETCH(QString, password);
        OpenSSLSigner signer;
        signer.setParameters(params(key, password));
        QCOMPARE(thrownText([&] { signer.signData("x"); }), badPassword);
    }

    void fixturesOpenWithTheirPassPhrase_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("pkcs8") << fixture("pkcs8-aes.key");
        QTest::newRow("traditional") << fixture("traditional-aes.key");
    }

    void fixturesOpenWithTheirPassPhrase()
    {
        QFETCH(QString, key);
        OpenSSLSigner signer;
        signer.setParameters(params(key, QStringLiteral("secret"), QStringLiteral("sha256")));
        QString signature;
        QCOMPARE(thrownText([&] { signature = signer.signData("fixture"); }), QString());
        QVERIFY(verifies(
            publicKeyOf(key, QStringLiteral("secret")), QStringLiteral("sha256"), "fixture", signature));
    }

    void badParametersAndFiles_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QString>("setError");
        QTest::addColumn<QString>("signError"); // a prefix

        const QString key = dir + QStringLiteral("/plain.key");
        QVariantMap noPassword = params(key, QString());
        noPassword.remove(QStringLiteral("password"));
        QVariantMap noPath = params(key, QString());
        noPath.remove(QStringLiteral("path"));
        noPath.remove(QStringLiteral("password"));
        QVariantMap noCert = params(key, QString());
        noCert.remove(QStringLiteral("cert"));
        QVariantMap nullPassword = params(key, QString());
        nullPassword.insert(QStringLiteral("password"), QVariant());

        writeFile(dir + QStringLiteral("/empty.key"), QByteArray());
        writeFile(dir + QStringLiteral("/binary.key"), QByteArray::fromHex("00ff308202a1deadbeef"));
        writeFile(dir + QStringLiteral("/garbage.key"),
            "-----BEGIN PRIVATE KEY-----\nZm9vYmFyYmF6\n-----END PRIVATE KEY-----\n");

        QTest::newRow("no password") << noPassword << "Не найден параметр password."
                                     << "";
        QTest::newRow("no path, no password: path first") << noPath << "Не найден параметр path."
                                                          << "";
        QTest::newRow("no cert") << noCert << "Не найден параметр cert."
                                 << "";
        QTest::newRow("password present but null") << nullPassword << ""
                                                   << "";
        QTest::newRow("missing key file") << params(dir + "/missing.key", "x") << ""
                                          << "Ошибка открытия файла '" + dir + "/missing.key'.";
        QTest::newRow("key path is a folder") << params(dir, "x") << ""
                                              << "Ошибка открытия файла '" + dir + "'.";
        QTest::newRow("empty key path") << params(QString(), "x") << ""
                                        << "Ошибка открытия файла ''.";
        QTest::newRow("empty key file") << params(dir + "/empty.key", "x") << ""
                                        << "OpenSSL: ";
        QTest::newRow("binary key file") << params(dir + "/binary.key", "x") << ""
                                         << "OpenSSL: ";
        QTest::newRow("unencrypted PEM with garbage") << params(dir + "/garbage.key", "x") << ""
                                                      << "OpenSSL: ";
    }

    void badParametersAndFiles()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(QString, setError);
        QFETCH(QString, signError);
        OpenSSLSigner signer;
        QCOMPARE(thrownText([&] { signer.setParameters(parameters); }), setError);
        if (!setError.isEmpty())
            return;
        const QString error = thrownText([&] { signer.signData("x"); });
        if (signError.isEmpty()) {
            QCOMPARE(error, QString());
        } else {
            QVERIFY2(error.startsWith(signError), qPrintable(error));
            QVERIFY2(error != badPassword, qPrintable(error));
        }
    }

    void answerParameters_data()
    {
        QTest::addColumn<QStringList>("newKey"); // openssl req arguments that make the key
        QTest::addColumn<QString>("hash"); // what the request asks for
        QTest::addColumn<QString>("algorithm");
        QTest::addColumn<QString>("used");
        QTest::newRow("RSA, sha256") << QStringList { "-newkey", "rsa:2048", "-sha256" } << "sha256"
                                     << "1.2.840.113549.1.1.11"
                                     << "sha256";
        QTest::newRow("RSA, default")
            << QStringList { "-newkey", "rsa:2048", "-sha1" } << QString() << "1.2.840.113549.1.1.5"
            << "sha1";
        QTest::newRow("RSA, unknown hash falls back")
            << QStringList { "-newkey", "rsa:2048", "-sha256" } << "sha512"
            << "1.2.840.113549.1.1.11"
            << "md5";
        QTest::newRow("EC P-256, SHA256")
            << QStringList { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-sha256" } << "SHA256"
            << "1.2.840.10045.4.3.2"
            << "sha256";
        QTest::newRow("GOST 2012-256")
            << QStringList { "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A" }
            << "sha256"
            << "1.2.643.7.1.1.3.2"
            << "md_gost12_256";
    }

    // The answer names the certificate's algorithm and the digest the signature was made with:
    // `openssl dgst` with that digest verifies it.
    void answerParameters()
    {
        QFETCH(QStringList, newKey);
        QFETCH(QString, hash);
        QFETCH(QString, algorithm);
        QFETCH(QString, used);
        const QString base = dir + QStringLiteral("/answer-") + QString::number(qHash(newKey.join(' ')));
        QVERIFY(openssl(QStringList { "req", "-x509", "-nodes", "-keyout", base + ".key", "-out",
                            base + ".crt", "-subj", "/CN=Answer", "-days", "3" }
            + newKey)
                    .ok());
        QVariantMap p = params(base + ".key", QString(), hash.isEmpty() ? QVariant() : QVariant(hash));
        p.insert(QStringLiteral("cert"), base + ".crt");
        const QStringList engine = newKey.mid(0, 2).contains("-engine") ? newKey.mid(0, 2) : QStringList();
        // The service loads the GOST module at start.
        if (!engine.isEmpty())
            QVERIFY2(platform::gost::load(), "the GOST engine (libengine-gost-openssl) must be installed");
        OpenSSLSigner signer;
        signer.setParameters(p);
        QCOMPARE(signer.getParametersForAnswer().value(QStringLiteral("hash")), QVariant());
        const QByteArray message("answer");
        QString signature;
        const QString error = thrownText([&] { signature = signer.signData(message); });
        QVERIFY2(error.isEmpty(), qPrintable(error));

        const QVariantMap answer = signer.getParametersForAnswer();
        QCOMPARE(answer.keys(), (QStringList { "algorithm", "cert_body", "hash", "provider" }));
        QCOMPARE(answer.value(QStringLiteral("algorithm")).toString(), algorithm);
        QCOMPARE(answer.value(QStringLiteral("hash")).toString(), used);
        QCOMPARE(answer.value(QStringLiteral("cert_body")).toString(),
            QString::fromLatin1(readFile(base + ".crt")));
        QCOMPARE(answer.value(QStringLiteral("provider")).toString(), QStringLiteral("OpenSSL"));

        QVERIFY(openssl(QStringList { "x509" } + engine
            + QStringList { "-in", base + ".crt", "-pubkey", "-noout", "-out", base + ".pub" })
                    .ok());
        writeFile(base + ".data", message);
        writeFile(base + ".sig", QByteArray::fromBase64(signature.toLatin1()));
        const ProcessResult verified = openssl(QStringList { "dgst" } + engine
            + QStringList {
                "-" + used, "-verify", base + ".pub", "-signature", base + ".sig", base + ".data" });
        QVERIFY2(verified.ok(), verified.err.constData());
    }

    void answerWithoutCertificate()
    {
        OpenSSLSigner withoutCert;
        withoutCert.setParameters(params(dir + QStringLiteral("/plain.key"), QString()));
        QCOMPARE(withoutCert.getParametersForAnswer(),
            (QVariantMap { { QStringLiteral("provider"), QStringLiteral("OpenSSL") } }));
    }

    void signAllFollowsKeyThenListOrder()
    {
        OpenSSLSigner signer;
        signer.setParameters(
            params(dir + QStringLiteral("/p8.key"), QStringLiteral("secret"), QStringLiteral("sha256")));
        QMap<int, QVariantList> messages;
        messages.insert(4, { QStringLiteral("четыре"), QByteArray("four") });
        messages.insert(0, { QStringLiteral("zero") });
        const QStringList signatures = signer.signAll(messages);
        QCOMPARE(signatures.size(), 3);
        const QString pub = publicKeyOf(dir + QStringLiteral("/plain.key"));
        QVERIFY(verifies(pub, QStringLiteral("sha256"), "zero", signatures.at(0)));
        QVERIFY(
            verifies(pub, QStringLiteral("sha256"), QByteArray::fromHex("f7e5f2fbf0e5"), signatures.at(1)));
        QVERIFY(verifies(pub, QStringLiteral("sha256"), "four", signatures.at(2)));
    }

    // Method 5 with a self-signed certificate: a detached CMS that openssl verifies with the
    // certificate as its own authority, carrying that certificate alone; md5 becomes sha256. The
    // other methods of the same request stay raw.
    void cadesFromKeyFile()
    {
        OpenSSLSigner signer;
        QVariantMap p
            = params(dir + QStringLiteral("/p8.key"), QStringLiteral("secret"), QStringLiteral("md5"));
        const QString cert = dir + QStringLiteral("/plain.crt");
        p.insert(QStringLiteral("cert"), cert);
        signer.setParameters(p);
        QMap<int, QVariantList> messages;
        messages.insert(5, { QStringLiteral("подпись") });
        messages.insert(1, { QByteArray("raw") });
        const QStringList signatures = signer.signAll(messages);
        QCOMPARE(signatures.size(), 2);
        QVERIFY(verifies(
            publicKeyOf(dir + QStringLiteral("/plain.key")), QStringLiteral("md5"), "raw", signatures.at(0)));
        const QString sigFile = dir + QStringLiteral("/cades.p7s");
        const QString dataFile = dir + QStringLiteral("/cades.txt");
        writeFile(sigFile, QByteArray::fromBase64(signatures.at(1).toLatin1()));
        writeFile(dataFile, QByteArray::fromHex("efeee4efe8f1fc"));
        const ProcessResult verified = openssl({ "cms", "-verify", "-cades", "-inform", "DER", "-binary",
            "-in", sigFile, "-content", dataFile, "-CAfile", cert, "-out", "/dev/null" });
        QVERIFY2(verified.ok(), verified.err.constData());
        const ProcessResult carried
            = openssl({ "pkcs7", "-inform", "DER", "-in", sigFile, "-print_certs", "-noout" });
        QCOMPARE(carried.out.count("subject="), 1);
        QCOMPARE(signer.getParametersForAnswer().value(QStringLiteral("hash")).toString(),
            QStringLiteral("sha256"));
    }

    void cadesRefusals_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("error"); // a prefix

        QVERIFY(makeSelfSigned(dir, QStringLiteral("other"), QStringLiteral("/CN=Other")));
        writeFile(dir + QStringLiteral("/notacert.pem"),
            "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n");
        QTest::newRow("no certificate file") << dir + "/missing.crt"
                                             << "Ошибка открытия файла '" + dir + "/missing.crt'.";
        QTest::newRow("no certificate in the file") << dir + "/notacert.pem"
                                                    << "Ошибка открытия файла '" + dir + "/notacert.pem'.";
        QTest::newRow("another key's certificate") << dir + "/other.crt"
                                                   << "OpenSSL: ";
    }

    void cadesRefusals()
    {
        QFETCH(QString, cert);
        QFETCH(QString, error);
        OpenSSLSigner signer;
        QVariantMap p = params(dir + QStringLiteral("/p8.key"), QStringLiteral("secret"));
        p.insert(QStringLiteral("cert"), cert);
        signer.setParameters(p);
        const QString thrown = thrownText([&] { signer.sign(5, QByteArray("x"), QString()); });
        QVERIFY2(thrown.startsWith(error), qPrintable(thrown));
        QVERIFY2(thrown != badPassword, qPrintable(thrown));
    }

    // Within one request the key is read once, but a replaced file or another pass phrase must
    // still be honoured.
    void keyScopeSeesChanges()
    {
        const QString key = dir + QStringLiteral("/scoped.key");
        QFile::remove(key);
        QVERIFY(QFile::copy(dir + QStringLiteral("/p8.key"), key));
        QVERIFY(makeSelfSigned(dir, QStringLiteral("other"), QStringLiteral("/CN=Other")));
        const QString otherPub = publicKeyOf(dir + QStringLiteral("/other.key"));
        const QString pub = publicKeyOf(dir + QStringLiteral("/plain.key"));

        OpenSSLKeyScope scope;
        QVERIFY(OpenSSLKeyScope::isOpen());
        QString hash = QStringLiteral("sha256");
        auto signWith = [&](const QString &password, QString *error) {
            OpenSSLSigner signer;
            signer.setParameters(params(key, password, hash));
            QString signature;
            *error = thrownText([&] { signature = signer.signData("scoped"); });
            return signature;
        };
        QString error;
        QVERIFY(
            verifies(pub, QStringLiteral("sha256"), "scoped", signWith(QStringLiteral("secret"), &error)));
        QVERIFY(
            verifies(pub, QStringLiteral("sha256"), "scoped", signWith(QStringLiteral("secret"), &error)));
        // Another hash for the same key, then the first again.
        hash = QStringLiteral("sha1");
        QVERIFY(verifies(pub, QStringLiteral("sha1"), "scoped", signWith(QStringLiteral("secret"), &error)));
        hash = QStringLiteral("sha256");
        QVERIFY(
            verifies(pub, QStringLiteral("sha256"), "scoped", signWith(QStringLiteral("secret"), &error)));
        signWith(QStringLiteral("wrong"), &error);
        QCOMPARE(error, badPassword);

        {
            OpenSSLKeyScope inner;
            signWith(QStringLiteral("secret"), &error);
            QCOMPARE(error, QString());
        }
        QVERIFY(OpenSSLKeyScope::isOpen());

        // Replaced by an unencrypted key of another pair: same path, same pass phrase given.
        QVERIFY(QFile::remove(key));
        QVERIFY(QFile::copy(dir + QStringLiteral("/other.key"), key));
        QVERIFY(verifies(
            otherPub, QStringLiteral("sha256"), "scoped", signWith(QStringLiteral("secret"), &error)));

        QVERIFY(QFile::remove(key));
        signWith(QStringLiteral("secret"), &error);
        QVERIFY2(error.startsWith(QStringLiteral("Ошибка открытия файла")), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestOpenSSLSigner)
#include "tst_opensslsigner.moc"
