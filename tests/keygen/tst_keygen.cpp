// Key generation from a request: the request's mapping, the key folders, and keys made in files,
// on a SoftHSM2 token and in a store provider, each registered and added to "MY".
#include "ModalAnswerer.h"
#include "SoftHsm.h"
#include "TestSupport.h"

#include "keygen/Genkey.h"
#include "keygen/KeyGeneration.h"
#include "platform/base/WinError.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "registry/SignSettings.h"
#include "signing/CryptoHelper.h"
#include "ui/GenkeyDialog.h"
#include "velsig/Velsig.h"

#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>
#include <QTranslator>

#include <memory>

using namespace testsupport;

namespace {

// The SoftHSM2 PKCS#11 library that the library names in TERNVIK_PKCS11_MODULES are pointed at for
// the token tests.
const QByteArray SoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// The keys folder under the application's data location; that location is built from the
// organization and application names set in initTestCase, so it depends on them being set first.
QString keysRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation) + "/TernvikSignServiceKeys";
}

// Two-digit year, month and day, the part that the keys folder names checked here carry after the
// sanitized name and an underscore.
QString today()
{
    return QDate::currentDate().toString(QStringLiteral("yyMMdd"));
}

// Every file and folder under the data folder and the test root, outside the keys folder and the
// platform root (which holds stores and containers).
QStringList strayEntries()
{
    QStringList found;
    const QString platformRoot = QString::fromLocal8Bit(qgetenv("TERNVIK_PLATFORM_DIR"));
    QDirIterator it(testRoot(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Skipped are the keys folder and everything in it, each ancestor of it (keysRoot starts
        // with that path), the platform root, the config and tmp trees, the runtime folder and any
        // path containing softhsm, which covers the folders useSoftHsm makes.
        if (path.startsWith(keysRoot()) || keysRoot().startsWith(path) || path.startsWith(platformRoot)
            || path.contains(QStringLiteral("/config/")) || path.contains(QStringLiteral("/tmp/"))
            || path.contains(QStringLiteral("softhsm")) || path.endsWith(QStringLiteral("/config"))
            || path.endsWith(QStringLiteral("/tmp")) || path.endsWith(QStringLiteral("/runtime")))
            continue;
        found << path;
    }
    return found;
}

// Prints certificate fields with openssl, the PEM fed on standard input; utf8 name output keeps
// Cyrillic readable, and sep_comma_plus_space gives the "C=RU, O=..., CN=..." form the tests
// compare, trimmed of its final newline.
QString x509(const QString &pem, const QStringList &args)
{
    return QString::fromUtf8(openssl(
        QStringList { "x509", "-noout", "-nameopt", "utf8,sep_comma_plus_space" } + args, pem.toLatin1())
                                 .out.trimmed());
}

// Fills the save place choice; as the tests use it, kind 0 is key files, 1 a token named as the
// engine lists it, and 2 the store with a provider name and type.
Selection place(int kind, const QString &name = QString(), const QString &provider = QString(), int type = 0)
{
    Selection chosen;
    chosen.place = kind;
    chosen.placeName = name;
    chosen.providerName = provider;
    chosen.providerType = type;
    return chosen;
}

// Subject with a fixed organization and country; openssl prints it back in the order C, O, CN.
QVariantMap subject(const QString &commonName)
{
    return QVariantMap { { "CN", commonName }, { "O", "Ternvik Test" }, { "C", "RU" } };
}

// Fixed UTC bounds shared by every request, so the certificate dates can be compared exactly.
const QDateTime NotBefore = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
const QDateTime NotAfter = QDateTime(QDate(2035, 1, 1), QTime(0, 0), Qt::UTC);

} // namespace

class TestKeygen : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> hsmDir;
    // Each token test gets a fresh SoftHSM2 instance in its own temporary folder; both are dropped
    // in cleanup after every test.
    std::unique_ptr<SoftHsm> hsm;

    // A token under engine 2's library name over SoftHSM2.
    void useSoftHsm()
    {
        // The folder sits under the test root with softhsm in its name, so strayEntries passes
        // over it.
        hsmDir = std::make_unique<QTemporaryDir>(testRoot() + "/softhsm-XXXXXX");
        hsm = std::make_unique<SoftHsm>(hsmDir->path());
        // Maps that library name to the SoftHSM2 module, so when engine 2 asks for its library it
        // loads SoftHSM2.
        qputenv("TERNVIK_PKCS11_MODULES", "jcPKCS11-2.dll=" + SoftHsmModule);
    }

private slots:
    void initTestCase()
    {
        // These names decide where QStandardPaths and QSettings put data and settings, so they are
        // set before SignSettings is first created.
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
        SignSettings::instance();
    }

    void cleanup()
    {
        // The token is released before its folder is deleted, and the module mapping is removed so
        // the next test sees no tokens unless it calls useSoftHsm again.
        hsm.reset();
        hsmDir.reset();
        qunsetenv("TERNVIK_PKCS11_MODULES");
    }

    void subjectMapping_data()
    {
        QTest::addColumn<QVariantMap>("subject");
        QTest::addColumn<QStringList>("fields"); // the twelve fields in order
        // The expected row when only CN is given: twelve empty fields with the common name at
        // index 4.
        QStringList onlyCn;
        for (int i = 0; i < 12; ++i)
            onlyCn << QString();
        onlyCn[4] = "Иван";
        QTest::newRow("only CN") << QVariantMap { { "CN", "Иван" } } << onlyCn;
        // Keys match by exact case: lowercase cn and o are not read, so the result equals the
        // CN-only row.
        QTest::newRow("other case ignored")
            << QVariantMap { { "CN", "Иван" }, { "cn", "x" }, { "o", "y" } } << onlyCn;
        // Numbers and booleans become text ("42", "true"), the nested map becomes an empty field,
        // and the key outside the twelve is dropped.
        QTest::newRow("all, numbers and nested values")
            << QVariantMap { { "C", "RU" }, { "L", "Москва" }, { "O", 42 },
                   { "OU", QVariantMap { { "a", 1 } } }, { "CN", "Иван" }, { "SN", "Петров" },
                   { "GN", "Иван" }, { "emailAddress", "i@example.ru" }, { "street", "Тверская 1" },
                   { "ST", "77" }, { "title", true }, { "description", "d" }, { "unknown", "u" } }
            << QStringList { "RU", "Москва", "42", "", "Иван", "Петров", "Иван", "i@example.ru", "Тверская 1",
                   "77", "true", "d" };
    }

    void subjectMapping()
    {
        QFETCH(QVariantMap, subject);
        QFETCH(QStringList, fields);
        Genkey genkey;
        genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject, 4294967295u);
        const Keylib::cert &d = genkey.certificateDescription();
        const Keylib::name &n = d.subject;
        // The same order as the twelve fields in the data table.
        const std::string got[] = { n.country, n.locality, n.organization, n.organizationalUnit, n.commonName,
            n.surname, n.givenName, n.email, n.street, n.state, n.title, n.description };
        for (int i = 0; i < 12; ++i)
            QCOMPARE(QString::fromStdString(got[i]), fields.at(i));
        // The issuer repeats the subject, as for a self-signed certificate.
        QCOMPARE(d.issuer.commonName, d.subject.commonName);
        QCOMPARE(d.issuer.locality, d.subject.locality);
        // The serial 4294967295 (0xFFFFFFFF, the largest unsigned 32-bit value) passes through
        // unchanged.
        QCOMPARE(d.serial, 4294967295u);
        // Dates are kept as seconds since the Unix epoch.
        QCOMPARE(d.notBefore, NotBefore.toSecsSinceEpoch());
        QCOMPARE(d.notAfter, NotAfter.toSecsSinceEpoch());
    }

    void invalidDates()
    {
        Genkey genkey;
        // The unparsable string gives an invalid QDateTime, and the second time lies before the
        // epoch; an empty algorithm, hash and subject with serial 0 do not stop setRequest.
        genkey.setRequest("", "", QDateTime::fromString("yesterday", Qt::ISODate),
            QDateTime(QDate(1960, 1, 1), QTime(0, 0), Qt::UTC), {}, 0);
        // Both unusable times come out as 4294967295.
        QCOMPARE(genkey.certificateDescription().notBefore, Q_INT64_C(4294967295));
        QCOMPARE(genkey.certificateDescription().notAfter, Q_INT64_C(4294967295));
    }

    void folderNames_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "Org"
                               << "Org";
        QTest::newRow("cyrillic kept") << "ООО Ромашка"
                                       << "ООО Ромашка";
        // Each of the six characters ".", ".", "/", ".", ".", "/" becomes an underscore, so six
        // underscores come before x.
        QTest::newRow("parent folders") << "../../x"
                                        << "______x";
        QTest::newRow("dots only") << ".."
                                   << "__";
        // Backslash, dot, dot, backslash become four underscores between a and b.
        QTest::newRow("backslash") << "a\\..\\b"
                                   << "a____b";
        // The explicit length 6 keeps the NUL inside the string; NUL, newline and tab each become
        // one underscore, giving a_b__c.
        QTest::newRow("nul and controls") << QString::fromUtf8("a\0b\n\tc", 6) << "a_b__c";
        // Names are cut to MaxFolderNameLength characters; the Cyrillic row shows that the limit
        // counts QChars, since each of those letters takes two bytes in UTF-8.
        QTest::newRow("long") << QString(100000, 'x') << QString(Genkey::MaxFolderNameLength, 'x');
        QTest::newRow("long cyrillic")
            << QString(300, QChar(0x0416)) << QString(Genkey::MaxFolderNameLength, QChar(0x0416));
    }

    void folderNames()
    {
        QFETCH(QString, commonName);
        QFETCH(QString, folder);
        QCOMPARE(Genkey::folderName(commonName), folder);
    }

    // Hostile common names make folders right under the keys folder, or a clear failure.
    void hostileNamesStayInKeysFolder_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::newRow("parent folders") << "../../x";
        QTest::newRow("absolute") << "/etc/passwd";
        // The explicit length 10 keeps the NUL and the path text after it.
        QTest::newRow("nul") << QString::fromUtf8("a\0/../../b", 10);
        QTest::newRow("100000 characters") << QString(100000, 'n');
    }

    void hostileNamesStayInKeysFolder()
    {
        QFETCH(QString, commonName);
        ModalAnswerer answerer;
        // Entries outside the keys folder are listed before and after, so a name that escaped the
        // keys folder would show up as a new entry.
        const QStringList strayBefore = strayEntries();
        // Folders directly under the keys folder, compared afterwards to find the one generate
        // made.
        const QStringList before = QDir(keysRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        Genkey genkey;
        genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject(commonName), 7);
        // Either outcome below is accepted, as long as nothing is written outside the keys folder.
        const QString pem = genkey.generate(place(0), "secret");
        QCOMPARE(strayEntries(), strayBefore);
        const QStringList after = QDir(keysRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (pem.isEmpty()) {
            // Refused with a message, and no empty folder left behind.
            QCOMPARE(answerer.boxes.size(), 1);
            // No translator is installed in this test, so the title appears as its untranslated
            // key.
            QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("#generate_key"));
            QVERIFY(!answerer.boxes.at(0).text.isEmpty());
            QCOMPARE(after, before);
        } else {
            QVERIFY(answerer.boxes.isEmpty());
            QCOMPARE(after.size(), before.size() + 1);
            for (const QString &name : after) {
                if (before.contains(name))
                    continue;
                // The new folder must start with the sanitized name and the day, and it must hold
                // a certificate named after the folder itself.
                QVERIFY2(name.startsWith(Genkey::folderName(commonName) + "_" + today()), qPrintable(name));
                QVERIFY(QFileInfo::exists(keysRoot() + "/" + name + "/" + name + "_certificate.pem"));
            }
        }
    }

    // Files: the certificate, the encrypted key and the bundle in a dated folder; the registry holds
    // it, "MY" does not; the second key of the day for the name gets the folder with "1".
    void keyFiles()
    {
        // The registry may already hold entries from earlier tests, so counts are taken relative
        // to this one.
        const int registered = SignSettings::instance().count();
        QStringList folders;
        // Two rounds with the same name on the same day: the first folder ends in the date, and
        // the second in the date followed by 1.
        for (int round = 0; round < 2; ++round) {
            Genkey genkey;
            genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject("Файловый Ключ"), 4294967295u);
            const QString pem = genkey.generate(place(0, "#file"), "пароль");
            QVERIFY(!pem.isEmpty());
            // openssl prints the serial 4294967295 in hex.
            QCOMPARE(x509(pem, { "-serial" }), QStringLiteral("serial=FFFFFFFF"));
            QCOMPARE(
                x509(pem, { "-subject" }), QStringLiteral("subject=C=RU, O=Ternvik Test, CN=Файловый Ключ"));
            // openssl prints notBefore in its own format, padding the day with a space.
            QCOMPARE(x509(pem, { "-startdate" }), QStringLiteral("notBefore=Jan  1 00:00:00 2025 GMT"));

            const QString folder = keysRoot() + "/Файловый Ключ_" + today() + (round ? "1" : "");
            const QString base = folder + "/" + QFileInfo(folder).fileName();
            // 0x0077 covers the group and other permission bits of QFileDevice, so the folder must
            // be open to its owner only.
            QCOMPARE(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
            QCOMPARE(QString::fromLatin1(readFile(base + "_certificate.pem")), pem);
            // The key opens with the password in Windows-1251, as the key file signer reads it.
            const QByteArray password = QTextCodec::codecForName("windows-1251")->fromUnicode("пароль");
            QVERIFY(
                openssl({ "pkey", "-in", base + "_private_key.pem", "-passin", "stdin", "-noout" }, password)
                    .ok());
            // With an empty password openssl must fail, which shows that the key file is
            // encrypted.
            QVERIFY(
                !openssl({ "pkey", "-in", base + "_private_key.pem", "-passin", "pass:", "-noout" }).ok());
            // The bundle is protected by the same password.
            QVERIFY(openssl(
                { "pkcs12", "-in", base + "_certificate.pfx", "-passin", "stdin", "-nokeys" }, password)
                        .ok());
            QVERIFY(
                !openssl({ "pkcs12", "-in", base + "_certificate.pfx", "-passin", "pass:", "-nokeys" }).ok());

            const QSslCertificate certificate(pem.toLatin1(), QSsl::Pem);
            // A file key is not added to the "MY" store.
            QVERIFY(platform::CertStore::openSystemStore("MY")
                        ->findByFingerprint(certificateFingerprint(certificate))
                        .isNull());
            SignSettings &settings = SignSettings::instance();
            // Each round adds exactly one registry entry, and it is appended last.
            QCOMPARE(settings.count(), registered + round + 1);
            // The new entry is of OpenSSL type and holds the paths of the certificate file and the
            // key file.
            const CertificateEntry entry = settings.entryAt(settings.count() - 1);
            QCOMPARE(entry.type, CertificateType::OpenSSL);
            QCOMPARE(entry.cert_or_fingerprint, base + "_certificate.pem");
            QCOMPARE(entry.key_or_name, base + "_private_key.pem");
            folders << folder;
        }
        QVERIFY(folders.at(0) != folders.at(1));
        // Stored: a new instance reads the same entries.
        QCOMPARE(SignSettings::instance().reload().count(), registered + 2);
    }

    // A key file pair is registered under its certificate's common name, whatever its folder is
    // called; the folder announced before generation is the one the files go to.
    void keyFilesName_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::newRow("cyrillic with blank") << QStringLiteral("Петров Пётр");
        QTest::newRow("characters a folder name replaces") << QStringLiteral("ООО \"Рога/Копыта\": отдел");
        QTest::newRow("longer than a folder name")
            << QStringLiteral("Очень длинное имя ").repeated(5).trimmed();
    }

    void keyFilesName()
    {
        QFETCH(QString, commonName);
        // The number of certificates in the store is taken first, so the check at the end can show
        // that a file key adds none.
        const int inStore = platform::CertStore::openSystemStore("MY")->certificates().size();
        Genkey genkey;
        genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject(commonName), 7);
        // The folder is known before generate runs and must not exist yet; generate must then use
        // that same folder.
        const QString announced = genkey.nextKeysFolder();
        QVERIFY(announced.startsWith(keysRoot() + "/" + Genkey::folderName(commonName) + "_" + today()));
        QVERIFY(!QFileInfo::exists(announced));
        const QString pem = genkey.generate(place(0, "#file"), "пароль");
        QVERIFY(!pem.isEmpty());
        QCOMPARE(genkey.lastKeysFolder(), announced);
        QVERIFY(QFileInfo(announced).isDir());

        SignSettings &settings = SignSettings::instance();
        const CertificateEntry entry = settings.entryAt(settings.count() - 1);
        // The display name is the full common name, even where folderName replaced characters or
        // cut it short.
        QCOMPARE(entry.display_name, commonName);
        QVERIFY(entry.cert_or_fingerprint.startsWith(announced + "/"));
        QCOMPARE(SignSettings::instance().reload().entryAt(settings.count() - 1).display_name, commonName);
        QCOMPARE(platform::CertStore::openSystemStore("MY")->certificates().size(), inStore);
    }

    void tokensAsPlaces()
    {
        useSoftHsm();
        // One Cyrillic and one Latin label, so both kinds of name go through the listing.
        QVERIFY(hsm->initToken("Второй", "1234"));
        QVERIFY(hsm->initToken("First", "1234"));
        QStringList listed;
        {
            // Engine 2 is asked directly through velsig; the 256-byte buffer is zeroed and passed
            // with a length of 255, leaving room for the terminating zero.
            velsig_initialize();
            const int count = velsig_control(2, VELSIG_CONTROL_TOKEN_COUNT);
            for (int i = 0; i < count; ++i) {
                char name[256] = {};
                velsig_control(2, VELSIG_CONTROL_TOKEN_NAME, i, name, 255);
                listed << QString::fromUtf8(name);
            }
            velsig_release();
        }
        // Names come as "SoftHSM v2\" followed by the token label.
        QVERIFY(listed.contains("SoftHSM v2\\First") && listed.contains("SoftHSM v2\\Второй"));
        // SoftHSM2 keeps a blank token in a free slot: listed by the engine, never a save place.
        QVERIFY(listed.removeAll("SoftHSM v2\\") == 1);
        Genkey genkey;
        // Genkey lists the same names in the same order, without the blank slot.
        QCOMPARE(genkey.tokenNames(), listed);
        for (const Genkey::TokenRecord &record : genkey.tokens()) {
            QCOMPARE(record.engine, 2);
            QCOMPARE(record.tokenType, 0); // the library that listed it: jcPKCS11-2.dll
        }
        GenkeyDialog dialog;
        dialog.addTokens(genkey.tokenNames());
        auto *places = dialog.findChild<QComboBox *>("cbSavePlace");
        QStringList texts;
        for (int i = 0; i < places->count(); ++i)
            texts << places->itemText(i);
        // The save place list starts with the file and store entries, followed by the tokens in
        // listed order.
        QCOMPARE(texts, QStringList({ "#file", "#windows" }) + listed);
    }

    // A library no token type loads gives no places; one mapped to the same module as a token type does.
    void tokenTypeFollowsTheListingLibrary()
    {
        useSoftHsm();
        QVERIFY(hsm->initToken("T", "1234"));
        // Now only this library name points at SoftHSM2; the records in the first block show which
        // engine and token type that name leads to.
        qputenv("TERNVIK_PKCS11_MODULES", "isbc_pkcs11_main.dll=" + SoftHsmModule);
        {
            Genkey genkey;
            // At least one token must be reported, so the loop below checks something.
            QVERIFY(!genkey.tokens().isEmpty());
            for (const Genkey::TokenRecord &record : genkey.tokens()) {
                QCOMPARE(record.engine, 6);
                QCOMPARE(record.tokenType, 3);
            }
        }
        // Engine 2 is given the module by path; the second block checks the records that result,
        // and the last call clears the path so later tests see the default again.
        velsig_set_library(2, SoftHsmModule.constData());
        {
            Genkey genkey; // engine 2 loads the module by path: no token type names it
            for (const Genkey::TokenRecord &record : genkey.tokens())
                QCOMPARE(record.engine, 6);
        }
        velsig_set_library(2, nullptr);
    }

    void keyOnToken()
    {
        useSoftHsm();
        QVERIFY(hsm->initToken("Keys", "1234"));
        ModalAnswerer answerer;
        Genkey genkey;
        genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject("Токен"), 4294967295u);
        // Kind 1 with the token named as the engine lists it; the password passed is the token
        // PIN.
        const QString pem = genkey.generate(place(1, "SoftHSM v2\\Keys"), "1234");
        // On failure, the text of the first message box becomes the test message.
        QVERIFY2(!pem.isEmpty(), answerer.boxes.isEmpty() ? "" : qPrintable(answerer.boxes.at(0).text));
        QCOMPARE(x509(pem, { "-serial" }), QStringLiteral("serial=FFFFFFFF"));
        QCOMPARE(x509(pem, { "-subject" }), QStringLiteral("subject=C=RU, O=Ternvik Test, CN=Токен"));
        const QString folder = keysRoot() + "/Токен_" + today();
        const QStringList files = QDir(folder).entryList(QDir::Files);
        // Only the certificate file is written; no key file appears for a token key.
        QCOMPARE(files, QStringList { "Токен_" + today() + "_certificate.pem" }); // no key file
        // The private key stays on the token.
        const ProcessResult objects
            = hsm->tool({ "--token-label", "Keys", "--login", "--pin", "1234", "--list-objects" });
        QVERIFY(objects.ok());
        QVERIFY2(objects.out.contains("Private Key Object"), objects.out.constData());
        QVERIFY(objects.out.contains("Certificate Object"));
        const QSslCertificate certificate(pem.toLatin1(), QSsl::Pem);
        const QString fingerprint = certificateFingerprint(certificate);
        QVERIFY(!platform::CertStore::openSystemStore("MY")->findByFingerprint(fingerprint).isNull());
        // The registry entry for the token key is of store type, and its key name is the common
        // name.
        const CertificateEntry entry = SignSettings::instance().entryByCert(fingerprint);
        QCOMPARE(entry.type, CertificateType::WindowsCert);
        QCOMPARE(entry.key_or_name, QStringLiteral("Токен"));
    }

    void wrongPin()
    {
        useSoftHsm();
        QVERIFY(hsm->initToken("Keys", "1234"));
        QTranslator translator;
        QVERIFY(translator.load(":/res/translations/ternvik_webclient_ru.qm"));
        QCoreApplication::installTranslator(&translator);
        ModalAnswerer answerer;
        const int registered = SignSettings::instance().count();
        Genkey genkey;
        genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject("Неверный"), 1);
        // A wrong PIN gives an empty result, a single message box with Russian title and text, and
        // no registry entry.
        QCOMPARE(genkey.generate(place(1, "SoftHSM v2\\Keys"), "0000"), QString());
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("Создание ключа"));
        QCOMPARE(answerer.boxes.at(0).text, QStringLiteral("Неверный PIN-код токена"));
        QVERIFY(!QFileInfo::exists(keysRoot() + "/Неверный_" + today())); // the empty folder went
        QCOMPARE(SignSettings::instance().count(), registered);
        // The PIN still opens the token, and nothing was made on it.
        const ProcessResult objects
            = hsm->tool({ "--token-label", "Keys", "--login", "--pin", "1234", "--list-objects" });
        QVERIFY2(objects.ok(), objects.err.constData());
        QVERIFY(!objects.out.contains("Private Key Object"));
        // One wrong PIN attempt must not leave the token's PIN locked.
        const ProcessResult info = hsm->tool({ "--list-token-slots" });
        QVERIFY(!info.out.contains("PIN locked"));
    }

    // The key generation dialog names who asks: the page's site, or this computer for a command-line
    // caller. Cancelled, nothing is made.
    void dialogNamesTheSite_data()
    {
        QTest::addColumn<QByteArray>("origin"); // empty: this computer
        QTest::addColumn<QString>("shown");
        // The site is shown in lowercase and without the default HTTPS port 443.
        QTest::newRow("web site") << QByteArray("HTTPS://Bank.Example:443")
                                  << QString::fromUtf8("Ключ запрашивает: https://bank.example");
        QTest::newRow("this computer")
            << QByteArray() << QString::fromUtf8("Ключ запрашивает: этот компьютер");
    }

    void dialogNamesTheSite()
    {
        QFETCH(QByteArray, origin);
        QFETCH(QString, shown);
        QTranslator translator;
        QVERIFY(translator.load(":/res/translations/ternvik_webclient_ru.qm"));
        QCoreApplication::installTranslator(&translator);
        QString label;
        // The answerer sees each modal widget; it returns false for anything but the key dialog,
        // and for that dialog it reads the site label and rejects it.
        ModalAnswerer answerer([&label](QWidget *modal) {
            auto *dialog = qobject_cast<GenkeyDialog *>(modal);
            if (!dialog)
                return false;
            label = dialog->findChild<QLabel *>(QStringLiteral("lSite"))->text();
            dialog->reject();
            return true;
        });
        Ternvik::KeyRequest request { "RSA", "sha256", NotBefore, NotAfter, subject("Сайт"), 1 };
        // An empty origin leaves request.site unset, which the dialog shows as this computer.
        if (!origin.isEmpty())
            request.site = Ternvik::RequestSite::fromHeaders(origin, QByteArray());
        // A cancelled dialog makes generateKey return an empty string.
        QCOMPARE(KeyGeneration().generateKey(request), QString());
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(label, shown);
    }

    void unknownTokenOrPlace()
    {
        ModalAnswerer answerer;
        Genkey genkey;
        genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject("Нет"), 1);
        // An unknown token name gives an empty result and one message.
        QCOMPARE(genkey.generate(place(1, "SoftHSM v2\\Gone"), "1234"), QString());
        QCOMPARE(answerer.boxes.size(), 1);
        // An unknown place kind also gives an empty result, but no further message box.
        QCOMPARE(genkey.generate(place(7, "x"), "1234"), QString());
        QCOMPARE(answerer.boxes.size(), 1);
        // No folder is left for the name after either failure.
        QVERIFY(!QFileInfo::exists(keysRoot() + "/Нет_" + today()));
    }

    // The store: a key in a new container of the chosen provider, a certificate in "MY" naming it,
    // registered; it signs at once.
    void keyInStore()
    {
        ModalAnswerer answerer;
        const QString provider = QLatin1String(platform::providers::EnhancedRsaAesProviderName);
        Genkey genkey;
        genkey.setRequest("RSA", "sha256", NotBefore, NotAfter, subject("Хранилище"), 4294967295u);
        // Kind 2 with a provider name and type 24; a store key takes no password, so an empty
        // QString is passed.
        const QString pem = genkey.generate(place(2, "#windows", provider, 24), QString());
        QVERIFY2(!pem.isEmpty(), answerer.boxes.isEmpty() ? "" : qPrintable(answerer.boxes.at(0).text));
        QCOMPARE(x509(pem, { "-serial" }), QStringLiteral("serial=FFFFFFFF"));
        QCOMPARE(x509(pem, { "-subject" }), QStringLiteral("subject=C=RU, O=Ternvik Test, CN=Хранилище"));
        const QSslCertificate certificate(pem.toLatin1(), QSsl::Pem);
        const QString fingerprint = certificateFingerprint(certificate);
        const platform::CertContext stored
            = platform::CertStore::openSystemStore("MY")->findByFingerprint(fingerprint);
        QVERIFY(!stored.isNull());
        // The stored certificate points at the chosen provider and type, and at a container whose
        // name has the TernvikSignService_ prefix.
        QCOMPARE(stored.keyProvInfo().providerName, provider);
        QCOMPARE(stored.keyProvInfo().providerType, 24u);
        QVERIFY(stored.keyProvInfo().containerName.startsWith("TernvikSignService_"));
        QCOMPARE(SignSettings::instance().entryByCert(fingerprint).type, CertificateType::WindowsCert);

        CryptoHelper helper;
        QString signature;
        QVariantMap params;
        // Signs through the fingerprint; 0 means success, and the signature comes back as
        // Base64-encoded DER.
        QCOMPARE(helper.SignMessagePKCS7(fingerprint, "to sign", signature, params), 0);
        const QString dir = testRoot();
        QVERIFY(writeFile(dir + "/store.sig", QByteArray::fromBase64(signature.toLatin1())));
        QVERIFY(writeFile(dir + "/store.txt", "to sign"));
        QVERIFY(writeFile(dir + "/store.pem", pem.toLatin1()));
        // openssl checks the detached CMS signature over the exact bytes (-binary) against the
        // written certificate, skipping chain validation with -noverify.
        const ProcessResult verified
            = openssl({ "cms", "-verify", "-inform", "DER", "-binary", "-in", dir + "/store.sig", "-content",
                dir + "/store.txt", "-noverify", "-certfile", dir + "/store.pem", "-out", "/dev/null" });
        QVERIFY2(verified.ok(), verified.err.constData());

        // A provider that cannot make the key: a message, nothing stored.
        const int registered = SignSettings::instance().count();
        // The same generator with a provider that does not exist: this brings the first message
        // box, and the registry count stays the same.
        QCOMPARE(genkey.generate(place(2, "#windows", "No Such Provider", 24), QString()), QString());
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(SignSettings::instance().count(), registered);
    }
};

// QTEST_MAIN creates the application object and runs each private slot, calling cleanup after
// every one; the moc include is needed for the Q_OBJECT class in this .cpp.
QTEST_MAIN(TestKeygen)
#include "tst_keygen.moc"
