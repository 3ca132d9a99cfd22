#include "CapturingLogger.h"
#include "TestSupport.h"
#include "ThrownText.h"

#include "signing/OpenSSLKeyScope.h"
#include "signing/OpenSSLSigner.h"
#include "signing/SignError.h"

#include <QDir>
#include <QTextCodec>
#include <QTranslator>
#include <QtTest>

using namespace testsupport;

// Key passwords with letters beyond ASCII, as key files and PKCS#12 bundles carry them: encrypted by
// this program with the Windows-1251 bytes, by OpenSSL's command line and most Linux tools with the
// UTF-8 bytes. The same typed password opens both, through the signer and through ternvik-store.
namespace {

const QString badPassword = QStringLiteral("OpenSSL: неверный пароль");
const QString cyrillic = QStringLiteral("Пароль1");
const QString beyond1251 = QStringLiteral("密码1");

QString dir()
{
    return testRoot() + QStringLiteral("/passwords");
}

// A file holding the bytes as `-passin file:` and `-passout file:` read them (the first line).
QString passwordFile(const QByteArray &bytes)
{
    static int n = 0;
    const QString path = dir() + QStringLiteral("/password%1").arg(++n);
    return writeFile(path, bytes + '\n') ? path : QString();
}

// The test key encrypted under the password bytes, as PKCS#8 or in the traditional PEM form.
QString encryptedKey(const QString &format, const QByteArray &password)
{
    static int n = 0;
    const QString out = dir() + QStringLiteral("/key%1-%2.pem").arg(++n).arg(format);
    const QString passout = QStringLiteral("file:") + passwordFile(password);
    const QString plain = dir() + QStringLiteral("/plain.key");
    const ProcessResult made = format == QLatin1String("pkcs8")
        ? openssl({ "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out", out, "-passout", passout })
        : openssl({ "rsa", "-aes256", "-traditional", "-in", plain, "-out", out, "-passout", passout });
    return made.ok() ? out : QString();
}

} // namespace

class TestKeyPasswords : public QObject
{
    Q_OBJECT

private:
    QTranslator translator;

private slots:
    void initTestCase()
    {
        QVERIFY(translator.load(QStringLiteral(":/res/translations/ternvik_webclient_ru.qm")));
        QCoreApplication::installTranslator(&translator);
        QVERIFY(QDir().mkpath(dir()));
        QVERIFY(makeSelfSigned(dir(), QStringLiteral("plain"), QStringLiteral("/CN=Passwords")));
        QVERIFY(openssl(
            { "x509", "-in", dir() + "/plain.crt", "-pubkey", "-noout", "-out", dir() + "/plain.pub" })
                    .ok());
    }

