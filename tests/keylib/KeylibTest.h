// Sample certificates, token readers over the PKCS#11 module class and the checks every keylib test
// runs before and after each case.
#pragma once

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

namespace keylibtest {

inline Keylib::cert sampleCert(const std::string &commonName = "Test User", uint32_t serial = 4294967295u)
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

inline ossl::X509Ptr readCertificate(const QString &path)
{
    const QByteArray pem = readFile(path);
    ossl::Bio bio = ossl::memoryBio(pem);
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

inline QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

const char *const UserPin = "1234";
const char *const Module = "/usr/lib/softhsm/libsofthsm2.so";

// The name map sends every vendor library to SoftHSM2.
inline void mapAllToSoftHsm()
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

inline QByteArray attribute(const Pkcs11Session &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE query = { type, nullptr, 0 };
    if (session.functions()->C_GetAttributeValue(session.handle(), object, &query, 1) != CKR_OK)
        return {};
    QByteArray value(int(query.ulValueLen), '\0');
    query.pValue = value.data();
    session.functions()->C_GetAttributeValue(session.handle(), object, &query, 1);
    return value;
}

inline bool readToken(const QByteArray &tokenLabel, TokenContent &content, const QByteArray &pin = UserPin)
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
inline ossl::Pkey tokenPublicKey(const SoftHsm &hsm, const QString &tokenLabel, const QByteArray &id)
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

class KeylibTest : public QObject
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

protected:
    static QString softhsmMapping() { return QString("rtPKCS11.dll=") + Module; }
};

} // namespace keylibtest
