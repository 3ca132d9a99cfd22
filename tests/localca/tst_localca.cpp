/*
 * Tests the local certificate authority code against OpenSSL and the system certificate store:
 * certificate profiles, refused parameters, serial numbers, localhost-only name constraints, the
 * threaded RSA key race and the stored server identity with its secret. initTestCase makes two
 * 2048-bit authorities, one plain and one localhost-only, and the profile and constraint cases
 * sign with them. Most checks write certificates as PEM files under the test root and run the
 * openssl command line on them, so the verdict is the one a TLS client would reach. The slots
 * share the ROOT store, NSS trust and QSettings identity, and QtTest runs them in declaration
 * order, so authorityAndServerPair starts by requiring that nothing is installed or stored.
 */
#include "TestSupport.h"

#include "localca/LocalCa.h"
#include "localca/RsaKeyRace.h"
#include "platform/base/WinError.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/NssTrust.h"
#include "registry/SignSettings.h"

#include <QSettings>
#include <QtTest>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

using testsupport::openssl;

namespace {

// Extension short names in certificate order.
QString extensionOrder(X509 *certificate)
{
    // Reads the extensions by index, so the names come out in the order they were added. A server
    // leaf, for example, gives "subjectAltName,basicConstraints,nsCertType,...". That lets the
    // profile test pin down the order as well as the set of extensions.
    QStringList names;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i)
        names << QString::fromLatin1(
            OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate, i)))));
    // An extension OpenSSL has no short name for would make OBJ_nid2sn return null, and fromLatin1
    // then adds an empty name. The expected strings in profiles_data contain no empty names.
    return names.join(QLatin1Char(','));
}

// Renders the subject as short-name=value pairs in stored order, for example "C=SE,O=Test
// Org,CN=Leaf,OU=Server,ST=Norrland". The order and every field are therefore checked in one
// comparison.
QString subjectText(X509 *certificate)
{
    QStringList parts;
    X509_NAME *name = X509_get_subject_name(certificate);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
        // The value bytes are taken with their explicit length and decoded as UTF-8, so values
        // that are not NUL-terminated are still read whole.
        parts << QString::fromLatin1(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))))
                + QLatin1Char('=')
                + QString::fromUtf8(
                    reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    }
    return parts.join(QLatin1Char(','));
}

// Returns the raw content bytes of the serial integer, with no DER header and no sign handling.
// serialsAreRandomAndTagged can therefore compare its length and leading bytes directly.
QByteArray serialOf(X509 *certificate)
{
    const ASN1_INTEGER *serial = X509_get0_serialNumber(certificate);
    // The QByteArray copies the bytes, so the result stays valid after the certificate is freed.
    return QByteArray(
        reinterpret_cast<const char *>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
}

// Writes the PEM under the test's scratch root and returns the path for openssl. Later rows reuse
// the same names, so each call overwrites the previous row's file.
QString writePem(const QString &name, const QByteArray &pem)
{
    const QString path = testsupport::testRoot() + QLatin1Char('/') + name;
    testsupport::writeFile(path, pem);
    return path;
}

// Parameters of a small test certificate (RSA 2048 bits).
CertParams testParams(int profile, const char *commonName, int days = 10)
{
    // Only profile, key size, validity and common name are set. Every other field keeps its
    // default, and the tests that need more set it on the returned copy.
    CertParams params;
    params.profile = profile;
    params.rsaBits = 2048;
    params.days = days;
    setCertParam(params.commonName, commonName);
    return params;
}

// Adds one for each ROOT certificate whose display name equals the authority's name, since a bool
// converts to 0 or 1. Other certificates in the store are not counted, so the replacement checks
// see only same-named authorities.
int authoritiesInRoot()
{
    int count = 0;
    for (const platform::CertContext &context :
        platform::CertStore::openSystemStore(QStringLiteral("ROOT"))->certificates())
        count += context.simpleDisplayName() == QLatin1String("Ternvik Client CA");
    return count;
}

} // namespace

// Both CertPair fields are filled once by initTestCase and then only read by the slots. The ROOT
// store and QSettings are not reset between slots, so later slots see what earlier ones installed
// or stored.
class TestLocalCa : public QObject
{
    Q_OBJECT

