#include "CapturingLogger.h"
#include "ScriptedSignPrompt.h"
#include "SigningKeys.h"
#include "TestSupport.h"

#include "platform/stores/Gost.h"
#include "platform/stores/RegistryKey.h"
#include "registry/SignSettings.h"
#include "signing/Signer.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

using namespace testsupport;
using Ternvik::Signer;

// GOST keys through the signing flow: key files and store containers, with the GOST module loaded
// and, when TERNVIK_TEST_HIDE_GOST is set, with it hidden from the process (OPENSSL_ENGINES points
// nowhere while it loads), where GOST keys must fail clearly and RSA must still sign.
class TestGost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void keyFilesSignWithTheirOwnHash_data();
    void keyFilesSignWithTheirOwnHash();
    void wrongPasswordOfGostKey();
    void storeImportLandsInItsProvider_data();
    void storeImportLandsInItsProvider();
    void storeSignsRawAndPkcs7_data();
    void storeSignsRawAndPkcs7();
    void mixedRequestSignsEachWithItsKey();
    void containerOfAnotherKeyIsRefused();
    void keyWithUnknownParametersIsRefused();
    void withoutGostRsaStillSigns();

private:
    struct StoreKey
    {
        KeyPair pair;
        CertificateEntry entry;
        QString providerLine; // the import's output line
    };
    StoreKey importToStore(const KeyPair &pair, const QString &name);
    bool verifiesPkcs7(const KeyPair &pair, const QByteArray &message, const QString &signature);

    bool hidden = false;
    QString dir;
    CapturingLogger *logger = nullptr;
    std::shared_ptr<ScriptedSignPrompt> prompt;
    std::unique_ptr<Signer> signer; // over the prompt: Signer::instance()
    KeyPair rsa, gost256, gost256plain, gost512, gost2001;
    StoreKey store256, store512, store2001;
};

void TestGost::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    hidden = qEnvironmentVariableIsSet("TERNVIK_TEST_HIDE_GOST");
    if (hidden) {
        // Only this process loses the module; the openssl commands below still have it.
        qputenv("OPENSSL_ENGINES", QFile::encodeName(testRoot() + QStringLiteral("/no-engines")));
        QVERIFY(!platform::gost::load());
        qunsetenv("OPENSSL_ENGINES");
    } else {
        QVERIFY2(platform::gost::load(), "the GOST engine (libengine-gost-openssl) must be installed");
    }
    QCOMPARE(platform::gost::available(), !hidden);

    logger = new CapturingLogger(true);
    dir = testRoot() + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(dir));
    rsa = makeKeyPair(dir, QStringLiteral("rsa"), QStringLiteral("rsa-pass"));
    gost256 = makeGostKeyPair(
        dir, QStringLiteral("gost256"), QStringLiteral("gost2012_256"), QStringLiteral("gost-256-pass"));
    gost256plain
        = makeGostKeyPair(dir, QStringLiteral("gost256plain"), QStringLiteral("gost2012_256"), QString());
    gost512 = makeGostKeyPair(
        dir, QStringLiteral("gost512"), QStringLiteral("gost2012_512"), QStringLiteral("pass-512"));
    gost2001 = makeGostKeyPair(dir, QStringLiteral("gost2001"), QStringLiteral("gost2001"), QString());
    store256 = importToStore(gost256plain, QStringLiteral("store256"));
    store512 = importToStore(gost512, QStringLiteral("store512"));
    store2001 = importToStore(gost2001, QStringLiteral("store2001"));
}

TestGost::StoreKey TestGost::importToStore(const KeyPair &pair, const QString &name)
{
    StoreKey key;
    key.pair = pair;
    const QStringList passIn
        = pair.password.isEmpty() ? QStringList() : QStringList { "-passin", "pass:" + pair.password };
    const ProcessResult imported = testsupport::importToStore(
        pair.cert, pair.key, QStringLiteral("store-pin"), QStringList { "-engine", "gost" } + passIn);
    if (!imported.ok()) {
        qWarning("store import: %s", imported.err.constData());
        return key;
    }
    key.providerLine = QString::fromUtf8(imported.out).trimmed();
    key.entry.key_or_name = name;
    key.entry.cert_or_fingerprint = key.providerLine.section(QLatin1Char('\t'), 0, 0);
    key.entry.display_name = name;
    key.entry.type = CertificateType::WindowsCert;
    return key;
}

