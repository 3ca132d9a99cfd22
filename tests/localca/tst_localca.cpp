#include "TestSupport.h"

#include "localca/LocalCa.h"
#include "platform/CertStore.h"
#include "platform/NssTrust.h"
#include "platform/WinError.h"
#include "registry/SignSettings.h"

#include <QSettings>
#include <QtTest>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

using testsupport::openssl;

namespace {

// Extension short names in certificate order.
QString extensionOrder(X509 *certificate)
{
    QStringList names;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i)
        names << QString::fromLatin1(
            OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate, i)))));
    return names.join(QLatin1Char(','));
}

QString subjectText(X509 *certificate)
{
    QStringList parts;
    X509_NAME *name = X509_get_subject_name(certificate);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
        parts << QString::fromLatin1(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))))
                + QLatin1Char('=')
                + QString::fromUtf8(
                    reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    }
    return parts.join(QLatin1Char(','));
}

QByteArray serialOf(X509 *certificate)
{
    const ASN1_INTEGER *serial = X509_get0_serialNumber(certificate);
    return QByteArray(
        reinterpret_cast<const char *>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
}

QString writePem(const QString &name, const QByteArray &pem)
{
    const QString path = testsupport::testRoot() + QLatin1Char('/') + name;
    testsupport::writeFile(path, pem);
    return path;
}

int authoritiesInRoot()
{
    int count = 0;
    for (const platform::CertContext &context :
        platform::CertStore::openSystemStore(QStringLiteral("ROOT"))->certificates())
        count += context.simpleDisplayName() == QLatin1String("Ternvik Client CA");
    return count;
}

} // namespace

class TestLocalCa : public QObject
{
    Q_OBJECT

