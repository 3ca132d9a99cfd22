/*
 * Tests the Russian HTML and plain-text descriptions of certificate files and store certificates,
 * the common-name helper and the conversion of ASN.1 times. initTestCase loads the translation and
 * generates every certificate into one folder, using the openssl command line and, for one file,
 * the library. The later slots read those files, so it must run first. Expected tables are rebuilt
 * with tableStart and row(), and fingerprints and dates come from openssl, so results do not
 * depend on the day of the run. The GOST slot needs the GOST module to still be unloaded when it
 * starts, and the store slot adds two certificates to the user's store.
 */
#include "TestSupport.h"

#include "keylib/utils/CertUtils.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/stores/Gost.h"
#include "signing/CryptoHelper.h"
#include "ui/CertificateDescriptions.h"

#include <QDir>
#include <QTranslator>
#include <QUrl>
#include <QtTest>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using namespace testsupport;

namespace {

// Opening tag of every long description. Tests compare whole strings, so it must match exactly,
// down to the double space.
const QString tableStart
    = QStringLiteral("<table width=\"100%\"  style=\"border-color:#FFFFFF;border-style:solid;\">");

// Builds one table row as the description renders it. Even indexes get a white background and odd
// ones a transparent one, so row(1, ...) uses #00000000 and row(2, ...) uses white.
QString row(int i, const QString &label, const QString &value)
{
    return QStringLiteral(
        "<tr style='background-color:%1;'><td style=\"padding-left:5px; padding-right: 10;\" "
        "width=\"20%\">%2</td><td style='padding-left:5px;'><b>%3</b></td></tr>")
        .arg(i % 2 ? QStringLiteral("#00000000") : QStringLiteral("white"), label, value);
}

// "yyyy-MM-dd" of a certificate's start or end as openssl prints it.
QString opensslDate(const QString &file, const char *which)
{
    // With iso_8601, openssl prints a line like notAfter=YYYY-MM-DD hh:mm:ssZ. Only the 10
    // characters after '=' are kept, which is the date part.
    const ProcessResult r
        = openssl({ QStringLiteral("x509"), QStringLiteral("-in"), file, QStringLiteral("-noout"),
            QLatin1String(which), QStringLiteral("-dateopt"), QStringLiteral("iso_8601") });
    const QString text = QString::fromLatin1(r.out).trimmed();
    return text.mid(text.indexOf(QLatin1Char('=')) + 1, 10);
}

QString opensslSha1(const QString &file)
{
    // openssl prints the fingerprint as colon-separated uppercase hex pairs after '='. Dropping
    // the colons and lowercasing gives the 40-character form that the file description shows.
    const ProcessResult r = openssl({ QStringLiteral("x509"), QStringLiteral("-in"), file,
        QStringLiteral("-noout"), QStringLiteral("-fingerprint"), QStringLiteral("-sha1") });
    QString text = QString::fromLatin1(r.out).trimmed();
    return text.mid(text.indexOf(QLatin1Char('=')) + 1).remove(QLatin1Char(':')).toLower();
}

} // namespace

// Qt runs the private slots in declaration order, with initTestCase before the others.
class TestDescriptions : public QObject
{
    Q_OBJECT

private:
    // Folder under testRoot() that holds every generated file; initTestCase sets it.
    QString dir;
    // Kept as a member so it lives as long as the installation. All expected strings are in the
    // Russian translation.
    QTranslator translator;

    QString path(const QString &name) const { return dir + QLatin1Char('/') + name; }

    // Runs "openssl req" with the given arguments and reports only whether the process succeeded.
    bool req(const QStringList &args) { return openssl(QStringList { QStringLiteral("req") } + args).ok(); }

