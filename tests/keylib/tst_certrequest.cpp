#include "keylib/CertRequest.h"
#include "keylib/Keylib.h"
#include "keylib/keytoken/KeyToken.h"
#include "platform/base/OpenSslOwners.h"

#include "SoftHsm.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace testsupport;
namespace ossl = platform::ossl;

namespace {

const char *const UserPin = "1234";
const char *const Module = "/usr/lib/softhsm/libsofthsm2.so";

Keylib::cert subjectOf(const QString &commonName, const QString &organization, const QString &country)
{
    Keylib::cert description;
    description.subject.commonName = commonName.toStdString();
    description.subject.organization = organization.toStdString();
    description.subject.country = country.toStdString();
    return description;
}

// The request's subject as openssl prints it, its check by `openssl req -verify`.
QString requestSubject(const QByteArray &pem)
{
    return QString::fromUtf8(
        openssl({ "req", "-noout", "-subject", "-nameopt", "utf8,sep_comma_plus_space" }, pem).out.trimmed());
}

// OpenSSL 3.0's `req -verify` exits with 0 whatever it found: its verdict is in its output.
bool requestVerifies(const QByteArray &pem)
{
    const ProcessResult result = openssl({ "req", "-noout", "-verify" }, pem);
    return result.ok() && (result.out + result.err).contains("verify OK");
}

QByteArray publicKeyOfRequest(const QByteArray &pem)
{
    ossl::Bio bio = ossl::memoryBio(pem);
    ossl::X509Req request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    const std::string info
        = request ? Keylib::publicKeyInfo(X509_REQ_get0_pubkey(request.get())) : std::string();
    return QByteArray(info.data(), int(info.size()));
}

} // namespace