    // A small authority for the profile cases (key size is a parameter; the fixed 4096 bits are covered
    // by the real authority below).
    CertPair testAuthority;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
        CertParams params;
        params.profile = ProfileRoot;
        params.rsaBits = 2048;
        params.days = 10;
        setCertParam(params.organization, "Test Org");
        setCertParam(params.commonName, "Test Root");
        QCOMPARE(generateCertificate(&params, nullptr, &testAuthority), 0);
    }

    void profiles_data()
    {
        QTest::addColumn<int>("profile");
        QTest::addColumn<QString>("curve");
        QTest::addColumn<QString>("ou");
        QTest::addColumn<QString>("extensions");
        QTest::addColumn<QString>("purpose"); // openssl verify -purpose, empty for no chain check

        const QString leaf = QStringLiteral("subjectAltName,basicConstraints,%1extendedKeyUsage,keyUsage,"
                                            "subjectKeyIdentifier,authorityKeyIdentifier");
        QTest::newRow("sub") << int(ProfileSub) << QString() << "Sub"
                             << "basicConstraints,keyUsage,subjectKeyIdentifier,authorityKeyIdentifier"
                             << "any";
        QTest::newRow("server") << int(ProfileServer) << QString() << "Server" << leaf.arg("nsCertType,")
                                << "sslserver";
        QTest::newRow("client") << int(ProfileClient) << QString() << "Client" << leaf.arg(QString())
                                << "sslclient";
        // Its Netscape type names the server use only, which verifiers also apply to client use.
        QTest::newRow("server and client")
            << int(ProfileServerAndClient) << QString() << "Server" << leaf.arg("nsCertType,") << "sslserver";
        QTest::newRow("client EC") << int(ProfileClient) << "prime256v1"
                                   << "Client" << leaf.arg(QString()) << "sslclient";
    }

    void profiles()
    {
        QFETCH(int, profile);
        QFETCH(QString, curve);
        QFETCH(QString, ou);
        QFETCH(QString, extensions);
        QFETCH(QString, purpose);

        CertParams params;
        params.profile = profile;
        params.rsaBits = 2048;
        params.days = 30;
        setCertParam(params.organization, "ignored, taken from the authority");
        setCertParam(params.organizationalUnit, "replaced by the profile");
        setCertParam(params.commonName, "Leaf");
        setCertParam(params.country, "SE");
        setCertParam(params.state, "Norrland");
        setCertParam(params.subjectAltName, "email:a@example.org");
        setCertParam(params.curve, curve.toUtf8().constData());
        if (profile != ProfileSub)
            setCertParam(params.dnsName1, "localhost,IP:127.0.0.1");
        CertPair pair;
        QCOMPARE(generateCertificate(&params, &testAuthority, &pair), 0);
        QVERIFY(pair.key && pair.certificate);

        const bool server = profile == ProfileServer || profile == ProfileServerAndClient;
        QCOMPARE(
            extensionOrder(pair.certificate.get()), server ? extensions + ",subjectAltName" : extensions);
        QCOMPARE(subjectText(pair.certificate.get()),
            QStringLiteral("C=SE,O=Test Org,CN=Leaf,OU=%1,ST=Norrland").arg(ou));
        QCOMPARE(EVP_PKEY_base_id(pair.key.get()), curve.isEmpty() ? EVP_PKEY_RSA : EVP_PKEY_EC);
        QCOMPARE(X509_get_version(pair.certificate.get()), 2L);
        int days = 0, seconds = 0;
        QVERIFY(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(pair.certificate.get()),
            X509_get0_notAfter(pair.certificate.get())));
        QCOMPARE(days, 30);
        QCOMPARE(seconds, 0);

        // Two subjectAltName extensions make a certificate that verifiers reject; the chain check is
        // done on a copy of the profile without the complete subjectAltName value.
        setCertParam(params.subjectAltName, "");
        CertPair clean;
        QCOMPARE(generateCertificate(&params, &testAuthority, &clean), 0);
        const QString ca = writePem("ca.pem", toQtCertificate(testAuthority).toPem());
        const QString leafPath = writePem("leaf.pem", toQtCertificate(clean).toPem());
        QStringList args = { "verify", "-CAfile", ca, "-purpose", purpose };
        if (server)
            args << "-verify_hostname"
                 << "localhost"
                 << "-verify_ip"
                 << "127.0.0.1";
        args << leafPath;
        const auto verify = openssl(args);
        QVERIFY2(verify.ok(), verify.out + verify.err);
        QVERIFY(!toQtCertificate(clean).issuerInfo(QSslCertificate::CommonName).isEmpty());
    }

    void refusedParameters_data()
    {
        QTest::addColumn<int>("profile");
        QTest::addColumn<QString>("curve");
        QTest::addColumn<bool>("withAuthority");

        QTest::newRow("profile 0") << 0 << QString() << true;
        QTest::newRow("profile 6") << 6 << QString() << true;
        QTest::newRow("EC server") << int(ProfileServer) << "prime256v1" << true;
        QTest::newRow("EC root") << int(ProfileRoot) << "prime256v1" << false;
        QTest::newRow("unknown curve") << int(ProfileClient) << "no-such-curve" << true;
        QTest::newRow("server without authority") << int(ProfileServer) << QString() << false;
        QTest::newRow("sub without authority") << int(ProfileSub) << QString() << false;
    }

    void refusedParameters()
    {
        QFETCH(int, profile);
        QFETCH(QString, curve);
        QFETCH(bool, withAuthority);
        CertParams params;
        params.profile = profile;
        params.rsaBits = 2048;
        params.days = 1;
        setCertParam(params.curve, curve.toUtf8().constData());
        CertPair empty;
        CertPair result;
        QCOMPARE(generateCertificate(&params, withAuthority ? &testAuthority : &empty, &result), -1);
        QVERIFY(!result.key && !result.certificate);
    }

    // Two certificates made in the same second must differ in serial: a browser rejects a server
    // certificate whose issuer and serial equal its authority's.
    void serialsAreRandomAndTagged()
    {
        QSet<QByteArray> serials;
        for (int i = 0; i < 4; ++i) {
            CertParams params;
            params.profile = ProfileClient;
            params.days = 1;
            setCertParam(params.commonName, "Same second");
            setCertParam(params.curve, "prime256v1");
            CertPair pair;
            QCOMPARE(generateCertificate(&params, &testAuthority, &pair), 0);
            const QByteArray serial = serialOf(pair.certificate.get());
            QCOMPARE(serial.size(), 16);
            QVERIFY(serial.startsWith("\x2C\xCA"));
            serials.insert(serial);
        }
        QCOMPARE(serials.size(), 4);
        QVERIFY(!serials.contains(serialOf(testAuthority.certificate.get())));
    }

    void longFieldsAreCut()
    {
        CertParams params;
        const QByteArray text = QByteArray(127, 'a') + "\xC3\xA9"; // 129 bytes ending in a two-byte letter
        setCertParam(params.commonName, text.constData());
        QCOMPARE(QByteArray(params.commonName), QByteArray(127, 'a'));
        setCertParam(params.commonName, "short");
        QCOMPARE(QByteArray(params.commonName), QByteArray("short"));
    }

    // The real thing: a 4096-bit authority installed into "ROOT" (and the browsers' NSS database), a
    // server pair stored as the identity and read back, a new authority replacing every earlier one.
    void authorityAndServerPair()
    {
        QVERIFY(!isAuthorityInstalled());
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(!loadServerPair(certificate, key));

        // An earlier authority, twice under the same name, must be gone after the new one is added.
        const QString dir = testsupport::testRoot();
        QVERIFY(testsupport::makeSelfSigned(dir, "old1", "/CN=Ternvik Client CA/OU=one"));
        QVERIFY(testsupport::makeSelfSigned(dir, "old2", "/CN=Ternvik Client CA/OU=two"));
        auto root = platform::CertStore::openSystemStore(QStringLiteral("ROOT"));
        for (const char *name : { "old1", "old2" }) {
            const QSslCertificate old(testsupport::readFile(dir + "/" + name + ".crt"));
            QVERIFY(root->addEncodedCertificate(old.toDer(), platform::win::CERT_STORE_ADD_NEW));
        }
        QCOMPARE(authoritiesInRoot(), 2);
        QVERIFY(isAuthorityInstalled());

        CertPair authority;
        QVERIFY(generateRootCertificate(&authority));
        QCOMPARE(authoritiesInRoot(), 1);
        const QSslCertificate installed = toQtCertificate(authority);
        QCOMPARE(installed.subjectInfo(QSslCertificate::CommonName), QStringList("Ternvik Client CA"));
        QCOMPARE(EVP_PKEY_bits(authority.key.get()), 4096);
        if (platform::nss::certutilAvailable())
            QVERIFY(platform::nss::hasTrust(platform::CertContext::fromQSslCertificate(installed)));

        QVERIFY(generateServerCertificate(&authority, certificate, key));
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList("localhost"));
        QCOMPARE(certificate.issuerInfo(QSslCertificate::CommonName), QStringList("Ternvik Client CA"));
        QVERIFY(certificate.serialNumber() != installed.serialNumber());
        QCOMPARE(key.length(), 4096);

        const QString ca = writePem("authority.pem", installed.toPem());
        const QString server = writePem("server.pem", certificate.toPem());
        const auto verify = openssl({ "verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_hostname",
            "localhost", "-verify_ip", "127.0.0.1", server });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        const QString keyPath = writePem("server.key", key.toPem());
        const auto modulusOfKey = openssl({ "rsa", "-in", keyPath, "-noout", "-modulus" });
        const auto modulusOfCert = openssl({ "x509", "-in", server, "-noout", "-modulus" });
        QVERIFY(modulusOfKey.ok() && !modulusOfKey.out.isEmpty());
        QCOMPARE(modulusOfKey.out, modulusOfCert.out);

        // The stored identity: version 2, the key encrypted, both values Base64 then percent-encoded.
        QSettings store;
        QCOMPARE(store.value("version").toInt(), 2);
        const QByteArray p2 = QByteArray::fromBase64(
            QByteArray::fromPercentEncoding(store.value("p2").toString().toLatin1()));
        QVERIFY(p2.contains("ENCRYPTED"));
        QVERIFY(!p2.contains(key.toPem().mid(40, 40)));
        QCOMPARE(QSslCertificate(QByteArray::fromBase64(
                     QByteArray::fromPercentEncoding(store.value("p1").toString().toLatin1()))),
            certificate);

        QSslCertificate loadedCertificate;
        QSslKey loadedKey;
        QVERIFY(loadServerPair(loadedCertificate, loadedKey));
        QCOMPARE(loadedCertificate, certificate);
        QCOMPARE(loadedKey.toPem(), key.toPem());
        QVERIFY(isAuthorityInstalled());

        storedIdentityCases(certificate, key);
    }

