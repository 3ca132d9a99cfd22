#include "keylib/Keylib.h"
#include "keylib/keytoken/KeyToken.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/tokens/Pkcs11Module.h"

#include "SoftHsm.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <thread>

Q_DECLARE_METATYPE(Keylib::cert)

using namespace testsupport;
namespace ossl = platform::ossl;
using platform::Pkcs11Module;
using platform::Pkcs11Session;

namespace {

Keylib::cert sampleCert(const std::string &commonName = "Test User", uint32_t serial = 4294967295u)
{
    Keylib::cert info;
    info.serial = serial;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    info.notBefore = now - 3600;
    info.notAfter = now + 365 * 86400;
    Keylib::name &s = info.subject;
    s.country = "SE";
    s.locality = "Ternvik";
    s.organization = "Dravinet";
    s.organizationalUnit = "Keys";
    s.commonName = commonName;
    s.surname = "User";
    s.givenName = "Test";
    s.email = "test@example.org";
    s.street = "Main street 1";
    s.state = "Norrland";
    s.title = "Engineer";
    s.description = "A test key";
    info.issuer = info.subject;
    return info;
}

ossl::X509Ptr readCertificate(const QString &path)
{
    const QByteArray pem = readFile(path);
    ossl::Bio bio = ossl::memoryBio(pem);
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

int modeOf(const QString &path)
{
    struct stat info = {};
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

const char *const UserPin = "1234";
const char *const Module = "/usr/lib/softhsm/libsofthsm2.so";

// The name map sends every vendor library to SoftHSM2.
void mapAllToSoftHsm()
{
    const QByteArray m(Module);
    qputenv("TERNVIK_PKCS11_MODULES",
        "jcPKCS11-2.dll=" + m + ";etpkcs11.dll=" + m + ";rtPKCS11.dll=" + m + ";isbc_pkcs11_main.dll=" + m);
}

// What a token holds, read through the module class while logged in.
struct TokenContent
{
    int publicKeys = 0;
    int privateKeys = 0;
    int certificates = 0;
    QByteArray certificateDer;
    QByteArray privateLabel; // as stored, with its terminating zero
    QByteArray privateSubject;
    QByteArray privateId;
    QSet<QByteArray> privateLabels;
};

QByteArray attribute(const Pkcs11Session &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE query = { type, nullptr, 0 };
    if (session.functions()->C_GetAttributeValue(session.handle(), object, &query, 1) != CKR_OK)
        return {};
    QByteArray value(int(query.ulValueLen), '\0');
    query.pValue = value.data();
    session.functions()->C_GetAttributeValue(session.handle(), object, &query, 1);
    return value;
}

bool readToken(const QByteArray &tokenLabel, TokenContent &content, const QByteArray &pin = UserPin)
{
    Pkcs11Module::LoadStatus status;
    std::shared_ptr<Pkcs11Module> module = Pkcs11Module::load("rtPKCS11.dll", &status);
    if (!module)
        return false;
    std::vector<CK_SLOT_ID> slotIds;
    module->slotsWithToken(slotIds);
    for (CK_SLOT_ID slot : slotIds) {
        CK_TOKEN_INFO info;
        if (module->tokenInfo(slot, info) != CKR_OK
            || platform::pkcs11Text(info.label, sizeof info.label) != tokenLabel)
            continue;
        CK_RV rv;
        std::unique_ptr<Pkcs11Session> session = module->openSession(slot, CKF_SERIAL_SESSION, &rv);
        if (!session || session->login(CKU_USER, pin) != CKR_OK)
            return false;
        for (CK_OBJECT_CLASS objectClass : { CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE }) {
            CK_ATTRIBUTE search = { CKA_CLASS, &objectClass, sizeof objectClass };
            std::vector<CK_OBJECT_HANDLE> found;
            session->findObjects(&search, 1, found, 16);
            if (objectClass == CKO_PUBLIC_KEY)
                content.publicKeys = int(found.size());
            if (objectClass == CKO_PRIVATE_KEY) {
                content.privateKeys = int(found.size());
                for (CK_OBJECT_HANDLE object : found)
                    content.privateLabels.insert(attribute(*session, object, CKA_LABEL));
                if (!found.empty()) {
                    content.privateLabel = attribute(*session, found.front(), CKA_LABEL);
                    content.privateSubject = attribute(*session, found.front(), CKA_SUBJECT);
                    content.privateId = attribute(*session, found.front(), CKA_ID);
                }
            }
            if (objectClass == CKO_CERTIFICATE) {
                content.certificates = int(found.size());
                if (!found.empty())
                    content.certificateDer = attribute(*session, found.front(), CKA_VALUE);
            }
        }
        return true;
    }
    return false;
}

// The token's public key of the given ID as pkcs11-tool exports it (DER SubjectPublicKeyInfo).
ossl::Pkey tokenPublicKey(const SoftHsm &hsm, const QString &tokenLabel, const QByteArray &id)
{
    const QString out = hsm.folder() + "/pub.der";
    const ProcessResult read = hsm.tool({ "--token-label", tokenLabel, "--read-object", "--type", "pubkey",
        "--id", QString::fromLatin1(id.toHex()), "-o", out });
    if (!read.ok())
        return {};
    const QByteArray der = readFile(out);
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(der.constData());
    return ossl::Pkey(d2i_PUBKEY(nullptr, &cursor, der.size()));
}

} // namespace

class TestKeylib : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        qunsetenv("TERNVIK_PKCS11_MODULES");
        qunsetenv("SOFTHSM2_CONF");
    }
    void cleanup()
    {
        // Every call releases what it loaded and opened.
        QCOMPARE(Pkcs11Session::liveSessions(), 0);
        QCOMPARE(Pkcs11Module::liveModules(), 0);
    }