void TestGost::init()
{
    QSettings().clear();
    SignSettings::instance().reload().setCertificates(
        { rsa.entry(), gost256.entry(), gost256plain.entry(), gost512.entry(), store256.entry, store512.entry,
            store2001.entry },
        rsa.cert, true, 10);
    prompt = std::make_shared<ScriptedSignPrompt>();
    signer = std::make_unique<Signer>(prompt);
    Signer::instance()->rememberedPasswords().forgetAll();
    Signer::instance()->setHash(QStringLiteral("sha256"));
    logger->reset();
}

void TestGost::cleanupTestCase()
{
    signer.reset();
    delete logger;
}

bool TestGost::verifiesPkcs7(const KeyPair &pair, const QByteArray &message, const QString &signature)
{
    const QString base = dir + QStringLiteral("/cms");
    if (!writeFile(base + ".msg", message)
        || !writeFile(base + ".p7s", QByteArray::fromBase64(signature.toLatin1())))
        return false;
    const ProcessResult r
        = openssl({ "cms", "-engine", "gost", "-verify", "-binary", "-inform", "DER", "-in", base + ".p7s",
            "-content", base + ".msg", "-noverify", "-certfile", pair.cert, "-out", base + ".out" });
    if (!r.ok())
        qWarning("openssl cms: %s", r.err.constData());
    return r.ok() && readFile(base + ".out") == message;
}

void TestGost::keyFilesSignWithTheirOwnHash_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("digest");
    QTest::newRow("2012-256, encrypted PKCS#8") << "gost256"
                                                << "md_gost12_256";
    QTest::newRow("2012-256, plain") << "gost256plain"
                                     << "md_gost12_256";
    QTest::newRow("2012-512, encrypted PKCS#8") << "gost512"
                                                << "md_gost12_512";
}

void TestGost::keyFilesSignWithTheirOwnHash()
{
    if (hidden)
        QSKIP("the GOST module is hidden: withoutGostRsaStillSigns covers this run");
    QFETCH(QString, name);
    QFETCH(QString, digest);
    const KeyPair &pair = name == "gost256" ? gost256 : name == "gost512" ? gost512 : gost256plain;
    prompt->answers = { ScriptedSignPrompt::accept(pair.entry(), pair.password) };
    const QString text = QStringLiteral("Платёжное поручение № 17 на сумму 1 000,00 руб.");
    const QByteArray bytes("\x00\x01\xfe\xff binary", 11);
    QStringList certs = { pair.pem(), pair.pem() };
    QStringList result;
    // The request asks for SHA-256, which a GOST key cannot use: its own hash signs instead.
    QVERIFY(Signer::instance()->signArray2(
        { 1, 1 }, { 0, 1 }, { text, QString::fromLatin1(bytes.toBase64()) }, certs, result));
    QVERIFY2(prompt->errors.isEmpty(), qPrintable(prompt->errors.join('\n')));
    QCOMPARE(result.size(), 2);
    QVERIFY(verifiesRaw(pair, cp1251(text), result.at(0), digest));
    QVERIFY(verifiesRaw(pair, bytes, result.at(1), digest));
    QCOMPARE(Signer::instance()->getParametersForAnswer().value("hash").toString(), digest);
}

void TestGost::wrongPasswordOfGostKey()
{
    if (hidden)
        QSKIP("the GOST module is hidden: withoutGostRsaStillSigns covers this run");
    // Three refused passwords end the request.
    const Ternvik::PasswordAnswer wrong
        = ScriptedSignPrompt::accept(gost256.entry(), QStringLiteral("gost-257-pass"));
    prompt->answers = { wrong, wrong, wrong };
    QStringList certs = { gost256.pem() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(prompt->errors, QStringList({ QStringLiteral("#openssl_bad_password") }));
}

void TestGost::storeImportLandsInItsProvider_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("type");
    QTest::newRow("2012-256") << "store256"
                              << "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
                              << "80";
    QTest::newRow("2012-512") << "store512"
                              << "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"
                              << "81";
    QTest::newRow("2001") << "store2001"
                          << "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
                          << "80";
}