    // A small authority for the profile cases (key size is a parameter; the fixed 4096 bits are covered
    // by the real authority below).
    CertPair testAuthority;
    // The same kind of authority as the service's, with a smaller key.
    CertPair localAuthority;

private slots:
    // The organization and application names decide where a default-constructed QSettings reads
    // and writes. The identity checks below, and identitySecretFile's comparison with the settings
    // file's folder, rely on them.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
        // A null issuer makes the root self-signed. The same params are reused for the second
        // authority, which therefore keeps "Test Org" and differs only in localhostOnly and its
        // common name.
        CertParams params = testParams(ProfileRoot, "Test Root");
        setCertParam(params.organization, "Test Org");
        QCOMPARE(generateCertificate(&params, nullptr, &testAuthority), 0);
        params.localhostOnly = true;
        setCertParam(params.commonName, "Local Root");
        QCOMPARE(generateCertificate(&params, nullptr, &localAuthority), 0);
    }

    // What the localhost-only authority vouches for, checked by openssl verify as a TLS client would.
    void localhostOnlyAuthority_data()
    {
        QTest::addColumn<QString>("names"); // the subjectAltName of the server certificate
        QTest::addColumn<bool>("underIntermediate");
        QTest::addColumn<QString>("failure"); // empty: verifies

        QTest::newRow("the service's names") << "DNS:localhost,IP:127.0.0.1" << false << QString();
        QTest::newRow("a subdomain of localhost") << "DNS:app.localhost" << false << QString();
        QTest::newRow("another loopback address") << "IP:127.1.2.3" << false << QString();
        QTest::newRow("IPv6 loopback") << "IP:::1" << false << QString();
        // Rows with a failure text must fail openssl verify with that exact reason. The
        // authority's name constraints permit only localhost and loopback addresses, so any leaf
        // name outside them fails, even when localhost is listed too.
        QTest::newRow("a web site") << "DNS:example.com" << false << "permitted subtree violation";
        QTest::newRow("localhost among other names")
            << "DNS:localhost,DNS:bank.example" << false << "permitted subtree violation";
        QTest::newRow("a name ending in localhost")
            << "DNS:evillocalhost" << false << "permitted subtree violation";
        QTest::newRow("a LAN address") << "IP:192.168.1.1" << false << "permitted subtree violation";
        QTest::newRow("an IPv6 address") << "IP:2001:db8::1" << false << "permitted subtree violation";
        // The intermediate is not refused when it is made. Its chain fails at verification because
        // the local authority allows no authority below it (pathlen:0).
        QTest::newRow("through an intermediate authority")
            << "DNS:localhost" << true << "path length constraint exceeded";
    }

    void localhostOnlyAuthority()
    {
        QFETCH(QString, names);
        QFETCH(bool, underIntermediate);
        QFETCH(QString, failure);

        // Only the authority made with localhostOnly carries the restrictions. Checking both keeps
        // the predicate from passing every certificate.
        QVERIFY(hasLocalhostRestrictions(localAuthority.certificate.get()));
        QVERIFY(!hasLocalhostRestrictions(testAuthority.certificate.get()));
        CertPair intermediate;
        // The intermediate is signed by the local authority and then signs the leaf. It is left
        // empty, and unused, in the other rows.
        if (underIntermediate) {
            CertParams params = testParams(ProfileSub, "Intermediate");
            QCOMPARE(generateCertificate(&params, &localAuthority, &intermediate), 0);
        }
        CertParams params = testParams(ProfileServer, "localhost");
        setCertParam(params.subjectAltName, names.toUtf8().constData());
        CertPair server;
        QCOMPARE(
            generateCertificate(&params, underIntermediate ? &intermediate : &localAuthority, &server), 0);

        const QString ca = writePem("local-ca.pem", toQtCertificate(localAuthority).toPem());
        const QString leaf = writePem("local-leaf.pem", toQtCertificate(server).toPem());
        // With -purpose sslserver the leaf must also be fit for server use. For the intermediate
        // row, -untrusted supplies the middle certificate for building the path without making it
        // a trust anchor.
        QStringList args = { "verify", "-CAfile", ca, "-purpose", "sslserver" };
        if (underIntermediate)
            args << "-untrusted" << writePem("local-sub.pem", toQtCertificate(intermediate).toPem());
        // A failure reason may appear on either stream, so the two outputs are searched together.
        const auto verify = openssl(args << leaf);
        if (failure.isEmpty())
            QVERIFY2(verify.ok(), verify.out + verify.err);
        else
            QVERIFY2(!verify.ok() && (verify.out + verify.err).contains(failure.toUtf8()),
                verify.out + verify.err);
        // vouchesForLocalServer is stricter than openssl: only the exact service names count.
        // "DNS:app.localhost" verifies above but is expected false here, and so is the
        // intermediate row's "DNS:localhost".
        QCOMPARE(vouchesForLocalServer(localAuthority.certificate.get(), server.certificate.get()),
            names == QLatin1String("DNS:localhost,IP:127.0.0.1"));
    }

    void profiles_data()
    {
        QTest::addColumn<int>("profile");
        QTest::addColumn<QString>("curve");
        QTest::addColumn<QString>("ou");
        QTest::addColumn<QString>("extensions");
        QTest::addColumn<QString>("purpose"); // openssl verify -purpose, empty for no chain check

        // %1 is filled with "nsCertType," for the server rows and with nothing for the client
        // rows. That is the only difference in the expected list between the two leaf kinds.
        const QString leaf = QStringLiteral("subjectAltName,basicConstraints,%1extendedKeyUsage,keyUsage,"
                                            "subjectKeyIdentifier,authorityKeyIdentifier");
        // A subordinate authority gets no subjectAltName or extendedKeyUsage, and its chain is
        // checked with the "any" purpose.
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
        // The same client profile with a prime256v1 key. The key type is checked by
        // EVP_PKEY_base_id, and a curve name is accepted here even though EC is refused for
        // servers in refusedParameters.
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

        // Organization and organizational unit are deliberately set to values the certificate must
        // not carry. The expected subject shows the organization copied from the issuer and the
        // unit replaced by the profile's name.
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
        // The value 2 is the X.509 encoding of version 3, which extensions require.
        QCOMPARE(X509_get_version(pair.certificate.get()), 2L);
        // ASN1_TIME_diff splits the validity into whole days and leftover seconds. For days = 30,
        // notAfter must be exactly 30 × 86400 seconds after notBefore, which gives 30 and 0.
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
        // Checks through Qt that the issuer's common name survived the conversion, so the issuer
        // field is set and not just the subject.
        QVERIFY(!toQtCertificate(clean).issuerInfo(QSslCertificate::CommonName).isEmpty());
    }

    void refusedParameters_data()
    {
        QTest::addColumn<int>("profile");
        QTest::addColumn<QString>("curve");
        QTest::addColumn<bool>("withAuthority");

        // Profile numbers 0 and 6 are expected to be refused like the parameter mistakes below.
        QTest::newRow("profile 0") << 0 << QString() << true;
        QTest::newRow("profile 6") << 6 << QString() << true;
        QTest::newRow("EC server") << int(ProfileServer) << "prime256v1" << true;
        // Without an authority, only the root profile is allowed at all. This row shows that a
        // root is still refused when an EC curve is asked for.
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
        // An empty CertPair stands in for a missing authority, so "without authority" rows pass a
        // pair with no key or certificate rather than null.
        CertPair empty;
        CertPair result;
        QCOMPARE(generateCertificate(&params, withAuthority ? &testAuthority : &empty, &result), -1);
        // A refusal must leave the output pair empty, not half filled.
        QVERIFY(!result.key && !result.certificate);
    }

    // Two certificates made in the same second must differ in serial: a browser rejects a server
    // certificate whose issuer and serial equal its authority's.
    void serialsAreRandomAndTagged()
    {
        QSet<QByteArray> serials;
        // EC keys are used so that four certificates are made within about the same second, which
        // is the situation the serials must survive.
        for (int i = 0; i < 4; ++i) {
            CertParams params;
            params.profile = ProfileClient;
            params.days = 1;
            setCertParam(params.commonName, "Same second");
            setCertParam(params.curve, "prime256v1");
            CertPair pair;
            QCOMPARE(generateCertificate(&params, &testAuthority, &pair), 0);
            const QByteArray serial = serialOf(pair.certificate.get());
            // Each serial is 16 content bytes and starts with the same fixed two-byte tag. The
            // random part must make all four distinct, so the set ends with 4 members.
            QCOMPARE(serial.size(), 16);
            QVERIFY(serial.startsWith("\x2C\xCA"));
            serials.insert(serial);
        }
        QCOMPARE(serials.size(), 4);
        // The authority was made by the same code, so this also checks that no leaf reuses its
        // issuer's serial.
        QVERIFY(!serials.contains(serialOf(testAuthority.certificate.get())));
    }

    // Keys made by several threads at once: as many as asked, each a distinct valid pair of the size asked
    // with the exponent 65537, whatever the number of threads; then none.
    void rsaKeyRace_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("threads");
        QTest::newRow("two keys, one thread") << 1024 << 2 << 1;
        QTest::newRow("two keys, two threads") << 1024 << 2 << 2;
        QTest::newRow("three keys, two threads") << 1536 << 3 << 2;
        QTest::newRow("one key, three threads") << 1024 << 1 << 3;
        // A thread count of 0 is the "one per core" row, and two 2048-bit keys are expected
        // whatever the machine's core count.
        QTest::newRow("one per core") << 2048 << 2 << 0;
    }

    void rsaKeyRace()
    {
        QFETCH(int, bits);
        QFETCH(int, count);
        QFETCH(int, threads);
        RsaKeyRace race(bits, count, threads);
        QSet<QByteArray> moduli;
        for (int i = 0; i < count; ++i) {
            // next() hands out keys one at a time. After count keys it returns an empty key, which
            // is checked at the end.
            const platform::ossl::Pkey key = race.next();
            QVERIFY(key);
            QCOMPARE(EVP_PKEY_get_bits(key.get()), bits);
            // The private check and the pairwise check must each return 1, so every key is a
            // consistent pair and not only the right size.
            platform::ossl::PkeyCtx check(EVP_PKEY_CTX_new(key.get(), nullptr));
            QCOMPARE(EVP_PKEY_private_check(check.get()), 1);
            QCOMPARE(EVP_PKEY_pairwise_check(check.get()), 1);
            BIGNUM *modulus = nullptr;
            BIGNUM *exponent = nullptr;
            const bool read = EVP_PKEY_get_bn_param(key.get(), "n", &modulus)
                && EVP_PKEY_get_bn_param(key.get(), "e", &exponent);
            // The wrappers take ownership before the QVERIFY below, so a failed check, which
            // returns from the slot, does not leak the numbers.
            const platform::ossl::Bignum ownedModulus(modulus);
            const platform::ossl::Bignum ownedExponent(exponent);
            QVERIFY(read);
            QCOMPARE(BN_get_word(exponent), static_cast<BN_ULONG>(65537));
            // The modulus bytes, big-endian, are the key's identity. Two equal moduli would
            // collapse in the set, so moduli.size() == count means every key differs.
            QByteArray bytes(BN_num_bytes(modulus), '\0');
            BN_bn2bin(modulus, reinterpret_cast<unsigned char *>(bytes.data()));
            moduli.insert(bytes);
        }
        QCOMPARE(moduli.size(), count);
        QVERIFY(!race.next());
    }

    // The attempts left over stop: a race of 8192-bit keys, each of which takes many seconds, ends at once
    // when it is dropped while its threads are at work.
    void rsaKeyRaceStopsLeftoverAttempts()
    {
        // One 8192-bit key on two threads: the second attempt is left over once the first
        // finishes, and neither is likely to finish in the test's time.
        auto race = std::make_unique<RsaKeyRace>(8192, 1, 2);
        // The 300 ms wait lets the threads start their work before the race is destroyed.
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        // Destroying the race must stop the running attempts. The 2-second limit is far below the
        // time a single 8192-bit key takes.
        race.reset();
        QVERIFY2(timer.elapsed() < 2000, QByteArray::number(timer.elapsed()).constData());
    }

    void longFieldsAreCut()
    {
        CertParams params;
        // 127 ASCII bytes followed by a two-byte UTF-8 letter make 129 bytes. The expected 127 'a'
        // bytes show the letter dropped whole rather than split into an invalid half.
        const QByteArray text = QByteArray(127, 'a') + "\xC3\xA9"; // 129 bytes ending in a two-byte letter
        setCertParam(params.commonName, text.constData());
        QCOMPARE(QByteArray(params.commonName), QByteArray(127, 'a'));
        // A later short value replaces the long one entirely, with no leftover bytes from it.
        setCertParam(params.commonName, "short");
        QCOMPARE(QByteArray(params.commonName), QByteArray("short"));
    }

    // The real thing: a 4096-bit authority installed into "ROOT" (and the browsers' NSS database), a
    // server pair stored as the identity and read back, a new authority replacing every earlier one.
    void authorityAndServerPair()
    {
        // Requires a clean start: no authority installed and no stored pair. The slots before this
        // one must not install or store either.
        QVERIFY(!isAuthorityInstalled());
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(!loadServerPair(certificate, key));

        // An earlier authority, twice under the same name, must be gone after the new one is added.
        const QString dir = testsupport::testRoot();
        // Two self-signed certificates with the authority's common name and different units.
        // isAuthorityInstalled is already true with them in ROOT.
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
        // generateRootCertificate must leave exactly one authority of that name: the new one
        // replaces both planted ones.
        QVERIFY(generateRootCertificate(&authority));
        QCOMPARE(authoritiesInRoot(), 1);
        const QSslCertificate installed = toQtCertificate(authority);
        QCOMPARE(installed.subjectInfo(QSslCertificate::CommonName), QStringList("Ternvik Client CA"));
        QCOMPARE(EVP_PKEY_bits(authority.key.get()), 4096);
        // The NSS check runs only where certutil is present, so the test also passes on machines
        // without it.
        if (platform::nss::certutilAvailable())
            QVERIFY(platform::nss::hasTrust(platform::CertContext::fromQSslCertificate(installed)));

        QVERIFY(generateServerCertificate(&authority, certificate, key));
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList("localhost"));
        QCOMPARE(certificate.issuerInfo(QSslCertificate::CommonName), QStringList("Ternvik Client CA"));
        // A server certificate whose serial equals its authority's would be rejected by browsers,
        // as explained for serialsAreRandomAndTagged.
        QVERIFY(certificate.serialNumber() != installed.serialNumber());
        QCOMPARE(key.length(), 4096);

        const QString ca = writePem("authority.pem", installed.toPem());
        const QString server = writePem("server.pem", certificate.toPem());
        const auto verify = openssl({ "verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_hostname",
            "localhost", "-verify_ip", "127.0.0.1", server });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        QVERIFY(isIssuedByLocalAuthority(certificate));

        // The authority certifies this machine's names only, and no further authority.
        const auto text = openssl({ "x509", "-in", ca, "-noout", "-text" });
        QVERIFY(text.ok());
        for (const char *line : { "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n",
                 "X509v3 Name Constraints: critical\n                Permitted:\n                  "
                 "DNS:localhost\n"
                 "                  IP:127.0.0.0/255.0.0.0\n"
                 "                  IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF\n" })
            QVERIFY2(text.out.contains(line), text.out.constData());
        // A certificate for another site can still be made under the authority. Only the
        // verification below must refuse it.
        CertParams siteParams = testParams(ProfileServer, "example.com");
        setCertParam(siteParams.dnsName1, "example.com");
        CertPair site;
        QCOMPARE(generateCertificate(&siteParams, &authority, &site), 0);
        const auto refused = openssl({ "verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_hostname",
            "example.com", writePem("site.pem", toQtCertificate(site).toPem()) });
        QVERIFY2(
            !refused.ok() && refused.err.contains("permitted subtree violation"), refused.out + refused.err);
        const QString keyPath = writePem("server.key", key.toPem());
        // Equal modulus output from the key and the certificate shows that the stored key belongs
        // to the server certificate.
        const auto modulusOfKey = openssl({ "rsa", "-in", keyPath, "-noout", "-modulus" });
        const auto modulusOfCert = openssl({ "x509", "-in", server, "-noout", "-modulus" });
        QVERIFY(modulusOfKey.ok() && !modulusOfKey.out.isEmpty());
        QCOMPARE(modulusOfKey.out, modulusOfCert.out);

        // The stored identity: version 2, the key encrypted, both values Base64 then percent-encoded.
        QSettings store;
        QCOMPARE(store.value("version").toInt(), 2);
        // p2 is read back by undoing the percent encoding first and then the Base64, the reverse
        // of how it was stored.
        const QByteArray p2 = QByteArray::fromBase64(
            QByteArray::fromPercentEncoding(store.value("p2").toString().toLatin1()));
        QVERIFY(p2.contains("ENCRYPTED"));
        // A 40-byte slice from inside the unencrypted PEM must not appear in the stored key, so
        // the plain key is not stored alongside the encrypted one.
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

    // An authority of an earlier release (no restrictions) and its stored pair: the next start makes a
    // restricted authority and a new pair, and the old authority leaves "ROOT" and the browsers.
    void unrestrictedAuthorityIsReplaced()
    {
        // Every ROOT certificate is deleted first, so the single authority that remains afterwards
        // can be taken with first() at the check below.
        const QList<platform::CertContext> before
            = platform::CertStore::openSystemStore("ROOT")->certificates();
        for (const platform::CertContext &context : before)
            platform::CertStore::openSystemStore("ROOT")->deleteCertificate(context);
        // A root with none of the localhost restrictions and a 7300-day validity, made the way an
        // unrestricted authority would be.
        CertParams params = testParams(ProfileRoot, "Ternvik Client CA", 7300);
        setCertParam(params.country, "RU");
        setCertParam(params.organization, "Dravinet");
        CertPair old;
        QCOMPARE(generateCertificate(&params, nullptr, &old), 0);
        const platform::CertContext oldContext
            = platform::CertContext::fromQSslCertificate(toQtCertificate(old));
        QVERIFY(platform::CertStore::openSystemStore("ROOT")->addEncodedCertificate(
            oldContext.der(), platform::win::CERT_STORE_ADD_NEW));
        const bool nss = platform::nss::certutilAvailable();
        if (nss)
            QVERIFY(platform::nss::hasTrust(oldContext));
        QSslCertificate oldCertificate;
        QSslKey oldKey;
        // generateServerCertificate stores this pair, so loadServerPair succeeds with it and
        // overwrites oldCertificate and oldKey with what it reads back.
        QVERIFY(generateServerCertificate(&old, oldCertificate, oldKey));
        QVERIFY(isAuthorityInstalled() && loadServerPair(oldCertificate, oldKey));
        QVERIFY(!isIssuedByLocalAuthority(oldCertificate));

        QSslCertificate certificate;
        QSslKey key;
        // obtainServerPair must notice that the stored pair's authority is unrestricted. It then
        // makes a restricted authority and a new pair instead of returning the stored one.
        obtainServerPair(certificate, key);
        QVERIFY(!certificate.isNull() && !key.isNull());
        QVERIFY(certificate != oldCertificate);
        QCOMPARE(authoritiesInRoot(), 1);
        const platform::CertContext installed
            = platform::CertStore::openSystemStore("ROOT")->certificates().first();
        // The installed authority must be a different certificate from the old one, with the
        // localhost restrictions, and the new pair must be issued by it.
        QVERIFY(installed != oldContext);
        QVERIFY(hasLocalhostRestrictions(installed.x509()));
        QVERIFY(isIssuedByLocalAuthority(certificate));
        if (nss) {
            QVERIFY(!platform::nss::hasTrust(oldContext));
            QVERIFY(platform::nss::hasTrust(installed));
        }

        // The start after keeps what this one made.
        QSslCertificate again;
        QSslKey againKey;
        // The second call finds a restricted authority and a valid pair, so it returns the stored
        // certificate and makes no new authority.
        obtainServerPair(again, againKey);
        QCOMPARE(again, certificate);
        QCOMPARE(authoritiesInRoot(), 1);
    }

    // The secret that encrypts the stored key by default: kept owner-only, and only a regular file of the
    // user's own with enough random text in it is used.
    void identitySecretFile_data()
    {
        QTest::addColumn<QString>("planted"); // what stands at the path before
        QTest::addColumn<bool>("kept");
        QTest::newRow("made at first use") << "nothing" << false;
        QTest::newRow("group-readable file: kept, mode restored") << "readable" << true;
        QTest::newRow("too short to be one of ours") << "short" << false;
        QTest::newRow("a link, even to a good secret") << "link" << false;
    }

    void identitySecretFile()
    {
        QFETCH(QString, planted);
        QFETCH(bool, kept);
        // The secret file must sit in the same folder as the settings file.
        const QString path = identitySecretPath();
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(QSettings().fileName()).absolutePath());
        // The path is removed first, so each row starts from exactly what it plants there.
        QFile::remove(path);
        const QString target = testsupport::testRoot() + QStringLiteral("/secret-target");
        // 43 'k' characters are long enough to be accepted. That string is also the minimum size
        // checked at the next stage.
        const QByteArray good = QByteArray(43, 'k');
        QVERIFY(testsupport::writeFile(target, good + '\n'));
        if (planted == QLatin1String("readable") || planted == QLatin1String("short")) {
            QVERIFY(testsupport::writeFile(path, planted == QLatin1String("short") ? "abc\n" : good + '\n'));
            // The file is readable by group and others. The "readable" row expects the content
            // kept but the mode cut back to owner read and write.
            QVERIFY(QFile::setPermissions(
                path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        } else if (planted == QLatin1String("link")) {
            // The link points at a file with a good secret. Its content must still not be used,
            // and the target must stay unchanged.
            QVERIFY(QFile::link(target, path));
        }

        const QString secret = identitySecret();
        // Only the "readable" row keeps the planted secret. The others must end with a newly made
        // secret, which differs from the 43 'k' string.
        QCOMPARE(secret == QLatin1String(good), kept);
        QVERIFY(secret.size() >= 43);
        // Repeated calls and identityPassPhrase all return the same secret, so it is read back
        // rather than made again.
        QCOMPARE(identitySecret(), secret);
        QCOMPARE(identityPassPhrase(), secret);
        const QFileInfo info(path);
        QVERIFY(!info.isSymLink() && info.isFile());
        // The mask 0x7077 selects Qt's owner, group and other permission bits and skips the user
        // bits. The expected value is ReadOwner | WriteOwner, 0x6000, meaning no group or other
        // access and no execute.
        QCOMPARE(int(info.permissions() & 0x7077), int(QFile::ReadOwner | QFile::WriteOwner));
        // The file holds the secret followed by whitespace that trimmed() removes. The link's
        // target must still hold exactly what was written to it.
        QCOMPARE(testsupport::readFile(path).trimmed(), secret.toLatin1());
        QCOMPARE(testsupport::readFile(target), good + '\n');
    }

private:
    void storedIdentityCases(const QSslCertificate &certificate, const QSslKey &key)
    {
        // The stored values are saved first and restored after the loop, so later slots see the
        // identity that authorityAndServerPair stored.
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
        // Both keys are the same key under another pass phrase, Base64 then percent-encoded like
        // the stored p2. One uses the phrase the cases set; the other uses the built-in phrase of
        // the earlier releases.
        const QString reencrypted
            = QString::fromLatin1(key.toPem("another phrase").toBase64().toPercentEncoding());
        const QString builtIn = QString::fromLatin1(key.toPem("quenvardo").toBase64().toPercentEncoding());
        // Only version 2 loads. The key loads under the phrase that is set, or the default secret
        // when none is set, and the built-in phrase is accepted only when no other phrase is set.
        const Case cases[] = {
            { "stored", p1, p2, 2, QString(), true },
            { "version 1", p1, p2, 1, QString(), false },
            { "version 3", p1, p2, 3, QString(), false },
            { "no certificate", QString(), p2, 2, QString(), false },
            { "no key", p1, QString(), 2, QString(), false },
            { "garbage key", p1, QStringLiteral("%25%25not-base64"), 2, QString(), false },
            { "other pass phrase set", p1, p2, 2, QStringLiteral("another phrase"), false },
            { "key of the set pass phrase", p1, reencrypted, 2, QStringLiteral("another phrase"), true },
            { "key of earlier releases' built-in phrase", p1, builtIn, 2, QString(), true },
            { "built-in phrase, another set", p1, builtIn, 2, QStringLiteral("another phrase"), false },
        };
        for (const Case &c : cases) {
            // Each case writes the identity through SignSettings and the pass phrase straight into
            // QSettings. sync() writes the phrase out before loadServerPair reads it.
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
            // Whatever was read is kept under the secret or the phrase that is set, never the built-in one.
            if (c.loads) {
                // After a successful load, p2 must hold a key that opens with the current
                // identityPassPhrase() and not with the built-in phrase, so a key read under the
                // built-in phrase is stored again under the current one.
                const QByteArray kept
                    = QByteArray::fromBase64(QByteArray::fromPercentEncoding(settings.p2.toLatin1()));
                QVERIFY2(QSslKey(kept, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, "quenvardo").isNull(), c.name);
                QVERIFY2(!QSslKey(kept, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, identityPassPhrase().toUtf8())
                              .isNull(),
                    c.name);
            }
        }
        // Removes the test's pass phrase and stores the saved identity again with version 2.
        QSettings().remove("identityPassPhrase");
        settings.setServerIdentity(p1, p2, 2);
    }
};

// QTEST_GUILESS_MAIN builds main around a QCoreApplication. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestLocalCa)
#include "tst_localca.moc"