    void signerOpensKeyFiles_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("encryptedWith");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("opens");
        for (const char *format : { "pkcs8", "traditional" }) {
            const QString f = QLatin1String(format);
            QTest::addRow("%s, ASCII", format) << f << QByteArray("secret") << "secret" << true;
            QTest::addRow("%s, Cyrillic as UTF-8", format) << f << cyrillic.toUtf8() << cyrillic << true;
            QTest::addRow("%s, Cyrillic as Windows-1251", format)
                << f << cp1251(cyrillic) << cyrillic << true;
            QTest::addRow("%s, letters Windows-1251 lacks, as UTF-8", format)
                << f << beyond1251.toUtf8() << beyond1251 << true;
            QTest::addRow("%s, wrong Cyrillic password for UTF-8", format)
                << f << cyrillic.toUtf8() << QStringLiteral("Пароль2") << false;
            QTest::addRow("%s, wrong case for Windows-1251", format)
                << f << cp1251(cyrillic) << QStringLiteral("пароль1") << false;
            QTest::addRow("%s, wrong ASCII password", format)
                << f << QByteArray("secret") << "Secret" << false;
            QTest::addRow("%s, empty password for UTF-8", format) << f << cyrillic.toUtf8() << "" << false;
        }
    }

    void signerOpensKeyFiles()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, encryptedWith);
        QFETCH(QString, typed);
        QFETCH(bool, opens);
        const QString key = encryptedKey(format, encryptedWith);
        QVERIFY(!key.isEmpty());
        CapturingLogger logger;

        // Twice in one request: the second signature reuses the key that the first one opened.
        OpenSSLKeyScope scope;
        for (int round = 0; round < 2; ++round) {
            OpenSSLSigner signer;
            signer.setParameters({ { "path", key }, { "cert", dir() + "/plain.crt" }, { "password", typed },
                { "hash", "sha256" } });
            QString signature;
            const QString error
                = thrownText([&] { signature = signer.sign(1, QStringLiteral("Счёт №7"), {}); });
            if (!opens) {
                QCOMPARE(error, badPassword);
                continue;
            }
            QCOMPARE(error, QString());
            const QString data = dir() + "/signed.bin";
            const QString sig = dir() + "/signed.sig";
            QVERIFY(writeFile(data, cp1251(QStringLiteral("Счёт №7"))));
            QVERIFY(writeFile(sig, QByteArray::fromBase64(signature.toLatin1())));
            const ProcessResult verified
                = openssl({ "dgst", "-sha256", "-verify", dir() + "/plain.pub", "-signature", sig, data });
            QVERIFY2(verified.ok(), verified.out + verified.err);
        }
        // No form of the password reaches the log.
        const QString log = logger.texts().join('\n');
        QVERIFY(!log.isEmpty());
        QVERIFY(typed.isEmpty() || !log.contains(typed));
        QVERIFY(typed.isEmpty() || !log.contains(QString::fromLatin1(cp1251(typed))));
    }

    void storeToolImportsBundles_data()
    {
        QTest::addColumn<QByteArray>("encryptedWith");
        QTest::addColumn<QByteArray>("typedLine");
        QTest::addColumn<bool>("imports");
        QTest::newRow("ASCII") << QByteArray("secret") << QByteArray("secret\n") << true;
        QTest::newRow("Cyrillic as UTF-8, typed in UTF-8") << cyrillic.toUtf8() << cyrillic.toUtf8() + '\n'
                                                           << true;
        QTest::newRow("Cyrillic as Windows-1251, typed in UTF-8") << cp1251(
            cyrillic) << cyrillic.toUtf8() + '\n' << true;
        QTest::newRow("Cyrillic as Windows-1251, typed in Windows-1251") << cp1251(
            cyrillic) << cp1251(cyrillic) + "\r\n" << true;
        QTest::newRow("letters Windows-1251 lacks, as UTF-8")
            << beyond1251.toUtf8() << beyond1251.toUtf8() + '\n'
            << true;
        QTest::newRow("wrong Cyrillic password")
            << cyrillic.toUtf8() << QStringLiteral("Пароль2").toUtf8() + '\n'
            << false;
        QTest::newRow("wrong case for Windows-1251")
            << cp1251(cyrillic) << QStringLiteral("пароль1").toUtf8() + '\n'
            << false;
        QTest::newRow("no password for a Cyrillic one") << cyrillic.toUtf8() << QByteArray() << false;
    }

    void storeToolImportsBundles()
    {
        QFETCH(QByteArray, encryptedWith);
        QFETCH(QByteArray, typedLine);
        QFETCH(bool, imports);
        const QString bundle = dir() + "/bundle.p12";
        QFile::remove(bundle);
        const ProcessResult exported = openssl({ "pkcs12", "-export", "-inkey", dir() + "/plain.key", "-in",
            dir() + "/plain.crt", "-out", bundle, "-passout", "file:" + passwordFile(encryptedWith) });
        QVERIFY2(exported.ok(), exported.err.constData());

        const QString tool = binaryPath(QStringLiteral("src/platform/ternvik-store"));
        const ProcessResult imported = runProcess(tool, { "import", bundle }, typedLine);
        const ProcessResult fingerprint
            = openssl({ "x509", "-in", dir() + "/plain.crt", "-noout", "-fingerprint" });
        const QByteArray sha1 = fingerprint.out.trimmed().split('=').last().replace(":", "").toLower();
        if (!imports) {
            QVERIFY(!imported.ok());
            QVERIFY2(imported.err.contains("wrong PKCS#12 password"), imported.err.constData());
            QVERIFY(!runProcess(tool, { "list" }).out.contains(sha1));
            return;
        }
        QVERIFY2(imported.ok(), imported.err.constData());
        QVERIFY2(imported.out.startsWith(sha1 + '\t'), imported.out.constData());
        QVERIFY(runProcess(tool, { "list" }).out.contains(sha1));
        QVERIFY(runProcess(tool, { "delete", QString::fromLatin1(sha1) }).ok());
    }
};

QTEST_MAIN(TestKeyPasswords)
#include "tst_keypasswords.moc"