    void filePaths_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("pfx");
        QTest::newRow("backslashes") << "C:\\keys\\Org_240131"
                                     << "C:\\keys\\Org_240131\\Org_240131_private_key.pem"
                                     << "C:\\keys\\Org_240131\\Org_240131_certificate.pem"
                                     << "C:\\keys\\Org_240131\\Org_240131_certificate.pfx";
        QTest::newRow("slashes") << "D:/k/Org_240131"
                                 << "D:/k/Org_240131/Org_240131_private_key.pem"
                                 << "D:/k/Org_240131/Org_240131_certificate.pem"
                                 << "D:/k/Org_240131/Org_240131_certificate.pfx";
        QTest::newRow("mixed, last one counts") << "a\\b/c"
                                                << "a\\b/c/c_private_key.pem"
                                                << "a\\b/c/c_certificate.pem"
                                                << "a\\b/c/c_certificate.pfx";
        QTest::newRow("no separator") << "Org"
                                      << "Org_private_key.pem"
                                      << "Org_certificate.pem"
                                      << "Org_certificate.pfx";
        QTest::newRow("trailing separator") << "/k/"
                                            << "/k//_private_key.pem"
                                            << "/k//_certificate.pem"
                                            << "/k//_certificate.pfx";
    }
    void filePaths()
    {
        QFETCH(QString, folder);
        QFETCH(QString, key);
        QFETCH(QString, certificate);
        QFETCH(QString, pfx);
        const QByteArray f = folder.toUtf8();
        QCOMPARE(QString::fromStdString(Keylib::privateKeyPath(f.constData())), key);
        QCOMPARE(QString::fromStdString(Keylib::certificatePath(f.constData())), certificate);
        QCOMPARE(QString::fromStdString(Keylib::certificatePfxPath(f.constData())), pfx);
        QCOMPARE(QString::fromStdString(Keylib::getPrivateKeyName(f.toStdString())), key.mid(folder.size()));
        QCOMPARE(QString::fromStdString(Keylib::getPublicKeyName(f.toStdString())),
            certificate.mid(folder.size()));
        QCOMPARE(
            QString::fromStdString(Keylib::getCertificatePfxName(f.toStdString())), pfx.mid(folder.size()));
    }

    void certPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("plain") << "Org"
                               << "Org";
        QTest::newRow("utf-8") << "Организация"
                               << "Организация";
        QTest::newRow("separators stay inside the root") << "../../etc/x\\y"
                                                         << ".._.._etc_x_y";
        QTest::newRow("control characters") << "a\nb\tc"
                                            << "a_b_c";
    }
    void certPath()
    {
        QFETCH(QString, name);
        QFETCH(QString, expectedName);
        const std::string path = Keylib::getCertPath("R", name.toStdString());
        const QString date = QDate::currentDate().toString("yyMMdd");
        QCOMPARE(QString::fromStdString(path), "R/" + expectedName + "_" + date);
    }

    void makeKeyFolderIsPrivate()
    {
        const QString base = testRoot() + "/folders";
        std::string error;
        QVERIFY2(Keylib::makeKeyFolder((base + "/a/b").toStdString(), error), error.c_str());
        QCOMPARE(modeOf(base + "/a/b"), 0700);
        QCOMPARE(modeOf(base + "/a"), 0700);
        QVERIFY(writeFile(base + "/file", "x"));
        QVERIFY(!Keylib::makeKeyFolder((base + "/file/sub").toStdString(), error));
        QVERIFY2(QString::fromStdString(error).startsWith("Error create folder"), error.c_str());
        QVERIFY(!QFileInfo::exists(base + "/file/sub"));
    }

    void createKeyWritesThreeFiles()
    {
        const QString folder = testRoot() + "/Org_240131";
        std::string error;
        QVERIFY(Keylib::makeKeyFolder(folder.toStdString(), error));
        const QByteArray f = folder.toUtf8();
        QVERIFY2(Keylib::createKey(
                     f.constData(), error, sampleCert(), "key secret", "pfx secret", 2048, EVP_PKEY_RSA),
            error.c_str());
        const QString key = QString::fromStdString(Keylib::privateKeyPath(f.constData()));
        const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        QCOMPARE(folderEntries(folder).size(), 3);
        QCOMPARE(modeOf(key), 0600);
        QCOMPARE(modeOf(pfx), 0600);

        QVERIFY(readFile(key).startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        QVERIFY(openssl({ "pkey", "-in", key, "-passin", "pass:key secret", "-noout" }).ok());
        QVERIFY(!openssl({ "pkey", "-in", key, "-passin", "pass:wrong", "-noout" }).ok());
        const ProcessResult keyText
            = openssl({ "pkey", "-in", key, "-passin", "pass:key secret", "-text", "-noout" });
        QVERIFY(keyText.out.contains("2048 bit"));

        const ProcessResult bundle
            = openssl({ "pkcs12", "-info", "-in", pfx, "-passin", "pass:pfx secret", "-nokeys", "-noenc" });
        QVERIFY2(bundle.ok(), bundle.err.constData());
        QVERIFY2(bundle.out.contains("friendlyName: Test User[4294967295]"), bundle.out.constData());

        const ProcessResult text = openssl({ "x509", "-in", cert, "-noout", "-text", "-nameopt", "RFC2253" });
        QVERIFY(text.ok());
        // RFC 2253 prints the last entry first: the common name was added last.
        const QByteArray subject
            = "CN=Test User,description=A test key,title=Engineer,ST=Norrland,"
              "street=Main street 1,emailAddress=test@example.org,GN=Test,SN=User,OU=Keys,"
              "O=Dravinet,L=Ternvik,C=SE";
        QVERIFY2(text.out.contains("Subject: " + subject), text.out.constData());
        QVERIFY(text.out.contains("Issuer: " + subject));
        QVERIFY2(text.out.contains("Serial Number: 4294967295 (0xffffffff)"), text.out.constData());
        QVERIFY(text.out.contains("Version: 3 (0x2)"));
        QVERIFY(text.out.contains("Signature Algorithm: sha256WithRSAEncryption"));
        QVERIFY(text.out.contains("X509v3 Subject Key Identifier"));
        QVERIFY(text.out.contains("CA:TRUE, pathlen:0"));
        QCOMPARE(text.out.count("X509v3 "), 3); // the extensions header and two extensions
        QVERIFY(text.out.contains("X509v3 Basic Constraints"));
        QVERIFY(!text.out.contains("Authority Key Identifier"));

        const ProcessResult verify = openssl({ "verify", "-CAfile", cert, cert });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        // The key in the bundle is the certificate's.
        const ProcessResult pubFromKey
            = openssl({ "pkey", "-in", key, "-passin", "pass:key secret", "-pubout" });
        const ProcessResult pubFromCert = openssl({ "x509", "-in", cert, "-noout", "-pubkey" });
        QCOMPARE(pubFromKey.out, pubFromCert.out);
    }

    void validityAndOrder()
    {
        const QString folder = testRoot() + "/validity";
        QVERIFY(QDir().mkpath(folder));
        Keylib::cert info;
        info.serial = 7;
        info.notBefore = 1704067200; // 2024-01-01T00:00:00Z
        info.notAfter = 4102444800; // 2100-01-01T00:00:00Z
        info.subject.commonName = "Only";
        info.subject.organization = "Org";
        std::string error;
        const QByteArray f = folder.toUtf8();
        QVERIFY2(Keylib::createKey(f.constData(), error, info, "pw", "", 2048, EVP_PKEY_RSA), error.c_str());
        const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
        const ProcessResult text = openssl({ "x509", "-in", cert, "-noout", "-subject", "-issuer", "-dates",
            "-serial", "-nameopt", "oneline" });
        QVERIFY2(text.out.contains("subject=O = Org, CN = Only"), text.out.constData());
        QVERIFY(text.out.contains("issuer=O = Org, CN = Only"));
        QVERIFY(text.out.contains("notBefore=Jan  1 00:00:00 2024 GMT"));
        QVERIFY(text.out.contains("notAfter=Jan  1 00:00:00 2100 GMT"));
        QVERIFY(text.out.contains("serial=07"));
        // A bundle written with an empty pass phrase opens with an empty one.
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        const ProcessResult bundle
            = openssl({ "pkcs12", "-info", "-in", pfx, "-passin", "pass:", "-nokeys" });
        QVERIFY2(bundle.ok(), bundle.err.constData());
        QVERIFY(bundle.out.contains("friendlyName: Only[7]"));
    }

    void badInput_data()
    {
        QTest::addColumn<Keylib::cert>("info");
        QTest::addColumn<QString>("keyPassword");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("keyType");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("files");
        const Keylib::cert good = sampleCert();
        QTest::newRow("unknown key type") << good << "pw" << 2048 << 99999 << "Error create new id CTX\n"
                                          << 0;
        QTest::newRow("EC key type") << good << "pw" << 2048 << int(EVP_PKEY_EC)
                                     << "Error set rsa keygen bits\n"
                                     << 0;
        QTest::newRow("modulus too small")
            << good << "pw" << 256 << int(EVP_PKEY_RSA) << "Error set rsa keygen bits\n"
            << 0;
        Keylib::cert invalidUtf8 = good;
        invalidUtf8.subject.commonName = "bad \xff\xfe utf-8";
        QTest::newRow("invalid UTF-8")
            << invalidUtf8 << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field CN\n"
            << 0;
        Keylib::cert invalidOrganization = good;
        invalidOrganization.subject.organization = "\xd0";
        QTest::newRow("cut UTF-8 sequence in the organisation")
            << invalidOrganization << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field O\n"
            << 0;
        Keylib::cert country = good;
        country.subject.country = "SWE";
        QTest::newRow("three-letter country")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        country.subject.country = "S";
        QTest::newRow("one-letter country")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        country.subject.country = "РФ";
        QTest::newRow("Cyrillic country")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        country.subject.country = "1 ";
        QTest::newRow("country of two other characters")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        Keylib::cert reversed = good;
        reversed.notAfter = reversed.notBefore - 1;
        QTest::newRow("notAfter before notBefore")
            << reversed << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error set validity X509\n"
            << 0;
        Keylib::cert farFuture = good;
        farFuture.notAfter = std::numeric_limits<int64_t>::max();
        QTest::newRow("end beyond any date")
            << farFuture << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error set validity X509\n"
            << 0;
        Keylib::cert control = good;
        control.subject.commonName = "line\nbreak\x01";
        QTest::newRow("control characters are kept")
            << control << "pw" << 2048 << int(EVP_PKEY_RSA) << "" << 3;
        // The key file is attempted after the bundle and fails without a pass phrase.
        QTest::newRow("empty key pass phrase")
            << good << "" << 2048 << int(EVP_PKEY_RSA) << "Error write private key\n"
            << 3;
    }
    void badInput()
    {
        QFETCH(Keylib::cert, info);
        QFETCH(QString, keyPassword);
        QFETCH(int, bits);
        QFETCH(int, keyType);
        QFETCH(QString, expected);
        QFETCH(int, files);
        QTemporaryDir dir(testRoot() + "/bad-XXXXXX");
        const QString folder = dir.path() + "/keys";
        QVERIFY(QDir().mkpath(folder));
        std::string error = "previous text";
        const QByteArray f = folder.toUtf8();
        const QByteArray pw = keyPassword.toUtf8();
        const bool ok = Keylib::createKey(f.constData(), error, info, pw.constData(), "p", bits, keyType);
        QCOMPARE(ok, expected.isEmpty());
        if (!ok)
            QCOMPARE(QString::fromStdString(error), expected);
        QCOMPARE(folderEntries(folder).size(), files);
        QCOMPARE(folderEntries(dir.path()), QStringList { "keys" });
        if (files == 3 && ok) {
            const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
            QVERIFY(openssl({ "verify", "-CAfile", cert, cert }).ok());
        }
    }

    // Names longer than OpenSSL's attribute table allows are kept whole, each in the string type
    // that verifiers expect; the certificate reads back with the openssl command line.
    void longNameFieldsAreKept_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("type");
        QTest::addRow("organisation of 70 Cyrillic letters")
            << "O" << QString(70, QChar(0x0416)) << int(V_ASN1_UTF8STRING);
        QTest::addRow("common name of 65 characters") << "CN" << QString(65, 'c') << int(V_ASN1_UTF8STRING);
        QTest::addRow("common name of 100000 characters")
            << "CN" << QString(100000, 'x') << int(V_ASN1_UTF8STRING);
        QTest::addRow("unit of 300 Cyrillic letters")
            << "OU" << QString(300, QChar(0x044F)) << int(V_ASN1_UTF8STRING);
        QTest::addRow("locality of 200 characters") << "L" << QString(200, 'l') << int(V_ASN1_UTF8STRING);
        QTest::addRow("e-mail address of 300 characters")
            << "emailAddress" << QString(290, 'e') + "@example.org" << int(V_ASN1_IA5STRING);
        QTest::addRow("Cyrillic e-mail address")
            << "emailAddress" << QString::fromUtf8("почта@пример.рф") << int(V_ASN1_UTF8STRING);
        QTest::addRow("country in small letters") << "C"
                                                  << "se" << int(V_ASN1_PRINTABLESTRING);
        QTest::addRow("country") << "C"
                                 << "RU" << int(V_ASN1_PRINTABLESTRING);
    }
    void longNameFieldsAreKept()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, type);
        Keylib::cert info = sampleCert();
        Keylib::name &s = info.subject;
        std::string *const target = field == "O" ? &s.organization
            : field == "CN"                      ? &s.commonName
            : field == "OU"                      ? &s.organizationalUnit
            : field == "L"                       ? &s.locality
            : field == "emailAddress"            ? &s.email
                                                 : &s.country;
        *target = value.toStdString();
        info.issuer = info.subject;

        ossl::PkeyCtx context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
        EVP_PKEY *raw = nullptr;
        QVERIFY(EVP_PKEY_keygen_init(context.get()) > 0 && EVP_PKEY_keygen(context.get(), &raw) > 0);
        ossl::Pkey key(raw);
        X509 *made = nullptr;
        std::string error;
        QVERIFY2(Keylib::createX509(&made, &raw, error, info, true), error.c_str());
        ossl::X509Ptr certificate(made);
        QVERIFY(X509_sign(certificate.get(), key.get(), nullptr) > 0);

        const int nid = OBJ_txt2nid(field.toLatin1().constData());
        for (X509_NAME *name :
            { X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get()) }) {
            const int index = X509_NAME_get_index_by_NID(name, nid, -1);
            QVERIFY(index >= 0);
            const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
            QCOMPARE(ASN1_STRING_type(data), type);
            QCOMPARE(ossl::utf8Text(data), value);
        }

        ossl::Bio bio(BIO_new(BIO_s_mem()));
        QVERIFY(PEM_write_bio_X509(bio.get(), certificate.get()));
        const QString path = testRoot() + "/long-name.pem";
        QVERIFY(writeFile(path, ossl::bioContents(bio.get())));
        const ProcessResult text
            = openssl({ "x509", "-in", path, "-noout", "-subject", "-nameopt", "utf8,sep_multiline,lname" });
        QVERIFY2(text.ok(), text.err.constData());
        const QString longName = QString::fromLatin1(OBJ_nid2ln(nid));
        QVERIFY2(QString::fromUtf8(text.out).split('\n').contains("    " + longName + "=" + value),
            text.out.left(2000).constData());
        const ProcessResult verify = openssl({ "verify", "-CAfile", path, path });
        QVERIFY2(verify.ok(), verify.out + verify.err);
    }

    void unwritableBundleKeepsPemFiles()
    {
        const QString folder = testRoot() + "/nopfx";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray f = folder.toUtf8();
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        QVERIFY(QDir().mkpath(pfx)); // a folder where the bundle should go
        std::string error;
        QVERIFY(!Keylib::createKey(f.constData(), error, sampleCert(), "pw", "pw", 2048, EVP_PKEY_RSA));
        QCOMPARE(QString::fromStdString(error), "Error open file" + pfx + "\n");
        const QString key = QString::fromStdString(Keylib::privateKeyPath(f.constData()));
        const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
        QVERIFY(openssl({ "pkey", "-in", key, "-passin", "pass:pw", "-noout" }).ok());
        QVERIFY(openssl({ "x509", "-in", cert, "-noout" }).ok());

        // A folder that does not exist: every file fails, the last message is the certificate's.
        const QByteArray missing = (testRoot() + "/missing/keys").toUtf8();
        QVERIFY(!Keylib::createKey(missing.constData(), error, sampleCert(), "pw", "pw", 2048, EVP_PKEY_RSA));
        QCOMPARE(error, "Error open file" + Keylib::certificatePath(missing.constData()) + "\n");
        QVERIFY(!QFileInfo::exists(testRoot() + "/missing"));

        // No folder: nothing goes to the working directory.
        QVERIFY(QDir::setCurrent(testRoot()));
        QVERIFY(!Keylib::createKey("", error, sampleCert(), "pw", "pw", 2048, EVP_PKEY_RSA));
        QCOMPARE(error, std::string("Error open file_certificate.pem\n"));
        QVERIFY(!QFileInfo::exists(testRoot() + "/_certificate.pem"));
        QVERIFY(!QFileInfo::exists(testRoot() + "/_private_key.pem"));
        QVERIFY(!QFileInfo::exists(testRoot() + "/_certificate.pfx"));
    }

    void bundleLimits_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<int>("passLength");
        QTest::addColumn<QString>("friendlyName");
        QTest::addColumn<bool>("written");
        QTest::newRow("pass phrase of 255 bytes") << "Short" << 255 << "Short[12]" << true;
        QTest::newRow("pass phrase of 256 bytes is refused") << "Short" << 256 << "" << false;
        // 60 two-byte letters: the friendly name is cut to 63 bytes at a letter boundary.
        QTest::newRow("long common name is cut")
            << QString(60, QChar(0x416)) << 8 << QString(29, QChar(0x416)) + "[12]" << true;
        QTest::newRow("name that fits")
            << QString(59, QLatin1Char('n')) << 8 << QString(59, QLatin1Char('n')) + "[12]" << true;
    }
    void bundleLimits()
    {
        QFETCH(QString, commonName);
        QFETCH(int, passLength);
        QFETCH(QString, friendlyName);
        QFETCH(bool, written);
        QTemporaryDir dir(testRoot() + "/pfx-XXXXXX");
        const QByteArray f = (dir.path() + "/b").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/b"));
        const std::string pass(size_t(passLength), 'p');
        std::string error;
        const bool ok = Keylib::createKey(f.constData(), error, sampleCert(commonName.toStdString(), 12),
            "pw", pass.c_str(), 2048, EVP_PKEY_RSA);
        QCOMPARE(ok, written);
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        QCOMPARE(QFileInfo::exists(pfx), written);
        if (!written) {
            QCOMPARE(error, std::string("Error PKCS12 pass phrase is longer than 255 bytes\n"));
            return;
        }
        const ProcessResult bundle = openssl(
            { "pkcs12", "-info", "-in", pfx, "-passin", "pass:" + QString::fromStdString(pass), "-nokeys" });
        QVERIFY2(bundle.ok(), bundle.err.constData());
        // openssl prints each letter of the BMPString as its low byte.
        QByteArray printed;
        for (QChar c : friendlyName)
            printed += char(c.unicode() & 0xff);
        QVERIFY2(bundle.out.contains("friendlyName: " + printed + "\n"), bundle.out.constData());
    }

    // The to-be-signed encoding, the algorithm and the signature set from outside give a certificate
    // that verifies as if OpenSSL had signed it.
    void signatureFromOutside()
    {
        ossl::PkeyCtx context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        EVP_PKEY *raw = nullptr;
        QVERIFY(EVP_PKEY_keygen_init(context.get()) > 0 && EVP_PKEY_keygen(context.get(), &raw) > 0);
        ossl::Pkey key(raw);
        X509 *made = nullptr;
        std::string error;
        QVERIFY(Keylib::createX509(&made, &raw, error, sampleCert(), false));
        ossl::X509Ptr certificate(made);
        for (int nid : { NID_sha1WithRSAEncryption, NID_sha256WithRSAEncryption }) {
            Keylib::x509_set_alg(certificate.get(), OBJ_nid2obj(nid));
            unsigned char *tbs = nullptr;
            const unsigned int length = Keylib::x509_get_CINF(certificate.get(), &tbs);
            ossl::Bytes owned(tbs);
            QVERIFY(length > 0);
            ossl::MdCtx md(EVP_MD_CTX_new());
            QVERIFY(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) > 0);
            size_t size = 0;
            QVERIFY(EVP_DigestSign(md.get(), nullptr, &size, tbs, length) > 0);
            auto *signature = static_cast<unsigned char *>(OPENSSL_malloc(size));
            QVERIFY(EVP_DigestSign(md.get(), signature, &size, tbs, length) > 0);
            Keylib::X509_set_signature(certificate.get(), signature, int(size));
        }
        QCOMPARE(X509_get_signature_nid(certificate.get()), int(NID_sha256WithRSAEncryption));
        QCOMPARE(X509_verify(certificate.get(), key.get()), 1);
        // Both algorithm identifiers agree in the encoding.
        ossl::Bio bio(BIO_new(BIO_s_mem()));
        QVERIFY(PEM_write_bio_X509(bio.get(), certificate.get()));
        const QString path = testRoot() + "/outside.pem";
        QVERIFY(writeFile(path, ossl::bioContents(bio.get())));
        const ProcessResult verify = openssl({ "verify", "-CAfile", path, path });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        // Null arguments are ignored.
        Keylib::x509_set_alg(nullptr, OBJ_nid2obj(NID_sha1WithRSAEncryption));
        Keylib::X509_set_signature(nullptr, static_cast<unsigned char *>(OPENSSL_malloc(4)), 4);
    }

    void tokenKeyWithRightPin_data()
    {
        QTest::addColumn<int>("tokenType");
        QTest::addColumn<QString>("requestedSuffix");
        QTest::newRow("type 2, PIN as given") << 2 << "";
        QTest::newRow("type 0, trailing blanks") << 0 << "  \t ";
        QTest::newRow("type 3") << 3 << "";
    }
    void tokenKeyWithRightPin()
    {
        QFETCH(int, tokenType);
        QFETCH(QString, requestedSuffix);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        // Two tokens; the one asked for is second in creation order.
        QVERIFY(hsm.initToken("Other", UserPin));
        QVERIFY(hsm.initToken("Mine", UserPin));
        mapAllToSoftHsm();
        const QString folder = dir.path() + "/keys";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray f = folder.toUtf8();
        const QByteArray slot = ("SoftHSM v2\\Mine" + requestedSuffix).toUtf8();
        std::string error;
        const int result = Keylib::createKeyToken(f.constData(), error, sampleCert(), slot.constData(),
            tokenType, UserPin, "", 2048, "", "", "", 6);
        QVERIFY2(result == 0, error.c_str());

        TokenContent mine;
        TokenContent other;
        QVERIFY(readToken("Mine", mine));
        QVERIFY(readToken("Other", other));
        QCOMPARE(other.publicKeys + other.privateKeys + other.certificates, 0);
        QCOMPARE(mine.publicKeys, 1);
        QCOMPARE(mine.privateKeys, 1);
        QCOMPARE(mine.certificates, 1);
        QCOMPARE(mine.privateLabel.size(), 10); // "tvk", HHMMSS and the terminating zero
        QVERIFY(QRegularExpression("^tvk\\d{6}$")
                    .match(QString::fromLatin1(mine.privateLabel.left(9)))
                    .hasMatch());
        QCOMPARE(mine.privateLabel.at(9), '\0');
        QCOMPARE(mine.privateSubject, "iso" + QDate::currentDate().toString("yyyyMMdd").toLatin1() + '\0');
        QCOMPARE(mine.privateId, mine.privateLabel);

        const QString certPath = QString::fromStdString(Keylib::certificatePath(f.constData()));
        ossl::X509Ptr fileCert = readCertificate(certPath);
        QVERIFY(fileCert);
        unsigned char *der = nullptr;
        const int derSize = i2d_X509(fileCert.get(), &der);
        ossl::Bytes owned(der);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(der), derSize), mine.certificateDer);
        QCOMPARE(X509_get_signature_nid(fileCert.get()), int(NID_sha256WithRSAEncryption));
        QCOMPARE(folderEntries(folder).size(), 1);

        ossl::Pkey publicKey = tokenPublicKey(hsm, "Mine", mine.privateId);
        QVERIFY(publicKey);
        QCOMPARE(X509_verify(fileCert.get(), publicKey.get()), 1);
        const ProcessResult verify = openssl({ "verify", "-CAfile", certPath, certPath });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        const ProcessResult text = openssl({ "x509", "-in", certPath, "-noout", "-text" });
        QVERIFY(!text.out.contains("Authority Key Identifier"));

        // The private key is listed only after login (private) and is never extractable.
        const ProcessResult anonymous = hsm.tool({ "--token-label", "Mine", "--list-objects" });
        QVERIFY(!anonymous.out.contains("Private Key Object"));
        const ProcessResult listed
            = hsm.tool({ "--token-label", "Mine", "--login", "--pin", UserPin, "--list-objects" });
        const int privateAt = listed.out.indexOf("Private Key Object; RSA");
        QVERIFY2(privateAt >= 0, listed.out.constData());
        const QByteArray privateBlock
            = listed.out.mid(privateAt, listed.out.indexOf("Object", privateAt + 20) - privateAt);
        QVERIFY2(privateBlock.contains("never extractable"), privateBlock.constData());
        QVERIFY(privateBlock.contains("sign"));
    }

    // Users on several threads load and release one module at once: none finds it finalised under it.
    void moduleSharedAcrossThreads()
    {
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        mapAllToSoftHsm();
        std::atomic<int> failures { 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&failures] {
                for (int i = 0; i < 25; ++i) {
                    Pkcs11Module::LoadStatus status;
                    std::shared_ptr<Pkcs11Module> module
                        = Pkcs11Module::load("isbc_pkcs11_main.dll", &status);
                    std::vector<CK_SLOT_ID> slotIds;
                    CK_RV rv = CKR_OK;
                    if (!module || module->slotsWithToken(slotIds) != CKR_OK || slotIds.empty()) {
                        ++failures;
                        continue;
                    }
                    std::unique_ptr<Pkcs11Session> session
                        = module->openSession(slotIds.front(), CKF_SERIAL_SESSION, &rv);
                    CK_TOKEN_INFO info;
                    if (!session || module->tokenInfo(slotIds.front(), info) != CKR_OK)
                        ++failures;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
    }

    // Labels are made from the clock; a second key within the same second waits for a free label.
    void secondKeyGetsItsOwnLabel()
    {
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        mapAllToSoftHsm();
        for (const char *name : { "first", "second" }) {
            QVERIFY(QDir().mkpath(dir.path() + "/" + QString(name)));
            const QByteArray f = (dir.path() + "/" + QString(name)).toUtf8();
            std::string error;
            QCOMPARE(Keylib::createKeyToken(f.constData(), error, sampleCert(), "SoftHSM v2\\Mine", 2,
                         UserPin, "", 1024, "", "", "", 6),
                0);
        }
        TokenContent mine;
        QVERIFY(readToken("Mine", mine));
        QCOMPARE(mine.privateKeys, 2);
        QCOMPARE(mine.privateLabels.size(), 2);
        QCOMPARE(mine.certificates, 2);
    }

    // A token that refuses SHA-256 digests gets a certificate signed with SHA-1; the library of type 1
    // signs the bare digest instead of a DigestInfo.
    void tokenSignatureVariants_data()
    {
        QTest::addColumn<int>("tokenType");
        QTest::addColumn<QByteArray>("mapping");
        QTest::addColumn<int>("signatureAlgorithm");
        QTest::addColumn<bool>("digestInfo");
        QTest::newRow("SHA-256 refused") << 2 << QByteArray("rtPKCS11.dll=" REFUSE_SHA256_MODULE)
                                         << int(NID_sha1WithRSAEncryption) << true;
        QTest::newRow("type 1, bare digest")
            << 1 << QByteArray("etpkcs11.dll=") + Module << int(NID_sha256WithRSAEncryption) << false;
    }
    void tokenSignatureVariants()
    {
        QFETCH(int, tokenType);
        QFETCH(QByteArray, mapping);
        QFETCH(int, signatureAlgorithm);
        QFETCH(bool, digestInfo);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        qputenv("TERNVIK_PKCS11_MODULES", mapping + ";rtPKCS11.dll=" + Module);
        const QByteArray f = (dir.path() + "/keys").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/keys"));
        std::string error;
        QCOMPARE(Keylib::createKeyToken(f.constData(), error, sampleCert(), "SoftHSM v2\\Mine", tokenType,
                     UserPin, "", 2048, "", "", "", 6),
            0);
        qputenv("TERNVIK_PKCS11_MODULES", "rtPKCS11.dll=" + QByteArray(Module));
        TokenContent mine;
        QVERIFY(readToken("Mine", mine));
        ossl::Pkey publicKey = tokenPublicKey(hsm, "Mine", mine.privateId);
        QVERIFY(publicKey);
        ossl::X509Ptr certificate
            = readCertificate(QString::fromStdString(Keylib::certificatePath(f.constData())));
        QVERIFY(certificate);
        QCOMPARE(X509_get_signature_nid(certificate.get()), signatureAlgorithm);
        QCOMPARE(X509_verify(certificate.get(), publicKey.get()), digestInfo ? 1 : 0);
        ERR_clear_error();

        // What the signature carries: the digest of the to-be-signed part, bare or in a DigestInfo.
        unsigned char *tbs = nullptr;
        const unsigned int tbsSize = Keylib::x509_get_CINF(certificate.get(), &tbs);
        ossl::Bytes ownedTbs(tbs);
        const QByteArray digest
            = QCryptographicHash::hash(QByteArray(reinterpret_cast<char *>(tbs), int(tbsSize)),
                signatureAlgorithm == NID_sha1WithRSAEncryption ? QCryptographicHash::Sha1
                                                                : QCryptographicHash::Sha256);
        const ASN1_BIT_STRING *signature = nullptr;
        X509_get0_signature(&signature, nullptr, certificate.get());
        ossl::PkeyCtx context(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
        QVERIFY(EVP_PKEY_verify_recover_init(context.get()) > 0);
        QVERIFY(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0);
        QByteArray recovered(512, '\0');
        size_t recoveredSize = size_t(recovered.size());
        QVERIFY(EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char *>(recovered.data()),
                    &recoveredSize, signature->data, size_t(signature->length))
            > 0);
        recovered.resize(int(recoveredSize));
        QVERIFY(recovered.endsWith(digest));
        QCOMPARE(recovered.size() == digest.size(), !digestInfo);
    }

    void tokenFailures_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("tokenType");
        QTest::addColumn<bool>("brokenConf");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("expected");
        const QString softhsm = QString("rtPKCS11.dll=") + Module;
        QTest::newRow("wrong PIN") << softhsm << "SoftHSM v2\\Mine"
                                   << "9999" << 2 << false << 0xA0 << "Logging in failed.";
        QTest::newRow("slot not found") << softhsm << "SoftHSM v2\\Nobody" << UserPin << 2 << false << 1
                                        << "Slot for SoftHSM v2\\Nobody not found";
        QTest::newRow("model must match too")
            << softhsm << "Mine" << UserPin << 2 << false << 1 << "Slot for Mine not found";
        QTest::newRow("case-sensitive") << softhsm << "SoftHSM v2\\mine" << UserPin << 2 << false << 1
                                        << "Slot for SoftHSM v2\\mine not found";
        QTest::newRow("token type 4")
            << softhsm << "SoftHSM v2\\Mine" << UserPin << 4 << false << 1 << "Unknown token type 4";
        QTest::newRow("token type -1")
            << softhsm << "SoftHSM v2\\Mine" << UserPin << -1 << false << 1 << "Unknown token type -1";
        QTest::newRow("library missing")
            << "rtPKCS11.dll=/nonexistent/lib.so"
            << "SoftHSM v2\\Mine" << UserPin << 2 << false << 1 << "Loading library etpkcs11.dll failed.\n";
        QTest::newRow("not a PKCS#11 library") << "rtPKCS11.dll=libz.so.1"
                                               << "SoftHSM v2\\Mine" << UserPin << 2 << false << 1
                                               << "Getting GetFunctionList function failed.\n";
        QTest::newRow("C_Initialize fails") << softhsm << "SoftHSM v2\\Mine" << UserPin << 2 << true << 1
                                            << "Initializing library rtPKCS11.dll is failed.";
    }
    void tokenFailures()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, slot);
        QFETCH(QString, pin);
        QFETCH(int, tokenType);
        QFETCH(bool, brokenConf);
        QFETCH(int, result);
        QFETCH(QString, expected);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        qputenv("TERNVIK_PKCS11_MODULES", mapping.toUtf8());
        if (brokenConf)
            qputenv("SOFTHSM2_CONF", (dir.path() + "/missing.conf").toUtf8());
        const QString folder = dir.path() + "/keys";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray f = folder.toUtf8();
        const QByteArray s = slot.toUtf8();
        const QByteArray p = pin.toUtf8();
        std::string error;
        QCOMPARE(Keylib::createKeyToken(f.constData(), error, sampleCert(), s.constData(), tokenType,
                     p.constData(), "", 2048, "", "", "", 6),
            result);
        QCOMPARE(QString::fromStdString(error), expected);
        QVERIFY(folderEntries(folder).isEmpty());
        if (brokenConf)
            qputenv("SOFTHSM2_CONF", (dir.path() + "/softhsm2.conf").toUtf8());
        TokenContent mine;
        if (mapping == softhsmMapping()) {
            QVERIFY(readToken("Mine", mine));
            // Nothing generated when the call ended before key generation.
            QCOMPARE(mine.privateKeys, 0);
        }
    }

    // The token is listed, then removed before the key is made; the lister may still hold the module
    // (as the engine library does while the key generation dialog is open).
    void tokenRemovedBeforeUse_data()
    {
        QTest::addColumn<bool>("listerHoldsModule");
        QTest::newRow("module released after listing") << false;
        QTest::newRow("module still held by the lister") << true;
    }
    void tokenRemovedBeforeUse()
    {
        QFETCH(bool, listerHoldsModule);
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Gone", UserPin));
        mapAllToSoftHsm();
        Pkcs11Module::LoadStatus status;
        std::shared_ptr<Pkcs11Module> lister = Pkcs11Module::load("rtPKCS11.dll", &status);
        QVERIFY(lister);
        std::vector<CK_SLOT_ID> slotIds;
        QCOMPARE(lister->slotsWithToken(slotIds), CKR_OK);
        QVERIFY(!slotIds.empty());
        if (!listerHoldsModule)
            lister.reset();
        QVERIFY(hsm.deleteToken("Gone"));
        const QByteArray f = (dir.path() + "/keys").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/keys"));
        std::string error;
        const int result = Keylib::createKeyToken(
            f.constData(), error, sampleCert(), "SoftHSM v2\\Gone", 2, UserPin, "", 2048, "", "", "", 6);
        QCOMPARE(result, 1);
        QVERIFY(folderEntries(dir.path() + "/keys").isEmpty());
        QCOMPARE(Pkcs11Session::liveSessions(), 0);
        QCOMPARE(error, std::string("Slot for SoftHSM v2\\Gone not found"));
        lister.reset();
    }

    void tokenKeySignedByIssuer()
    {
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Issuer", "5555"));
        QVERIFY(hsm.initToken("User", UserPin));
        mapAllToSoftHsm();
        QVERIFY(QDir().mkpath(dir.path() + "/issuer"));
        QVERIFY(QDir().mkpath(dir.path() + "/user"));
        const QByteArray issuerFolder = (dir.path() + "/issuer").toUtf8();
        const QByteArray userFolder = (dir.path() + "/user").toUtf8();
        std::string error;
        QCOMPARE(Keylib::createKeyToken(issuerFolder.constData(), error, sampleCert("Issuer CA", 1),
                     "SoftHSM v2\\Issuer", 2, "5555", "", 2048, "", "", "", 6),
            0);

        // The issuer's key name: its subject text, ":" and its label without "tvk".
        std::shared_ptr<Pkcs11Module> keep;
        QByteArray issuerLabel;
        QByteArray issuerSubject;
        QByteArray issuerId;
        {
            Pkcs11Module::LoadStatus status;
            keep = Pkcs11Module::load("rtPKCS11.dll", &status);
            std::vector<CK_SLOT_ID> slotIds;
            keep->slotsWithToken(slotIds);
            for (CK_SLOT_ID slot : slotIds) {
                CK_TOKEN_INFO info;
                keep->tokenInfo(slot, info);
                if (platform::pkcs11Text(info.label, sizeof info.label) != "Issuer")
                    continue;
                CK_RV rv;
                auto session = keep->openSession(slot, CKF_SERIAL_SESSION, &rv);
                QVERIFY(session);
                QCOMPARE(session->login(CKU_USER, "5555"), CKR_OK);
                CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
                CK_ATTRIBUTE search = { CKA_CLASS, &privateClass, sizeof privateClass };
                std::vector<CK_OBJECT_HANDLE> found;
                QCOMPARE(session->findObjects(&search, 1, found), CKR_OK);
                QCOMPARE(int(found.size()), 1);
                issuerLabel = attribute(*session, found.front(), CKA_LABEL);
                issuerSubject = attribute(*session, found.front(), CKA_SUBJECT);
                issuerId = attribute(*session, found.front(), CKA_ID);
            }
        }
        // A user of the module who still holds it: the call below must not finalise it under us.
        QVERIFY(keep);
        const std::string keyName
            = std::string(issuerSubject.constData()) + ":" + std::string(issuerLabel.constData() + 3);

        QCOMPARE(
            Keylib::createKeyToken(userFolder.constData(), error, sampleCert("Issued", 2), "SoftHSM v2\\User",
                2, UserPin, "", 2048, "SoftHSM v2\\Issuer", "5555", keyName.c_str(), 6),
            0);
        std::vector<CK_SLOT_ID> stillThere;
        QCOMPARE(keep->slotsWithToken(stillThere), CKR_OK);
        QCOMPARE(Pkcs11Module::liveModules(), 1);
        keep.reset();

        ossl::X509Ptr issued
            = readCertificate(QString::fromStdString(Keylib::certificatePath(userFolder.constData())));
        QVERIFY(issued);
        ossl::Pkey issuerKey = tokenPublicKey(hsm, "Issuer", issuerId);
        QVERIFY(issuerKey);
        QCOMPARE(X509_verify(issued.get(), issuerKey.get()), 1);
        TokenContent user;
        QVERIFY(readToken("User", user));
        ossl::Pkey userKey = tokenPublicKey(hsm, "User", user.privateId);
        QVERIFY(userKey);
        QCOMPARE(X509_verify(issued.get(), userKey.get()), 0);
        QCOMPARE(user.certificates, 1);
        TokenContent issuer;
        QVERIFY(readToken("Issuer", issuer, "5555"));
        QCOMPARE(issuer.privateKeys, 1); // no key made on the issuer's token
        QCOMPARE(issuer.certificates, 1);

        // Without the issuer's public key object the check runs in software with its certificate.
        QVERIFY(hsm.tool({ "--token-label", "Issuer", "--login", "--pin", "5555", "--delete-object", "--type",
                             "pubkey", "--id", QString::fromLatin1(issuerId.toHex()) })
                    .ok());
        const QByteArray soft = (dir.path() + "/soft").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/soft"));
        QCOMPARE(Keylib::createKeyToken(soft.constData(), error, sampleCert("Soft", 4), "SoftHSM v2\\User", 2,
                     UserPin, "", 2048, "SoftHSM v2\\Issuer", "5555", keyName.c_str(), 6),
            0);
        ossl::X509Ptr softIssued
            = readCertificate(QString::fromStdString(Keylib::certificatePath(soft.constData())));
        QVERIFY(softIssued);
        QCOMPARE(X509_verify(softIssued.get(), issuerKey.get()), 1);

        // An issuer key name that is not on the issuer's token: nothing written to the folder.
        const QByteArray other = (dir.path() + "/other").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/other"));
        QCOMPARE(Keylib::createKeyToken(other.constData(), error, sampleCert("X", 3), "SoftHSM v2\\User", 2,
                     UserPin, "", 2048, "SoftHSM v2\\Issuer", "5555", "iso20000101:000000", 6),
            1);
        QCOMPARE(error, std::string("Issuer key iso20000101:000000 not found"));
        QVERIFY(folderEntries(dir.path() + "/other").isEmpty());
        // A wrong issuer PIN is 1, not the PKCS#11 code.
        QCOMPARE(Keylib::createKeyToken(other.constData(), error, sampleCert("X", 3), "SoftHSM v2\\User", 2,
                     UserPin, "", 2048, "SoftHSM v2\\Issuer", "0000", keyName.c_str(), 6),
            1);
        QCOMPARE(error, std::string("Logging in failed."));
    }

private:
    static QString softhsmMapping() { return QString("rtPKCS11.dll=") + Module; }
};

QTEST_GUILESS_MAIN(TestKeylib)
#include "tst_keylib.moc"