private:
    void storedIdentityCases(const QSslCertificate &certificate, const QSslKey &key)
    {
        SignSettings &settings = SignSettings::instance();
        const QString p1 = settings.p1;
        const QString p2 = settings.p2;
        struct Case
        {
            const char *name;
            QString p1;
            QString p2;
            int version;
            QString passPhrase; // empty: the default
            bool loads;
        };
        const QString reencrypted
            = QString::fromLatin1(key.toPem("another phrase").toBase64().toPercentEncoding());
        const Case cases[] = {
            { "stored", p1, p2, 2, QString(), true },
            { "version 1", p1, p2, 1, QString(), false },
            { "version 3", p1, p2, 3, QString(), false },
            { "no certificate", QString(), p2, 2, QString(), false },
            { "no key", p1, QString(), 2, QString(), false },
            { "garbage key", p1, QStringLiteral("%25%25not-base64"), 2, QString(), false },
            { "other pass phrase set", p1, p2, 2, QStringLiteral("another phrase"), false },
            { "key of the set pass phrase", p1, reencrypted, 2, QStringLiteral("another phrase"), true },
        };
        for (const Case &c : cases) {
            settings.setServerIdentity(c.p1, c.p2, c.version);
            QSettings store;
            if (c.passPhrase.isEmpty())
                store.remove("identityPassPhrase");
            else
                store.setValue("identityPassPhrase", c.passPhrase);
            store.sync();
            QSslCertificate loadedCertificate;
            QSslKey loadedKey;
            QVERIFY2(loadServerPair(loadedCertificate, loadedKey) == c.loads, c.name);
            if (c.loads)
                QVERIFY2(loadedCertificate == certificate && loadedKey.toPem() == key.toPem(), c.name);
        }
        QSettings().remove("identityPassPhrase");
        settings.setServerIdentity(p1, p2, 2);
    }
};

QTEST_GUILESS_MAIN(TestLocalCa)
#include "tst_localca.moc"