void TestGost::storeImportLandsInItsProvider()
{
    QFETCH(QString, name);
    QFETCH(QString, provider);
    QFETCH(QString, type);
    const StoreKey &key = name == "store256" ? store256 : name == "store512" ? store512 : store2001;
    QCOMPARE(key.providerLine.section(QLatin1Char('\t'), 2, 2), provider);
    const QString fingerprint = key.entry.cert_or_fingerprint;
    QCOMPARE(fingerprint.size(), 40);
    const QString root = qEnvironmentVariable("TERNVIK_PLATFORM_DIR");
    QByteArray properties;
    for (const QFileInfo &file : QDir(root + QStringLiteral("/stores/MY")).entryInfoList(QDir::Files)) {
        if (file.fileName().startsWith(fingerprint))
            properties += readFile(file.filePath());
    }
    QVERIFY2(properties.contains("ProviderType=" + type.toLatin1() + "\n"), properties.constData());
    // The container is private to the user.
    const QFile container(root + QStringLiteral("/containers/ternvik-") + fingerprint + ".pem");
    QVERIFY(container.exists());
    QCOMPARE(container.permissions()
            & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
        QFileDevice::Permissions());
    // The registry's provider list names the provider with its type.
    const auto list = platform::openRegistryKey(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider"));
    QVERIFY(list);
    QCOMPARE(list->value(provider + QStringLiteral("/Type")).toString(), type);
}

void TestGost::storeSignsRawAndPkcs7_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("digest");
    QTest::newRow("2012-256") << "store256"
                              << "md_gost12_256";
    QTest::newRow("2012-512") << "store512"
                              << "md_gost12_512";
    QTest::newRow("2001") << "store2001"
                          << "md_gost94";
}

void TestGost::storeSignsRawAndPkcs7()
{
    if (hidden)
        QSKIP("the GOST module is hidden: withoutGostRsaStillSigns covers this run");
    QFETCH(QString, name);
    QFETCH(QString, digest);
    const StoreKey &key = name == "store256" ? store256 : name == "store512" ? store512 : store2001;
    prompt->answers = { ScriptedSignPrompt::accept(key.entry, QStringLiteral("store-pin")) };
    const QString text = QStringLiteral("Заявление о регистрации");
    QStringList certs = { key.pair.pem(), key.pair.pem() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 4, 3 }, { 0, 0 }, { text, text }, certs, result));
    QVERIFY2(prompt->errors.isEmpty(), qPrintable(prompt->errors.join('\n')));
    QCOMPARE(result.size(), 2);
    // PKCS#7 signs the text's UTF-8 bytes, the raw signature its Windows-1251 bytes.
    QVERIFY(verifiesPkcs7(key.pair, text.toUtf8(), result.at(0)));
    QVERIFY(verifiesRaw(key.pair, cp1251(text), result.at(1), digest));
    const QVariantMap answer = Signer::instance()->getParametersForAnswer();
    QCOMPARE(answer.value("provider").toString(), key.providerLine.section(QLatin1Char('\t'), 2, 2));
    // The answer names the digest that was used, not the SHA-256 the request asked for.
    QCOMPARE(answer.value("hash").toString(), digest);
}

void TestGost::mixedRequestSignsEachWithItsKey()
{
    if (hidden)
        QSKIP("the GOST module is hidden: withoutGostRsaStillSigns covers this run");
    prompt->answers = { ScriptedSignPrompt::accept(rsa.entry(), rsa.password),
        ScriptedSignPrompt::accept(gost512.entry(), gost512.password),
        ScriptedSignPrompt::accept(store256.entry, QStringLiteral("store-pin")) };
    const QStringList messages
        = { QStringLiteral("RSA: счёт"), QStringLiteral("GOST: счёт"), QStringLiteral("store") };
    QStringList certs = { rsa.pem(), gost512.pem(), store256.pair.pem() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1, 1, 3 }, { 0, 0, 0 }, messages, certs, result));
    QVERIFY2(prompt->errors.isEmpty(), qPrintable(prompt->errors.join('\n')));
    QCOMPARE(result.size(), 3);
    QVERIFY(verifiesRaw(rsa, cp1251(messages.at(0)), result.at(0), QStringLiteral("sha256")));
    QVERIFY(verifiesRaw(gost512, cp1251(messages.at(1)), result.at(1), QStringLiteral("md_gost12_512")));
    QVERIFY(
        verifiesRaw(store256.pair, cp1251(messages.at(2)), result.at(2), QStringLiteral("md_gost12_256")));
}

