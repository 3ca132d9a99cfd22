/*
 * Tests the settings that record signing certificates: moving the legacy per-tab OpenSSL and
 * WindowsCert keys into one Certificates array, reading damaged stores as defaults, saving and
 * reloading, lookups, adding key files and store certificates, the server identity, the only_token
 * flag kept in a separate INI, and passwords that expire. Most tests write the settings file
 * directly with writeStore, then read it through a freshly initialized SignSettings, or through a
 * raw QSettings to check the stored keys. initTestCase must run first. It sets the organization
 * and application names that fix the file path, installs the Russian translation that the "file
 * not found" texts are compared against, and creates the certificate files the rows refer to.
 */
#include "TestSupport.h"

#include "registry/PasswordString.h"
#include "registry/SignSettings.h"
#include "signing/CryptoHelper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTranslator>
#include <QtTest>

using namespace testsupport;

Q_DECLARE_METATYPE(CertificateEntry)

namespace {

QString storePath()
{
    // This path matches what QSettings uses once initTestCase has set the names, which
    // initTestCase checks.
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Dravinet/Ternvik client.conf");
}

// Writes the store's native file as the given INI text. Each fixture gets its own modification time
// so that the settings cache of this process notices the new content.
void writeStore(const QByteArray &ini)
{
    // generation only grows, so each fixture gets a distinct time that stays well in the past,
    // about 100000 seconds back.
    static int generation = 0;
    QDir().mkpath(QFileInfo(storePath()).absolutePath());
    QVERIFY(writeFile(storePath(), ini));
    QFile file(storePath());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(
        QDateTime::currentDateTime().addSecs(-100000 + ++generation), QFileDevice::FileModificationTime));
}

CertificateEntry entry(const QString &key, const QString &cert, const QString &name, CertificateType type)
{
    CertificateEntry e;
    e.key_or_name = key;
    e.cert_or_fingerprint = cert;
    e.display_name = name;
    e.type = type;
    return e;
}

// The same object SignSettings::instance builds, loaded fresh from the store.
SignSettings loaded()
{
    // initialize reads the store and performs any migration, so every call sees the file as it is
    // now.
    SignSettings s;
    s.initialize();
    return s;
}

// A text as the store's INI files hold it: characters beyond ASCII as \\x escapes of their UTF-16
// code, and a hexadecimal digit right after such an escape escaped as well.
QByteArray iniText(const QString &text)
{
    // Example: "Б1" becomes \x411\x31, because Б is U+0411 (QByteArray::number gives lowercase hex
    // with no padding) and the digit 1 follows an escape. A non-hex character such as ';' is
    // copied as it is and ends the escaping.
    QByteArray out;
    bool afterEscape = false;
    for (const QChar ch : text) {
        const bool hexDigit = ch.unicode() < 0x80 && isxdigit(ch.toLatin1());
        if (ch.unicode() > 0x7f || (afterEscape && hexDigit)) {
            out += "\\x" + QByteArray::number(ch.unicode(), 16);
            afterEscape = true;
        } else {
            out += ch.toLatin1();
            afterEscape = false;
        }
    }
    return out;
}

QByteArray b64(const QString &text)
{
    // Legacy items store the display name as Base64 of its UTF-8 bytes.
    return text.toUtf8().toBase64();
}

} // namespace

class TestRegistry : public QObject
{
    Q_OBJECT

private:
    // Folder holding the certificate fixtures that the rows name through path().
    QString dir;
    // A member, because an installed translator must stay alive while the tests run.
    QTranslator translator;

    QString path(const QString &name) const { return dir + QLatin1Char('/') + name; }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
        QVERIFY(translator.load(QStringLiteral(":/res/translations/ternvik_webclient_ru.qm")));
        QCoreApplication::installTranslator(&translator);
        // Fails early if QSettings uses a file other than the one storePath and writeStore assume.
        QCOMPARE(QSettings().fileName(), storePath());