class TestCertRequest : public QObject
{
    Q_OBJECT

private slots:
    void requestFromSoftwareKey_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<QString>("organization");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("subject"); // empty: refused
        QTest::newRow("common name only") << "Ivanov"
                                          << ""
                                          << ""
                                          << "subject=CN=Ivanov";
        QTest::newRow("Cyrillic, beyond the table bounds")
            << QString("Иванов Иван Иванович, главный бухгалтер филиала Северо-западной компании")
            << QString("ООО «Тернвик»") << "RU"
            << QString("subject=C=RU, O=ООО «Тернвик», CN=Иванов Иван Иванович, главный бухгалтер филиала "
                       "Северо-западной компании");
        QTest::newRow("country of three letters") << "Ivanov"
                                                  << ""
                                                  << "RUS"
                                                  << "";
    }
    void requestFromSoftwareKey()
    {
        QFETCH(QString, commonName);
        QFETCH(QString, organization);
        QFETCH(QString, country);
        QFETCH(QString, subject);
        std::string error;
        ossl::Pkey key(Keylib::newKeyPair(2048, EVP_PKEY_RSA, error));
        QVERIFY2(key, error.c_str());
        ossl::X509Req request(
            Keylib::createRequest(key.get(), subjectOf(commonName, organization, country), error));
        if (subject.isEmpty()) {
            QVERIFY(!request);
            QCOMPARE(QString::fromStdString(error).trimmed(), QString("Error create name X509: field C"));
            return;
        }
        QVERIFY2(request, error.c_str());
        QVERIFY(Keylib::signRequest(request.get(), key.get(), error));
        const QByteArray pem = QByteArray::fromStdString(Keylib::requestPem(request.get()));
        QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
        QVERIFY(requestVerifies(pem));
        QCOMPARE(requestSubject(pem), subject);
        QCOMPARE(X509_REQ_get_signature_nid(request.get()), int(NID_sha256WithRSAEncryption));
        QCOMPARE(publicKeyOfRequest(pem), QByteArray::fromStdString(Keylib::publicKeyInfo(key.get())));

        // A signature by another key does not verify.
        ossl::Pkey other(Keylib::newKeyPair(2048, EVP_PKEY_RSA, error));
        QVERIFY(Keylib::signRequest(request.get(), other.get(), error));
        QVERIFY(!requestVerifies(QByteArray::fromStdString(Keylib::requestPem(request.get()))));
    }

    // Key files for a request: the private key under the Windows-1251 bytes of a Cyrillic password and the
    // request beside it, no certificate.
    void keyFilesForRequest()
    {
        QTemporaryDir dir(testRoot() + "/req-XXXXXX");
        const QString folder = dir.path() + "/Заявка_251213";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray f = QFile::encodeName(folder);
        const QByteArray password
            = QTextCodec::codecForName("Windows-1251")->fromUnicode(QString("Пароль ключа"));
        std::string error;
        std::string text;
        std::string publicKey;
        QVERIFY2(Keylib::createKeyRequest(f.constData(), error, subjectOf("Заявка", "", "RU"),
                     password.constData(), 2048, EVP_PKEY_RSA, text, publicKey),
            error.c_str());
        const QByteArray pem = QByteArray::fromStdString(text);
        QCOMPARE(readFile(QString::fromStdString(Keylib::requestPath(f.constData()))), pem);
        QVERIFY(requestVerifies(pem));
        QCOMPARE(publicKeyOfRequest(pem), QByteArray::fromStdString(publicKey));
        QVERIFY(!QFile::exists(QString::fromStdString(Keylib::certificatePath(f.constData()))));
        QVERIFY(!QFile::exists(QString::fromStdString(Keylib::certificatePfxPath(f.constData()))));
        const QString keyPath = QString::fromStdString(Keylib::privateKeyPath(f.constData()));
        QVERIFY(writeFile(dir.path() + "/pw", password + "\n"));
        QVERIFY(openssl({ "pkey", "-in", keyPath, "-noout", "-passin", "file:" + dir.path() + "/pw" }).ok());
        QVERIFY(!openssl({ "pkey", "-in", keyPath, "-noout", "-passin", "pass:wrong" }).ok());
    }

    // A key pair on a SoftHSM2 token with its request signed on the token, then the certificate an
    // authority issued from it stored beside the key under the key's CKA_ID.
    void tokenRequestAndCertificate()
    {
        QTemporaryDir dir(testRoot() + "/hsm-XXXXXX");
        SoftHsm hsm(dir.path());
        QVERIFY(hsm.initToken("Mine", UserPin));
        qputenv("TERNVIK_PKCS11_MODULES", QByteArray("rtPKCS11.dll=") + Module);
        const QByteArray f = QFile::encodeName(dir.path() + "/keys");
        QVERIFY(QDir().mkpath(QFile::decodeName(f)));
        const char *slot = "SoftHSM v2\\Mine";
        std::string error;
        std::string text;
        std::string publicKey;
        std::string keyId;

        QCOMPARE(Keylib::createKeyTokenRequest(f.constData(), error, subjectOf("Токен", "", ""), slot, 2,
                     "0000", 2048, text, publicKey, keyId),
            0xA0);
        QVERIFY(!hsm.tool({ "--token-label", "Mine", "--login", "--pin", UserPin, "--list-objects" })
                     .out.contains("Object"));

        QCOMPARE(Keylib::createKeyTokenRequest(f.constData(), error, subjectOf("Токен", "", ""), slot, 2,
                     UserPin, 2048, text, publicKey, keyId),
            0);
        const QByteArray pem = QByteArray::fromStdString(text);
        QVERIFY2(requestVerifies(pem), pem.constData());
        QCOMPARE(requestSubject(pem), QString("subject=CN=Токен"));
        QCOMPARE(publicKeyOfRequest(pem), QByteArray::fromStdString(publicKey));
        QCOMPARE(readFile(QString::fromStdString(Keylib::requestPath(f.constData()))), pem);
        const QByteArray id = QByteArray::fromStdString(keyId);
        QCOMPARE(id.size(), 10); // "tvk", HHMMSS and the terminating zero
        QByteArray listed
            = hsm.tool({ "--token-label", "Mine", "--login", "--pin", UserPin, "--list-objects" }).out;
        QVERIFY(listed.contains("Private Key Object") && !listed.contains("Certificate Object"));

        // An authority issues from the request.
        QVERIFY(makeSelfSigned(dir.path(), "issuer", "/CN=Issuer"));
        QVERIFY(writeFile(dir.path() + "/token.csr", pem));
        const ProcessResult issued = openssl({ "x509", "-req", "-in", dir.path() + "/token.csr", "-CA",
            dir.path() + "/issuer.crt", "-CAkey", dir.path() + "/issuer.key", "-set_serial", "7", "-days",
            "30", "-outform", "DER", "-out", dir.path() + "/token.der" });
        QVERIFY2(issued.ok(), issued.err.constData());
        const QByteArray der = readFile(dir.path() + "/token.der");
        const std::string derText(der.constData(), size_t(der.size()));

        QCOMPARE(Keylib::storeTokenCertificate(slot, 2, "0000", derText, keyId, error), 0xA0);
        QCOMPARE(Keylib::storeTokenCertificate(slot, 2, UserPin, "not a certificate", keyId, error), 1);
        QCOMPARE(Keylib::storeTokenCertificate(slot, 2, UserPin, derText, keyId, error), 0);
        listed = hsm.tool({ "--token-label", "Mine", "--login", "--pin", UserPin, "--list-objects" }).out;
        const int at = listed.indexOf("Certificate Object");
        QVERIFY2(at >= 0, listed.constData());
        QVERIFY2(listed.mid(at).contains("ID:         " + id.toHex()), listed.constData());
        QCOMPARE(listed.count("Certificate Object"), 1);
        // Public: readable without logging in.
        QVERIFY(hsm.tool({ "--token-label", "Mine", "--list-objects" }).out.contains("Certificate Object"));
    }
};

QTEST_GUILESS_MAIN(TestCertRequest)
#include "tst_certrequest.moc"