void TestGost::containerOfAnotherKeyIsRefused()
{
    if (hidden)
        QSKIP("the GOST module is hidden: withoutGostRsaStillSigns covers this run");
    // The 256-bit certificate's container is overwritten with the 2001 key's: no signature, a clear
    // error, and the other container is untouched.
    const QString containers
        = qEnvironmentVariable("TERNVIK_PLATFORM_DIR") + QStringLiteral("/containers/ternvik-");
    const QString target = containers + store256.entry.cert_or_fingerprint + ".pem";
    const QString source = containers + store2001.entry.cert_or_fingerprint + ".pem";
    const QByteArray saved = readFile(target);
    QVERIFY(!saved.isEmpty());
    QVERIFY(writeFile(target, readFile(source)));
    prompt->answers = { ScriptedSignPrompt::accept(store256.entry, QStringLiteral("store-pin")) };
    QStringList certs = { store256.pair.pem() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 4 }, { 0 }, { "message" }, certs, result));
    QVERIFY(writeFile(target, saved));
    QCOMPARE(prompt->errors.size(), 1);
    QVERIFY2(prompt->errors.first().startsWith(QStringLiteral("Sign error: ")),
        qPrintable(prompt->errors.first()));
    QVERIFY(result.isEmpty() || result.first().isEmpty());
}

void TestGost::keyWithUnknownParametersIsRefused()
{
    if (hidden)
        QSKIP("the GOST module is hidden: withoutGostRsaStillSigns covers this run");
    // The plain key's parameter set 1.2.643.2.2.35.1 becomes the unknown 1.2.643.2.2.35.9.
    const QByteArray pem = readFile(gost256plain.key);
    QByteArray der = QByteArray::fromBase64(
        pem.mid(pem.indexOf('\n') + 1, pem.indexOf("-----END") - pem.indexOf('\n') - 1).replace('\n', ""));
    const QByteArray paramSet("\x06\x07\x2a\x85\x03\x02\x02\x23\x01", 9);
    const int at = der.indexOf(paramSet);
    QVERIFY(at > 0);
    der[at + 8] = '\x09';
    KeyPair odd = gost256plain;
    odd.key = dir + QStringLiteral("/odd.key");
    QVERIFY(writeFile(
        odd.key, "-----BEGIN PRIVATE KEY-----\n" + der.toBase64() + "\n-----END PRIVATE KEY-----\n"));
    SignSettings::instance().reload().setCertificates({ odd.entry() }, odd.cert, true, 10);
    prompt->answers = { ScriptedSignPrompt::accept(odd.entry(), QString()) };
    QStringList certs = { odd.pem() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(prompt->errors.size(), 1);
    QVERIFY2(
        prompt->errors.first().startsWith(QStringLiteral("OpenSSL: ")), qPrintable(prompt->errors.first()));
    QVERIFY(result.isEmpty());
}

void TestGost::withoutGostRsaStillSigns()
{
    if (!hidden) {
        // With the module loaded, RSA signs unchanged next to it.
        prompt->answers = { ScriptedSignPrompt::accept(rsa.entry(), rsa.password) };
        QStringList certs = { rsa.pem() };
        QStringList result;
        QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "rsa" }, certs, result));
        QVERIFY(verifiesRaw(rsa, "rsa", result.first(), QStringLiteral("sha256")));
        return;
    }
    // A GOST key file: the clear text, not an OpenSSL decoding error.
    prompt->answers = { ScriptedSignPrompt::accept(gost256.entry(), gost256.password) };
    QStringList certs = { gost256.pem() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(prompt->errors, QStringList({ platform::gost::unavailableText() }));

    // A GOST store key: the provider cannot be loaded.
    prompt->errors.clear();
    prompt->answers = { ScriptedSignPrompt::accept(store256.entry, QStringLiteral("store-pin")) };
    certs = QStringList { store256.pair.pem() };
    QVERIFY(!Signer::instance()->signArray2({ 4 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(prompt->errors.size(), 1);
    QVERIFY2(
        prompt->errors.first().startsWith(QStringLiteral("Sign error: ") + platform::gost::unavailableText()),
        qPrintable(prompt->errors.first()));

    // RSA signs as before.
    prompt->errors.clear();
    prompt->answers = { ScriptedSignPrompt::accept(rsa.entry(), rsa.password) };
    certs = QStringList { rsa.pem() };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "rsa" }, certs, result));
    QVERIFY(prompt->errors.isEmpty());
    QVERIFY(verifiesRaw(rsa, "rsa", result.first(), QStringLiteral("sha256")));
}

QTEST_GUILESS_MAIN(TestGost)
#include "tst_gost.moc"