        dir = testRoot() + QStringLiteral("/certs");
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(makeSelfSigned(dir, QStringLiteral("a"), QStringLiteral("/CN=Alpha")));
        QVERIFY(makeSelfSigned(dir, QStringLiteral("b"), QStringLiteral("/CN=Beta")));
        // c.crt has no common name, so the display names derived from it begin empty.
        QVERIFY(makeSelfSigned(dir, QStringLiteral("c"), QStringLiteral("/O=No Common Name")));
        // garbage.crt has PEM markers around content that is not a certificate.
        QVERIFY(writeFile(path(QStringLiteral("garbage.crt")),
            "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"));
    }

    void emptyStoreMigratesOnce()
    {
        // A store with only another section: the first load writes the empty array and default
        // values and leaves the logger section intact.
        writeStore("[logger]\nfileName=x.log\n");
        SignSettings first = loaded();
        QCOMPARE(first.count(), 0);
        QCOMPARE(first.current, QString());
        QCOMPARE(first.rememberPassword, false);
        QCOMPARE(first.rememberPasswordMinutes, 0);
        {
            QSettings raw;
            // Defaults are stored as text: size "0", RememberPassword "false",
            // RememberPasswordTime "0".
            QCOMPARE(
                raw.value(QStringLiteral("SignDialog/Certificates/size")).toString(), QStringLiteral("0"));
            QCOMPARE(raw.value(QStringLiteral("SignDialog/CurrentCerrificate")).toString(), QString());
            QCOMPARE(
                raw.value(QStringLiteral("SignDialog/RememberPassword")).toString(), QStringLiteral("false"));
            QCOMPARE(
                raw.value(QStringLiteral("SignDialog/RememberPasswordTime")).toString(), QStringLiteral("0"));
            QCOMPARE(raw.value(QStringLiteral("logger/fileName")).toString(), QStringLiteral("x.log"));
            // A legacy item appearing later must not be migrated: the array exists now.
            raw.setValue(QStringLiteral("SignDialog/OpenSSL/Item_0"),
                path(QStringLiteral("a.key")) + QLatin1Char(';') + path(QStringLiteral("a.crt")));
        }
        // The item added above is ignored, so the count stays 0.
        QCOMPARE(loaded().count(), 0);
    }

    void legacyMigration_data()
    {
        // Legacy layout: an OpenSSL and a WindowsCert group, each with Item_N values, a Default
        // index and remember-password keys; SelectedTab picks whose default becomes current.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QList<CertificateEntry>>("expected");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<int>("minutes");

        // An OpenSSL item is "key path;certificate path", with an optional third field holding the
        // Base64 display name, as b has.
        const QByteArray a = (path("a.key") + ';' + path("a.crt")).toUtf8();
        const QByteArray b = (path("b.key") + ';' + path("b.crt") + ';').toUtf8() + b64("Подпись Б");
        // Items naming a missing file are dropped during migration, whichever of the two files is
        // missing.
        const QByteArray missingKey = (path("missing.key") + ';' + path("a.crt")).toUtf8();
        const QByteArray missingCert = (path("b.key") + ';' + path("missing.crt")).toUtf8();
        const QByteArray c = (path("c.key") + ';' + path("c.crt")).toUtf8();
        const QString fp = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

        // Without a stored name, the display name is the certificate's common name followed by the
        // key file name in parentheses. For c, which has no common name, that leaves " (c.key)".
        const CertificateEntry ea
            = entry(path("a.key"), path("a.crt"), "Alpha (a.key)", CertificateType::OpenSSL);
        const CertificateEntry eb
            = entry(path("b.key"), path("b.crt"), "Подпись Б", CertificateType::OpenSSL);
        const CertificateEntry ec = entry(path("c.key"), path("c.crt"), " (c.key)", CertificateType::OpenSSL);
        // A WindowsCert item is "name;SHA-1 fingerprint;Base64 name". With the third field empty,
        // the name itself becomes the display name.
        const CertificateEntry ew = entry("Иванов", fp, "Иванов", CertificateType::WindowsCert);

        // Default=1 points at Item_1, which is b, the entry current on tab 0. Of the items, 0, 1
        // and 31 survive, so the gap after 5 does not stop reading. The empty, one-part and
        // missing-file items are dropped, and Item_32, a repeat of Item_0, does not appear in the
        // result.
        const QByteArray openSslGroup = "OpenSSL\\Default=1\n"
                                        "OpenSSL\\Item_0=\""
            + a
            + "\"\n"
              "OpenSSL\\Item_1=\""
            + b
            + "\"\n"
              "OpenSSL\\Item_2=\""
            + missingKey
            + "\"\n"
              "OpenSSL\\Item_3=\n"
              "OpenSSL\\Item_4=onlyonepart\n"
              "OpenSSL\\Item_5=\""
            + missingCert
            + "\"\n"
              "OpenSSL\\Item_31=\""
            + c
            + "\"\n"
              "OpenSSL\\Item_32=\""
            + a
            + "\"\n"
              "OpenSSL\\RememberPassword=true\n"
              "OpenSSL\\RememberPasswordTime=15\n";
        // Default=2 points at Item_2, so its fingerprint fp is current on tab 1. Item_0 of this
        // group appears in no expected list.
        const QByteArray windowsGroup
            = "WindowsCert\\RememberPassword=true\n"
              "WindowsCert\\Default=2\n"
              "WindowsCert\\Item_0=\"Other;1111111111111111111111111111111111111111;"
            + b64("Other name")
            + "\"\n"
              "WindowsCert\\Item_2=\""
            + iniText("Иванов;" + fp + ";") + "\"\n";

        QTest::newRow("tab 0: the OpenSSL default is current")
            << "[SignDialog]\nSelectedTab=0\n" + openSslGroup + windowsGroup
            << QList<CertificateEntry> { ea, eb, ec, ew } << path("b.crt") << true << 15;
        QTest::newRow("tab 1: the store default is current")
            << "[SignDialog]\nSelectedTab=1\n" + openSslGroup + windowsGroup
            << QList<CertificateEntry> { ea, eb, ec, ew } << fp << true << 15;
        // The group's RememberPassword=true is not carried over here; this row expects false and
        // 0, so in these rows only the OpenSSL group's settings set them.
        QTest::newRow("no OpenSSL entries: the store default is current")
            << "[SignDialog]\n" + windowsGroup << QList<CertificateEntry> { ew } << fp << false << 0;
        // mid() keeps the group's items but drops its own RememberPassword and Default lines, so 7
        // is the only default. Both the list and current are expected empty.
        QTest::newRow("store default names a missing item") << "[SignDialog]\nWindowsCert\\Default=7\n"
                + windowsGroup.mid(windowsGroup.indexOf("WindowsCert\\Item_0"))
                                                            << QList<CertificateEntry> {} << "" << false << 0;
        // The default points at the item refused for its missing key, so nothing is current,
        // although Item_0 is kept.
        QTest::newRow("OpenSSL default names a refused item")
            << "[SignDialog]\nOpenSSL\\Default=2\nOpenSSL\\Item_0=\"" + a + "\"\nOpenSSL\\Item_2=\""
                + missingKey + "\"\n"
            << QList<CertificateEntry> { ea } << "" << false << 0;
        // Values that do not parse fall back to false and 0. The default "x" reads as index 0, so
        // Item_0 becomes current.
        QTest::newRow("wrong types in the legacy keys")
            << "[SignDialog]\nSelectedTab=one\nOpenSSL\\Default=x\nOpenSSL\\Item_0=\"" + a
                + "\"\nOpenSSL\\RememberPassword=perhaps\nOpenSSL\\RememberPasswordTime=ten\n"
            << QList<CertificateEntry> { ea } << path("a.crt") << false << 0;
    }

    void legacyMigration()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QList<CertificateEntry>, expected);
        QFETCH(QString, current);
        QFETCH(bool, remember);
        QFETCH(int, minutes);

        writeStore(ini);
        SignSettings migrated = loaded();
        QCOMPARE(migrated.certificates, expected);
        QCOMPARE(migrated.current, current);
        QCOMPARE(migrated.rememberPassword, remember);
        QCOMPARE(migrated.rememberPasswordMinutes, minutes);

        // Legacy keys stay until the next save, which drops them.
        QSettings raw;
        // Only stores written with legacy groups should still show them before the first save.
        const bool hadLegacy = ini.contains("OpenSSL\\") || ini.contains("WindowsCert\\");
        raw.beginGroup(QStringLiteral("SignDialog"));
        QCOMPARE(raw.childGroups().contains(QStringLiteral("WindowsCert"))
                || raw.childGroups().contains(QStringLiteral("OpenSSL")),
            hadLegacy);
        raw.endGroup();
        // save writes the new layout and drops both legacy groups and SelectedTab.
        migrated.save();
        // sync makes the raw QSettings read what save just wrote.
        raw.sync();
        raw.beginGroup(QStringLiteral("SignDialog"));
        QCOMPARE(raw.childGroups(), QStringList { QStringLiteral("Certificates") });
        QVERIFY(!raw.contains(QStringLiteral("SelectedTab")));
        raw.endGroup();

        // Loading again reads the same, without migrating anything anew.
        SignSettings again = loaded();
        // The new array alone now gives the same result.
        QCOMPARE(again.certificates, expected);
        QCOMPARE(again.current, current);
    }

    void damagedStoreReadsDefaults_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("firstType");

        // Items are numbered from 1; item 2 has a type that is not a number.
        const QByteArray items = "Certificates\\1\\key_or_name=k1\nCertificates\\1\\cert_or_fingerprint=c1\n"
                                 "Certificates\\1\\display_name=d1\nCertificates\\1\\type=1\n"
                                 "Certificates\\2\\key_or_name=k2\nCertificates\\2\\cert_or_fingerprint=c2\n"
                                 "Certificates\\2\\type=xyz\n";
        // A negative size gives no entries.
        QTest::newRow("negative size") << "[SignDialog]\nCertificates\\size=-5\n" + items << 0 << 0;
        // A huge size is limited to the items present: two entries, the first of type 1.
        QTest::newRow("huge size") << "[SignDialog]\nCertificates\\size=2000000000\n" + items << 2 << 1;
        // A size beyond int, or one that is not a number, reads as none.
        QTest::newRow("size beyond int")
            << "[SignDialog]\nCertificates\\size=99999999999999\n" + items << 0 << 0;
        QTest::newRow("size not a number") << "[SignDialog]\nCertificates\\size=many\n" + items << 0 << 0;
        // A size smaller than the items present reads only that many.
        QTest::newRow("size smaller than the items")
            << "[SignDialog]\nCertificates\\size=1\n" + items << 1 << 1;
        // A type that is not a number reads as 0.
        QTest::newRow("type not a number")
            << QByteArray("[SignDialog]\nCertificates\\size=1\nCertificates\\1\\type=WindowsCert\n"
                          "Certificates\\1\\cert_or_fingerprint=c\n")
            << 1 << 0;
        // Size 3 with only item 3 present gives three entries. The first of them has type 0, so a
        // missing item reads as an empty entry.
        QTest::newRow("a gap in the items") << QByteArray(
            "[SignDialog]\nCertificates\\size=3\nCertificates\\3\\type=1\nCertificates\\3\\cert_or_"
            "fingerprint=c3\n") << 3 << 0;
        // Unreadable RememberPassword, RememberPasswordTime, CurrentCerrificate and version values
        // all read as defaults.
        QTest::newRow("wrong types in the settings") << QByteArray(
            "[SignDialog]\nRememberPassword=perhaps\nRememberPasswordTime=-\nCurrentCerrificate=@Invalid()\n"
            "Certificates\\size=0\n[General]\nversion=two\n")
                                                     << 0 << 0;
    }

    void damagedStoreReadsDefaults()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, count);
        QFETCH(int, firstType);

        writeStore(ini);
        const QByteArray before = readFile(storePath());

        QElapsedTimer timer;
        timer.start();
        SignSettings s = loaded();
        // Bounds the load time, so that the size 2000000000 does not turn into that many steps.
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(s.count(), count);
        if (count > 0)
            QCOMPARE(int(s.entryAt(0).type), firstType);
        QCOMPARE(s.rememberPassword, false);
        QCOMPARE(s.version, 0);
        // Only rows that set RememberPasswordTime check the minutes.
        if (ini.contains("RememberPasswordTime"))
            QCOMPARE(s.rememberPasswordMinutes, 0);
        // Reading writes nothing.
        QCOMPARE(readFile(storePath()), before);
    }

    void saveRoundTrip()
    {
        writeStore("[SignDialog]\nCertificates\\size=0\n[listener]\nport=45678\n");
        SignSettings s = loaded();
        // The values contain separators, quotes, backslashes, non-ASCII text and an empty name,
        // all of which must survive a save and a reload.
        const QList<CertificateEntry> list {
            entry("C:/ключи/a;b=c, d.key", "C:/ключи/a;b=c, d.crt", "Имя, с запятой; и = знаком",
                CertificateType::OpenSSL),
            entry(
                "Петров", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Петров", CertificateType::WindowsCert),
            entry("\"quoted\"", "back\\slash", "", CertificateType::OpenSSL),
        };
        // setCertificates stores the list, the current fingerprint and both remember settings, and
        // writes them; the next loaded() reads them back.
        s.setCertificates(list, list.at(1).cert_or_fingerprint, true, 30);

        SignSettings again = loaded();
        QCOMPARE(again.certificates, list);
        QCOMPARE(again.currentEntry(), list.at(1));
        QCOMPARE(again.rememberPassword, true);
        QCOMPARE(again.rememberPasswordMinutes, 30);
        // Other sections of the store survive the save.
        QCOMPARE(QSettings().value(QStringLiteral("listener/port")).toInt(), 45678);

        // A shorter list leaves no stale items behind.
        again.setCertificates({ list.at(2) }, QStringLiteral("nothing"), false, 1);
        // "nothing" matches no entry, so the current entry reads as empty.
        SignSettings third = loaded();
        QCOMPARE(third.certificates, QList<CertificateEntry> { list.at(2) });
        QCOMPARE(third.currentEntry(), CertificateEntry());
        // The array is numbered from 1; index 2, written by the earlier save of three, is gone.
        QVERIFY(!QSettings().contains(QStringLiteral("SignDialog/Certificates/2/key_or_name")));
    }

    void lookups()
    {
        // Built by hand without touching the store, so only the lookups themselves are tested.
        SignSettings s;
        s.certificates = { entry("k1", "c1", "one", CertificateType::OpenSSL),
            entry("k2", "c2", "two", CertificateType::WindowsCert),
            entry("k3", "c2", "dup", CertificateType::OpenSSL) };
        s.current = QStringLiteral("c2");
        QCOMPARE(s.count(), 3);
        // Indexes outside 0 to count()-1 give an empty entry.
        QCOMPARE(s.entryAt(-1), CertificateEntry());
        QCOMPARE(s.entryAt(3), CertificateEntry());
        QCOMPARE(s.entryAt(2).display_name, QStringLiteral("dup"));
        // Two entries share "c2"; the first one wins, and the match is case-sensitive.
        QCOMPARE(s.entryByCert(QStringLiteral("c2")).display_name, QStringLiteral("two"));
        QVERIFY(s.entryByCert(QStringLiteral("C2")).isEmpty());
        QCOMPARE(s.currentEntry().key_or_name, QStringLiteral("k2"));
        // A current value that no entry holds gives an empty entry.
        s.current = QStringLiteral("gone");
        QVERIFY(s.currentEntry().isEmpty());
    }

    void addKeyFile()
    {
        writeStore("[SignDialog]\nCertificates\\size=0\n");
        SignSettings s = loaded();
        // The files do not exist, yet both calls succeed. The same pair added twice gives two
        // entries, and each addition is saved.
        QVERIFY(s.addKeyFile(QStringLiteral("C:/keys/my.cert.pem"), QStringLiteral("C:/keys/my.key")));
        QVERIFY(s.addKeyFile(QStringLiteral("C:/keys/my.cert.pem"), QStringLiteral("C:/keys/my.key")));
        const CertificateEntry expected
            = entry("C:/keys/my.key", "C:/keys/my.cert.pem", "my", CertificateType::OpenSSL);
        QCOMPARE(loaded().certificates, (QList<CertificateEntry> { expected, expected }));
    }

    void completeDisplayName_data()
    {
        QTest::addColumn<CertificateEntry>("input");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("displayName");

        // An empty name becomes the common name plus the key file name in parentheses, and a given
        // name is kept. A file that is not a certificate, or one without a common name, leaves the
        // first part empty.
        QTest::newRow("both present, no name")
            << entry(path("a.key"), path("a.crt"), "", CertificateType::OpenSSL) << true << "Alpha (a.key)";
        QTest::newRow("both present, name kept")
            << entry(path("a.key"), path("a.crt"), "Mine", CertificateType::OpenSSL) << true << "Mine";
        QTest::newRow("certificate without common name")
            << entry(path("c.key"), path("c.crt"), "", CertificateType::OpenSSL) << true << " (c.key)";
        QTest::newRow("certificate file not PEM")
            << entry(path("a.key"), path("garbage.crt"), "", CertificateType::OpenSSL) << true << " (a.key)";
        // A missing file makes the call return false and replaces the name with the translated
        // not-found text quoting that path; when both paths are empty, the quotes are empty.
        QTest::newRow("key missing") << entry(
            path("none.key"), path("a.crt"), "Mine", CertificateType::OpenSSL)
                                     << false << "Файл не найден: '" + path("none.key") + "'";
        QTest::newRow("certificate missing")
            << entry(path("a.key"), path("none.crt"), "", CertificateType::OpenSSL) << false
            << "Файл не найден: '" + path("none.crt") + "'";
        QTest::newRow("both paths empty")
            << entry("", "", "", CertificateType::OpenSSL) << false << "Файл не найден: ''";
    }

    void completeDisplayName()
    {
        QFETCH(CertificateEntry, input);
        QFETCH(bool, accepted);
        QFETCH(QString, displayName);
        // completeDisplayName changes the entry it is given, so its display_name is checked
        // afterwards.
        QCOMPARE(SignSettings::completeDisplayName(input), accepted);
        QCOMPARE(input.display_name, displayName);
    }

    void findAndLoadCertificateFiles()
    {
        SignSettings s;
        s.certificates = { entry(path("none.key"), path("none.crt"), "missing", CertificateType::OpenSSL),
            entry(path("x.key"), path("garbage.crt"), "garbage", CertificateType::OpenSSL),
            entry(path("a.key"), path("a.crt"), "a", CertificateType::OpenSSL),
            entry(path("b.key"), path("b.crt"), "b", CertificateType::OpenSSL) };
        // A missing certificate file gives a null certificate.
        QVERIFY(SignSettings::loadCertificate(s.certificates.at(0)).isNull());
        QCOMPARE(SignSettings::loadCertificate(s.certificates.at(3)).subjectInfo(QSslCertificate::CommonName),
            QStringList { QStringLiteral("Beta") });

        // A certificate file rewritten while the process runs is read as it is now, every time.
        const CertificateEntry rewritten
            = entry(path("a.key"), path("rewritten.crt"), "r", CertificateType::OpenSSL);
        // Four rewrites in a row, each compared with the content parsed directly; garbage gives a
        // null certificate on both sides.
        for (const char *source : { "a.crt", "garbage.crt", "b.crt", "a.crt" }) {
            const QByteArray content = readFile(path(QLatin1String(source)));
            QVERIFY(writeFile(path("rewritten.crt"), content));
            QCOMPARE(SignSettings::loadCertificate(rewritten), QSslCertificate(content, QSsl::Pem));
        }
        QCOMPARE(SignSettings::loadCertificate(rewritten).subjectInfo(QSslCertificate::CommonName),
            QStringList { QStringLiteral("Alpha") });
        // Also once the file has settled and what was read from it is kept.
        QTest::qSleep(2500);
        QCOMPARE(SignSettings::loadCertificate(rewritten).subjectInfo(QSslCertificate::CommonName),
            QStringList { QStringLiteral("Alpha") });
        // A rewrite after the aged reads is still seen.
        QVERIFY(writeFile(path("rewritten.crt"), readFile(path("b.crt"))));
        QCOMPARE(SignSettings::loadCertificate(rewritten).subjectInfo(QSslCertificate::CommonName),
            QStringList { QStringLiteral("Beta") });

        // The outputs start with stale values to show that a match overwrites them.
        QString key = QStringLiteral("stale"), cert = QStringLiteral("stale");
        CertificateType type = CertificateType::WindowsCert;
        // Matching compares certificate content; the entries whose files are missing or hold no
        // certificate fail to match without stopping the search.
        QVERIFY(s.findByCertificate(QString::fromLatin1(readFile(path("b.crt"))), key, cert, type));
        QCOMPARE(key, path("b.key"));
        QCOMPARE(cert, path("b.crt"));
        QCOMPARE(type, CertificateType::OpenSSL);

        // Neither an unreadable PEM nor an unregistered certificate matches; the outputs are emptied.
        key = cert = QStringLiteral("stale");
        QVERIFY(!s.findByCertificate(QStringLiteral("not a certificate"), key, cert, type));
        QCOMPARE(key, QString());
        QCOMPARE(cert, QString());
        // c.crt is registered in no entry.
        QVERIFY(!s.findByCertificate(QString::fromLatin1(readFile(path("c.crt"))), key, cert, type));
    }

    void storeCertificates()
    {
        writeStore("[SignDialog]\nCertificates\\size=0\n");
        SignSettings s = loaded();
        QVERIFY(makeSelfSigned(dir, QStringLiteral("store"), QStringLiteral("/CN=Sidorov/O=Store")));
        const QByteArray pem = readFile(path("store.crt"));
        const QSslCertificate certificate(pem, QSsl::Pem);
        const QString fingerprint = QString::fromLatin1(certificate.digest(QCryptographicHash::Sha1).toHex());

        const QByteArray before = readFile(storePath());
        // The certificate is not yet in the MY store, so it is refused like garbage, and nothing
        // is written.
        QVERIFY(!s.addWindowsCertificate(QString::fromLatin1(pem)));
        QVERIFY(!s.addWindowsCertificate(QStringLiteral("garbage")));
        QCOMPARE(s.count(), 0);
        QCOMPARE(readFile(storePath()), before);

        {
            // The helper exists only for the addition to the store.
            CryptoHelper helper;
            QVERIFY(helper.addToMyStore(certificate));
        }
        // The entry uses the common name as its name and display name, and the SHA-1 fingerprint
        // in lowercase hex as cert_or_fingerprint.
        QVERIFY(s.addWindowsCertificate(QString::fromLatin1(pem)));
        const CertificateEntry expected
            = entry("Sidorov", fingerprint, "Sidorov", CertificateType::WindowsCert);
        QCOMPARE(loaded().certificates, QList<CertificateEntry> { expected });
        QCOMPARE(SignSettings::loadCertificate(expected), certificate);
        QVERIFY(SignSettings::loadCertificate(
            entry("x", QString(40, QLatin1Char('0')), "x", CertificateType::WindowsCert))
                    .isNull());

        QString key, cert;
        CertificateType type = CertificateType::OpenSSL;
        // Store entries match too; cert receives the fingerprint and type becomes WindowsCert.
        QVERIFY(s.findByCertificate(QString::fromLatin1(pem), key, cert, type));
        QCOMPARE(cert, fingerprint);
        QCOMPARE(type, CertificateType::WindowsCert);
    }

    void serverIdentity()
    {
        writeStore("[SignDialog]\nCertificates\\size=1\nCertificates\\1\\cert_or_fingerprint=keep\n");
        SignSettings s = loaded();
        // The values are kept exactly as given, percent signs included, and the certificate list
        // is left untouched.
        s.setServerIdentity(QStringLiteral("cert%2Bdata"), QStringLiteral("key%3Ddata"), 2);
        SignSettings again = loaded();
        QCOMPARE(again.version, 2);
        QCOMPARE(again.p1, QStringLiteral("cert%2Bdata"));
        QCOMPARE(again.p2, QStringLiteral("key%3Ddata"));
        QCOMPARE(again.entryAt(0).cert_or_fingerprint, QStringLiteral("keep"));
        // The store now holds a private key: owner only.
        QCOMPARE(QFile::permissions(storePath()) & 0x7777,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                | QFileDevice::WriteUser);
        // A plain save afterwards keeps the owner-only mode.
        again.save();
        QCOMPARE(QFile::permissions(storePath()) & 0x7777,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                | QFileDevice::WriteUser);
    }

    void onlyTokenFlag_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("flag");
        // The flag is read from a separate INI next to the executable. A missing file, 0, text
        // that is not a number and binary content all read as 0; only "1" reads as 1.
        QTest::newRow("no file") << QByteArray() << 0;
        QTest::newRow("set") << QByteArray("[sign_dialog]\nonly_token=1\n") << 1;
        QTest::newRow("cleared") << QByteArray("[sign_dialog]\nonly_token=0\n") << 0;
        QTest::newRow("not a number") << QByteArray("[sign_dialog]\nonly_token=yes\n") << 0;
        QTest::newRow("binary") << QByteArray::fromHex("00ff5b0a3d3d") << 0;
    }

    void onlyTokenFlag()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, flag);
        const QString file = SignSettings::iniFilePath();
        QCOMPARE(file, QCoreApplication::applicationDirPath() + QStringLiteral("/ternvik.ini"));
        QFile::remove(file);
        if (!ini.isNull()) {
            QVERIFY(writeFile(file, ini));
            // Rows follow each other within the file system's time resolution.
            static int generation = 0;
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-1000 + ++generation),
                QFileDevice::FileModificationTime));
        }
        // The flag is read before the file is removed and compared afterwards, so the file goes
        // away even when the comparison fails.
        const int read = SignSettings::onlyToken();
        QFile::remove(file);
        QCOMPARE(read, flag);
    }

    void passwordExpires_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("elapsed");
        QTest::addColumn<QString>("expected");
        // The expiry is inclusive: the value is readable while the elapsed time is at most the
        // lifetime. For 1 s, it is still there at 1 s and gone at 2 s. A lifetime of 0 or less is
        // empty at once.
        QTest::newRow("0 s, at once") << 0 << 0 << "";
        QTest::newRow("negative") << -5 << 0 << "";
        QTest::newRow("1 s, at once") << 1 << 0 << "пароль";
        QTest::newRow("1 s, at the expiry") << 1 << 1 << "пароль";
        QTest::newRow("1 s, after") << 1 << 2 << "";
        QTest::newRow("60 s, 59 s later") << 60 << 59 << "пароль";
        QTest::newRow("60 s, 61 s later") << 60 << 61 << "";
    }

    void passwordExpires()
    {
        QFETCH(int, seconds);
        QFETCH(int, elapsed);
        QFETCH(QString, expected);
        QDateTime now = QDateTime::currentDateTime();
        // The clock captures now by reference, so moving now moves the password's clock.
        PasswordString password(QStringLiteral("пароль"), seconds, [&now] { return now; });
        now = now.addSecs(elapsed);
        QCOMPARE(password.value(), expected);
        // A copy reports the same state, also through the QString conversion.
        const PasswordString copy = password;
        QCOMPARE(QString(copy), expected);
    }

    // The real clock: a one-second password is readable at once and gone a little over a second later.
    void passwordExpiresOnTheRealClock()
    {
        const PasswordString password(QStringLiteral("secret"), 1);
        QCOMPARE(password.value(), QStringLiteral("secret"));
        // Polls for up to 3 s until the value reads empty.
        QTRY_COMPARE_WITH_TIMEOUT(password.value(), QString(), 3000);
        QCOMPARE(PasswordString().value(), QString());
        // A value kept in a QMap and copied out keeps its text within its lifetime.
        QMap<QString, PasswordString> cache;
        cache.insert(QStringLiteral("c"), PasswordString(QStringLiteral("kept"), 60));
        QCOMPARE(cache.value(QStringLiteral("c")).value(), QStringLiteral("kept"));
    }

    // Once read as expired, a password is gone: a clock set back does not bring it back.
    void expiredPasswordIsWiped()
    {
        QDateTime now = QDateTime::currentDateTime();
        const PasswordString password(QString::fromUtf8("secret"), 60, [&now] { return now; });
        QString held = password.value();
        QCOMPARE(held, QStringLiteral("secret"));
        now = now.addSecs(61);
        QCOMPARE(password.value(), QString());
        // 31 s after creation, still within the 60 s lifetime, the value stays empty.
        now = now.addSecs(-30);
        QCOMPARE(password.value(), QString());
        // The value handed out earlier is the caller's own copy.
        QCOMPARE(held, QStringLiteral("secret"));
    }

    void wipeOverwritesSharedCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shared");
        // In "shared" rows a copy shares the character buffer; QStringLiteral data is static; the
        // empty row uses a null string.
        QTest::newRow("heap, shared") << QString::fromUtf8("пароль") << true;
        QTest::newRow("heap, alone") << QString::fromUtf8("pin") << false;
        QTest::newRow("literal") << QStringLiteral("literal") << true;
        QTest::newRow("empty") << QString() << true;
    }

    void wipeOverwritesSharedCharacters()
    {
        QFETCH(QString, text);
        QFETCH(bool, shared);
        const QString before = text;
        // Static storage is the literal case, whose characters are expected unchanged.
        const bool literal = text.data_ptr()->ref.isStatic();
        QVariantMap params { { "password", text }, { "cert", "c" } };
        // The copy shares text's buffer; clearing text leaves params, and the copy if there is
        // one, as the holders.
        const QString copy = shared ? text : QString();
        text.clear();
        wipePassword(params);
        // wipePassword removes the "password" key and leaves "cert".
        QCOMPARE(params.keys(), QStringList({ "cert" }));
        if (!shared)
            return;
        // A literal lives in read-only memory and is left as it is; everything else reads zeros.
        QCOMPARE(copy, literal ? before : QString(before.size(), QChar(0)));
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