    // A self-signed certificate with the given validity times, made with the library so that any
    // time can be set.
    bool makeWithTimes(const QString &file, const char *notBefore, const char *notAfter)
    {
        platform::ossl::Pkey key(EVP_RSA_gen(2048));
        platform::ossl::X509Ptr x509(X509_new());
        if (!key || !x509)
            return false;
        // The value 2 means X.509 version 3, because OpenSSL counts versions from zero.
        X509_set_version(x509.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 7);
        X509_NAME *name = X509_get_subject_name(x509.get());
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Forever"), -1, -1, 0);
        X509_set_issuer_name(x509.get(), name);
        // Both calls return 1 on success. The far end value 99991231235959Z is the RFC 5280 marker
        // for "no well-defined end" and has to be stored as GeneralizedTime.
        if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x509.get()), notBefore) != 1
            || ASN1_TIME_set_string_X509(X509_getm_notAfter(x509.get()), notAfter) != 1)
            return false;
        X509_set_pubkey(x509.get(), key.get());
        if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0)
            return false;
        // The PEM text is written to a memory buffer first and then its contents go to the file.
        platform::ossl::Bio bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), x509.get());
        return writeFile(file, platform::ossl::bioContents(bio.get()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(translator.load(QStringLiteral(":/res/translations/ternvik_webclient_ru.qm")));
        QCoreApplication::installTranslator(&translator);
        dir = testRoot() + QStringLiteral("/certs");
        QVERIFY(QDir().mkpath(dir));

        // -utf8 makes openssl read the Cyrillic parts of -subj as UTF-8. The email field is later
        // shown only in the store description.
        QVERIFY(req({ "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("self.key"), "-out",
            path("self.crt"), "-days", "30", "-utf8", "-subj",
            "/C=RU/ST=Moscow/L=Москва/O=Тернвик/OU=Unit/CN=Иванов Иван/emailAddress=ivan@example.org" }));
        QVERIFY(makeSelfSigned(dir, QStringLiteral("ca"), QStringLiteral("/CN=Authority")));
        // The leaf is signed by the "ca" certificate, but that CA is never trusted, so verifying
        // the leaf fails with "unable to get local issuer certificate".
        QVERIFY(req({ "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out",
            path("leaf.csr"), "-subj", "/CN=Leaf" }));
        QVERIFY(openssl({ "x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.crt"), "-CAkey",
                            path("ca.key"), "-CAcreateserial", "-out", path("leaf.crt"), "-days", "30" })
                    .ok());
        // The file description of this certificate is expected to report "certificate has
        // expired".
        QVERIFY(makeSelfSigned(
            dir, QStringLiteral("expired"), QStringLiteral("/CN=Old"), QStringLiteral("rsa:2048"), -1));
        // Two CN entries, so the tests can check that the last one is used.
        QVERIFY(req({ "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("two.key"), "-out",
            path("two.crt"), "-days", "30", "-subj", "/CN=First/O=Org/CN=Second" }));
        QVERIFY(makeSelfSigned(dir, QStringLiteral("nocn"), QStringLiteral("/O=Only Organisation")));
        // The backslash stops openssl from treating the slash in </b> as a field separator, so the
        // markup stays inside the CN.
        QVERIFY(req({ "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("html.key"), "-out",
            path("html.crt"), "-days", "30", "-subj", "/CN=<b>bold<\\/b> & co" }));
        QVERIFY(makeWithTimes(path("forever.crt"), "20200101000000Z", "99991231235959Z"));

        // These four files must fail to load: empty content, bytes that are not PEM, PEM markers
        // around a body that is not a certificate, and plain text.
        QVERIFY(writeFile(path("empty.crt"), QByteArray()));
        QVERIFY(writeFile(path("binary.crt"), QByteArray::fromHex("3082010a0282010100ff00")));
        QVERIFY(writeFile(
            path("garbage.crt"), "-----BEGIN CERTIFICATE-----\nZm9vYmFy\n-----END CERTIFICATE-----\n"));
        QVERIFY(writeFile(path("text.crt"), "just some text\n"));
    }

    // Compares the whole long description. The owner lists CN, O, OU, C, L and ST without the
    // email, then come the fingerprint, both dates, a link to the folder as a file URL and a link
    // to the raw path.
    void selfSignedValidTable()
    {
        const QString file = path("self.crt");
        bool valid = false;
        const QString text = describeCertificateFile(file, valid);
        QVERIFY(valid);
        const QString folderUrl = QUrl::fromLocalFile(dir).toString();
        const QString expected = tableStart
            + row(0, "Владелец", "Иванов Иван, Тернвик, Unit, RU, Москва, Moscow")
            + row(1, "Отпечаток", opensslSha1(file))
            + row(2, "Действителен с", opensslDate(file, "-startdate"))
            + row(3, "Действителен до", opensslDate(file, "-enddate"))
            + row(4, "", "<a href=\"" + folderUrl + "\">Расположение сертификата</a>")
            + row(5, "", "<a href=\"" + file + "\">Показать сертификат</a>") + "</table>";
        QCOMPARE(text, expected);
    }

    // shortForm is the result when the third argument is true. longContains must appear in the
    // long form, and longLacks must be absent unless it is empty. Failed verification appends the
    // openssl reason after </table>.
    void fileDescriptions_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("shortForm");
        QTest::addColumn<QString>("longContains");
        QTest::addColumn<QString>("longLacks");

        const QString notValid = QStringLiteral("<br/><br/>Сертификат недействителен (%1)");
        QTest::newRow("self-signed, valid") << path("self.crt") << true << "Иванов Иван"
                                            << ""
                                            << "недействителен";
        // The issuer's name must not appear in the description.
        QTest::newRow("issued by another authority")
            << path("leaf.crt") << false << "Leaf"
            << "</table>" + notValid.arg("unable to get local issuer certificate") << "Authority";
        QTest::newRow("expired") << path("expired.crt") << false << "Old"
                                 << "</table>" + notValid.arg("certificate has expired") << "";
        // Only the last CN is used, so the owner reads "Second, Org" and "First" is absent.
        QTest::newRow("two common names: the last one") << path("two.crt") << true << "Second"
                                                        << "<b>Second, Org</b>"
                                                        << "First";
        QTest::newRow("no common name") << path("nocn.crt") << true << ""
                                        << "<b>Only Organisation</b>"
                                        << "";
        // The short form keeps the subject raw, while the long form escapes it, so no real <b>bold
        // tag appears.
        QTest::newRow("markup in the subject is shown as text")
            << path("html.crt") << true << "<b>bold</b> & co"
            << "<b>&lt;b&gt;bold&lt;/b&gt; &amp; co</b>"
            << "<b>bold";
        // CertTime maps 99991231235959Z to epoch 0, so the end date prints as 1970-01-01.
        QTest::newRow("no end of validity: 1970-01-01")
            << path("forever.crt") << true << "Forever"
            << "<b>2020-01-01</b></td></tr><tr style='background-color:#00000000;'><td "
               "style=\"padding-left:5px; padding-right: 10;\" width=\"20%\">Действителен до</td><td "
               "style='padding-left:5px;'><b>1970-01-01</b>"
            << "";
        // A file that cannot be opened gives a read error, while the folder and the malformed
        // files below give a load error. None of these produce a table.
        QTest::newRow("unreadable") << path("missing.crt") << false
                                    << "Ошибка чтения файла '" + path("missing.crt") + "'"
                                    << "Ошибка чтения файла"
                                    << "<table";
        QTest::newRow("a folder") << dir << false << "Ошибка загрузки сертификата '" + dir + "'"
                                  << "Ошибка загрузки"
                                  << "<table";
        QTest::newRow("empty") << path("empty.crt") << false
                               << "Ошибка загрузки сертификата '" + path("empty.crt") + "'"
                               << "Ошибка загрузки"
                               << "<table";
        QTest::newRow("binary") << path("binary.crt") << false
                                << "Ошибка загрузки сертификата '" + path("binary.crt") + "'"
                                << "Ошибка загрузки"
                                << "<table";
        QTest::newRow("not PEM") << path("text.crt") << false
                                 << "Ошибка загрузки сертификата '" + path("text.crt") + "'"
                                 << "Ошибка загрузки"
                                 << "<table";
        QTest::newRow("PEM with garbage")
            << path("garbage.crt") << false << "Ошибка загрузки сертификата '" + path("garbage.crt") + "'"
            << "Ошибка загрузки"
            << "<table";
    }

    // Each flag starts as the opposite of the expected value, so a call that never sets it fails
    // the comparison.
    void fileDescriptions()
    {
        QFETCH(QString, file);
        QFETCH(bool, valid);
        QFETCH(QString, shortForm);
        QFETCH(QString, longContains);
        QFETCH(QString, longLacks);

        bool shortValid = !valid;
        QCOMPARE(describeCertificateFile(file, shortValid, true), shortForm);
        QCOMPARE(shortValid, valid);

        bool longValid = !valid;
        const QString text = describeCertificateFile(file, longValid);
        QCOMPARE(longValid, valid);
        // On failure, prints the text from </table> onward, where any verification reason appears.
        QVERIFY2(text.contains(longContains), qPrintable(text.mid(text.indexOf(QStringLiteral("</table>")))));
        if (!longLacks.isEmpty())
            QVERIFY2(!text.contains(longLacks), qPrintable(text));
        // "недействителен" may appear only when a table was built, meaning the file loaded but did
        // not verify. Error messages never contain it.
        QCOMPARE(text.contains(QStringLiteral("недействителен")),
            !valid && text.startsWith(QStringLiteral("<table")));
    }

    void gostCertificateNeedsTheGostModule()
    {
        // This process has not loaded the GOST module yet: the description says why the
        // certificate does not verify; once loaded, it verifies.
        QVERIFY(openssl({ "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt",
                            "paramset:A", "-out", path("gost.key") })
                    .ok());
        QVERIFY(openssl({ "req", "-engine", "gost", "-x509", "-new", "-key", path("gost.key"), "-subj",
                            "/CN=ГОСТ", "-utf8", "-days", "30", "-out", path("gost.crt") })
                    .ok());
        bool valid = true;
        // If an earlier slot had loaded the module, this precondition would fail.
        QVERIFY(!platform::gost::available());
        QString text = describeCertificateFile(path("gost.crt"), valid);
        QVERIFY(!valid);
        QVERIFY2(text.contains(QStringLiteral("libengine-gost-openssl")), qPrintable(text));
        // The short form still gives the CN even though verification fails.
        QCOMPARE(describeCertificateFile(path("gost.crt"), valid, true), QStringLiteral("ГОСТ"));

        QVERIFY(platform::gost::load());
        text = describeCertificateFile(path("gost.crt"), valid);
        QVERIFY2(valid, qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("libengine-gost-openssl")));
    }

    void commonNameOfFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("commonName");
        QTest::newRow("cyrillic") << path("self.crt") << "Иванов Иван";
        QTest::newRow("none") << path("nocn.crt") << "";
        QTest::newRow("missing file") << path("missing.crt") << "";
        QTest::newRow("garbage") << path("garbage.crt") << "";
    }

    // certificateFileCommonName returns an empty string when there is no CN, when the file is
    // missing and when the file does not load.
    void commonNameOfFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, commonName);
        QCOMPARE(Keylib::certificateFileCommonName(file), commonName);
    }

    void certificateTimes_data()
    {
        QTest::addColumn<QByteArray>("asn1");
        QTest::addColumn<QDateTime>("expected");
        // UTCTime has a two-digit year, so 49 maps to 2049 and 50 to 1950, following the RFC 5280
        // cut-over.
        QTest::newRow("generalized") << QByteArray("20301231235959Z")
                                     << QDateTime(QDate(2030, 12, 31), QTime(23, 59, 59), Qt::UTC);
        QTest::newRow("utc time") << QByteArray("491231235959Z")
                                  << QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC);
        QTest::newRow("utc time, last century")
            << QByteArray("500101000000Z") << QDateTime(QDate(1950, 1, 1), QTime(0, 0), Qt::UTC);
        // The "no end" marker is expected as epoch 0 rather than year 9999.
        QTest::newRow("no end of validity")
            << QByteArray("99991231235959Z") << QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        // 02:30 on this day does not exist in many local time zones; the time is UTC.
        QTest::newRow("daylight-saving gap")
            << QByteArray("20240331023000Z") << QDateTime(QDate(2024, 3, 31), QTime(2, 30), Qt::UTC);
    }

    void certificateTimes()
    {
        QFETCH(QByteArray, asn1);
        QFETCH(QDateTime, expected);
        std::unique_ptr<ASN1_TIME, platform::ossl::Deleter<ASN1_TIME, ASN1_TIME_free>> time(ASN1_TIME_new());
        // ASN1_TIME_set_string accepts both the 13-character UTCTime and the 15-character
        // GeneralizedTime forms, and returns 1 on success.
        QVERIFY(ASN1_TIME_set_string(time.get(), asn1.constData()) == 1);
        Keylib::CertTime holder;
        QCOMPARE(holder.set(time.get()), 0);
        QCOMPARE(holder.dateTime(), expected);
        QCOMPARE(holder.dateTime().timeSpec(), Qt::UTC);
        // set(nullptr) returns -1 and clears the earlier value, so dateTime() becomes null.
        QCOMPARE(holder.set(nullptr), -1);
        QVERIFY(holder.dateTime().isNull());
    }

    void storeDescriptions()
    {
        bool valid = true;
        // A fingerprint of 40 'a' characters matches nothing in the store, which gives the
        // missing-private-key warning and valid false.
        const QString unknown = QString(40, QLatin1Char('a'));
        QCOMPARE(describeStoreCertificate(unknown, valid),
            QStringLiteral(
                "Внимание: закрытый ключ этого сертификата недоступен. Вставьте токен или добавьте "
                "ключ в хранилище сертификатов."));
        QVERIFY(!valid);

        const QSslCertificate self = QSslCertificate::fromPath(path("self.crt")).value(0);
        const QSslCertificate expired = QSslCertificate::fromPath(path("expired.crt")).value(0);
        {
            // The helper lives only in this block, so it is destroyed before any description is
            // requested.
            CryptoHelper helper;
            QVERIFY(helper.addToMyStore(self));
            QVERIFY(helper.addToMyStore(expired));
        }
        // The uppercase fingerprint is used for the lookup and is shown unchanged in the
        // fingerprint row.
        const QString fingerprint = opensslSha1(path("self.crt")).toUpper();
        const QString text = describeStoreCertificate(fingerprint, valid);
        QVERIFY(valid);
        // Unlike the file form, the owner includes the email, the dates come from QSslCertificate,
        // there is no folder link, and the link target is the fingerprint.
        const QString expected = tableStart
            + row(0, "Владелец", "Иванов Иван, Тернвик, Unit, RU, Москва, Moscow, ivan@example.org")
            + row(1, "Отпечаток", fingerprint)
            + row(2, "Действителен с", self.effectiveDate().toString(QStringLiteral("yyyy-MM-dd")))
            + row(3, "Действителен до", self.expiryDate().toString(QStringLiteral("yyyy-MM-dd")))
            + row(4, "", "<a href=\"" + fingerprint + "\">Показать сертификат</a>") + "</table>";
        QCOMPARE(text, expected);

        // Passes the lowercase fingerprint, so the lookup has to accept either case.
        const QString old = describeStoreCertificate(opensslSha1(path("expired.crt")), valid);
        QVERIFY(!valid);
        // The store form ends with a blank line and a translated reason, unlike the file form's
        // <br/><br/> followed by openssl's own text.
        QVERIFY2(old.endsWith(QStringLiteral("</table>\n\nСертификат недействителен (Срок действия истёк)")),
            qPrintable(old));
    }
};

// Creates a QCoreApplication without a GUI and runs the slots.
QTEST_GUILESS_MAIN(TestDescriptions)
#include "tst_descriptions.moc"
