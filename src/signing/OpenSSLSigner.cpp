#include "signing/OpenSSLSigner.h"

#include "logging/LogLine.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/stores/CertContext.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/Gost.h"
#include "platform/stores/PasswordForms.h"
#include "registry/SignSettings.h"
#include "signing/CadesSignature.h"
#include "signing/OpenSSLKeyScope.h"
#include "signing/SignError.h"
#include "signing/SignMessage.h"

#include <QFile>
#include <QTextCodec>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using KeyPtr = platform::ossl::Pkey;
using MdCtxPtr = platform::ossl::MdCtx;

// Key files are a few kilobytes; the limit keeps a wrong path (a device, a huge file) from
// hanging the reader or filling memory.
const qint64 maxKeyFileSize = 1024 * 1024;

// Wrong pass phrases as OpenSSL 3 reports them (by library and reason), and the 1.1 packed codes.
bool isBadPasswordError(unsigned long code)
{
    switch (code) {
    case 0x06065064UL: // EVP_DecryptFinal_ex: bad decrypt
    case 0x0907B00DUL: // PEM_read_bio_PrivateKey: ASN.1 error
    case 0x2306A075UL: // PKCS#12 decryption errors
    case 0x23077074UL:
        return true;
    default:
        break;
    }
    const int lib = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    return (lib == ERR_LIB_PROV && reason == 100) // PROV_R_BAD_DECRYPT
        || (lib == ERR_LIB_PKCS12 && reason == 116) // PKCS12_R_PKCS12_CIPHERFINAL_ERROR
        || (lib == ERR_LIB_PEM && reason == 101) // PEM_R_BAD_DECRYPT
        || (lib == ERR_LIB_PEM && reason == 104) // PEM_R_BAD_PASSWORD_READ (empty pass phrase)
        || (lib == ERR_LIB_EVP && reason == 100); // EVP_R_BAD_DECRYPT
}

// The keys of the open OpenSSLKeyScope of this thread.
struct CachedKey
{
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 mtimeSec = 0;
    qint64 mtimeNsec = 0;
    QByteArray passwordDigest;
    KeyPtr key;
    // The key's signing context for one hash, reused for every message of the scope.
    const EVP_MD *signingMd = nullptr;
    platform::ossl::PkeyCtx signing;
};

struct KeyCache
{
    int depth = 0;
    QByteArray salt;
    std::vector<CachedKey> keys;
};

thread_local KeyCache keyCache;

// The cache keeps no pass phrase, only a salted digest to tell whether a request uses the same one.
QByteArray passwordDigest(const QByteArray &salt, const QByteArray &password)
{
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1
        || EVP_DigestUpdate(ctx.get(), salt.constData(), size_t(salt.size())) != 1
        || EVP_DigestUpdate(ctx.get(), password.constData(), size_t(password.size())) != 1
        || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

// Whether a PEM private key that could not be read is a GOST key (told by its PKCS#8 algorithm,
// which needs no GOST module to read). An encrypted key is decrypted with the pass phrase first.
bool isGostKeyFile(const QByteArray &pem, const QByteArray &passphrase)
{
    platform::ossl::Bio bio = platform::ossl::memoryBio(pem);
    PKCS8_PRIV_KEY_INFO *info = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr);
    if (!info) {
        bio = platform::ossl::memoryBio(pem);
        X509_SIG *encrypted = PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr);
        if (encrypted) {
            info = PKCS8_decrypt(encrypted, passphrase.constData(), passphrase.size());
            X509_SIG_free(encrypted);
        }
    }
    bool gost = false;
    if (info) {
        const ASN1_OBJECT *algorithm = nullptr;
        if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info) == 1)
            gost = platform::gost::isGostKeyOid(platform::ossl::oidText(algorithm));
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    ERR_clear_error();
    return gost;
}

bool sameFile(const CachedKey &cached, const QByteArray &path, const struct stat &st)
{
    return cached.path == path && cached.device == st.st_dev && cached.inode == st.st_ino
        && cached.size == st.st_size && cached.mtimeSec == qint64(st.st_mtim.tv_sec)
        && cached.mtimeNsec == qint64(st.st_mtim.tv_nsec);
}

// The signing context of a key the open scope keeps, made at its first use; null without a scope or
// for a key the scope does not hold.
EVP_PKEY_CTX *scopedSigningContext(EVP_PKEY *key, const EVP_MD *md)
{
    if (keyCache.depth == 0)
        return nullptr;
    for (CachedKey &cached : keyCache.keys) {
        if (cached.key.get() != key)
            continue;
        if (!cached.signing || cached.signingMd != md) {
            // As EVP_SignFinal prepares it for each signature.
            platform::ossl::PkeyCtx made(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
            if (!made || EVP_PKEY_sign_init(made.get()) <= 0
                || EVP_PKEY_CTX_set_signature_md(made.get(), md) <= 0) {
                ERR_clear_error();
                return nullptr;
            }
            cached.signing = std::move(made);
            cached.signingMd = md;
        }
        return cached.signing.get();
    }
    return nullptr;
}

// EVP_SignFinal's steps, with the signing context of a key in the open scope made once: making one
// looks the key's signature implementation up again, which costs a good part of an RSA signature.
bool signFinal(EVP_MD_CTX *digest, const EVP_MD *md, unsigned char *out, unsigned int *length, EVP_PKEY *key)
{
    EVP_PKEY_CTX *signing = scopedSigningContext(key, md);
    if (!signing)
        return EVP_SignFinal(digest, out, length, key) == 1;
    unsigned char hashed[EVP_MAX_MD_SIZE] = {};
    unsigned int hashedLength = 0;
    if (EVP_DigestFinal_ex(digest, hashed, &hashedLength) != 1)
        return false;
    size_t size = *length;
    if (EVP_PKEY_sign(signing, out, &size, hashed, hashedLength) != 1)
        return false;
    *length = static_cast<unsigned int>(size);
    return true;
}

} // namespace

OpenSSLKeyScope::OpenSSLKeyScope()
{
    if (keyCache.depth++ == 0) {
        keyCache.salt = QByteArray(32, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(keyCache.salt.data()), keyCache.salt.size()) != 1)
            ERR_clear_error();
    }
}

OpenSSLKeyScope::~OpenSSLKeyScope()
{
    if (--keyCache.depth == 0) {
        keyCache.keys.clear();
        keyCache.salt.fill('\0');
        keyCache.salt.clear();
    }
}

bool OpenSSLKeyScope::isOpen()
{
    return keyCache.depth > 0;
}

OpenSSLSigner::OpenSSLSigner()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

OpenSSLSigner::~OpenSSLSigner()
{
    password.fill(QLatin1Char('*'));
}

void OpenSSLSigner::setParameters(const QVariantMap &params)
{
    static const char *const required[] = { "path", "cert", "password" };
    QString *const targets[] = { &path, &cert, &password };
    for (int i = 0; i < 3; ++i) {
        const QString key = QLatin1String(required[i]);
        if (!params.contains(key))
            throw Ternvik::SignError(tr("Not found parameter %1.").arg(key));
        const QString value = params.value(key).toString();
        // A private copy, so that the destructor overwrites the only buffer this signer holds.
        *targets[i] = QString(value.constData(), value.size());
    }
    if (params.contains(QStringLiteral("hash")))
        hash = params.value(QStringLiteral("hash")).toString();
}

QByteArray OpenSSLSigner::messageBytes(const QVariant &message)
{
    if (message.type() == QVariant::String)
        return Ternvik::windows1251()->fromUnicode(message.toString());
    return message.toByteArray();
}

QString OpenSSLSigner::sign(int method, const QVariant &message, const QString &certificatePem)
{
    Q_UNUSED(certificatePem)
    if (method == Ternvik::CadesMethod)
        return signCades(messageBytes(message));
    return signData(messageBytes(message));
}

int OpenSSLSigner::passwordCallback(char *buf, int size, int rwflag, void *userData)
{
    Q_UNUSED(rwflag)
    auto *signer = static_cast<OpenSSLSigner *>(userData);
    if (!signer || !buf || size <= 0)
        return 0;
    signer->passwordAsked = true;
    if (!signer->passphrase) {
        buf[0] = '\0';
        return 0;
    }
    std::strncpy(buf, signer->passphrase->constData(), size_t(size));
    buf[size - 1] = '\0';
    return int(std::strlen(buf));
}

platform::ossl::Pkey OpenSSLSigner::readKey()
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        throw Ternvik::SignError(tr("Error open file '%1'.").arg(path));
    struct stat st = {};
    const bool haveStat = fstat(file.handle(), &st) == 0;
    const QByteArray encodedPath = QFile::encodeName(path);

    QByteArray digest;
    if (haveStat && OpenSSLKeyScope::isOpen()) {
        // UTF-8 tells every password apart; Windows-1251 would merge those with letters it lacks.
        QByteArray passwordBytes = password.toUtf8();
        digest = passwordDigest(keyCache.salt, passwordBytes);
        passwordBytes.fill('\0');
        for (const CachedKey &cached : keyCache.keys) {
            if (!digest.isEmpty() && cached.passwordDigest == digest && sameFile(cached, encodedPath, st)) {
                EVP_PKEY_up_ref(cached.key.get());
                return platform::ossl::Pkey(cached.key.get());
            }
        }
    }

    QByteArray pem = file.read(maxKeyFileSize);
    file.close();
    const platform::PasswordForms forms(password);
    platform::ossl::Pkey key;
    for (const QByteArray &form : forms.list()) {
        // Another form is worth a try only when the key is encrypted and the last form did not open it.
        if (&form != &forms.list().front()) {
            if (!passwordAsked)
                break;
            ERR_clear_error();
        }
        platform::ossl::Bio bio = platform::ossl::memoryBio(pem);
        passphrase = &form;
        key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &OpenSSLSigner::passwordCallback, this)
                      : nullptr);
        passphrase = nullptr;
        if (key)
            break;
    }
    if (!key && !platform::gost::available()) {
        bool gostKey = false;
        for (const QByteArray &form : forms.list())
            gostKey = gostKey || isGostKeyFile(pem, form);
        if (gostKey) {
            pem.fill('\0');
            ERR_clear_error();
            throw Ternvik::SignError(platform::gost::unavailableText());
        }
    }
    pem.fill('\0');
    if (!key)
        return nullptr;

    if (!digest.isEmpty()) {
        CachedKey cached;
        cached.path = encodedPath;
        cached.device = st.st_dev;
        cached.inode = st.st_ino;
        cached.size = st.st_size;
        cached.mtimeSec = qint64(st.st_mtim.tv_sec);
        cached.mtimeNsec = qint64(st.st_mtim.tv_nsec);
        cached.passwordDigest = digest;
        EVP_PKEY_up_ref(key.get());
        cached.key.reset(key.get());
        keyCache.keys.push_back(std::move(cached));
    }
    return key;
}

QString OpenSSLSigner::signData(const QByteArray &data)
{
    ERR_clear_error();
    passwordAsked = false;
    const platform::ossl::Pkey key = readKey();
    if (!key) {
        // A pass phrase that was asked for and did not open the key is a wrong pass phrase, whatever
        // OpenSSL says: now and then a wrong one decrypts to garbage that fails only when decoded.
        raiseOpenSslError(__LINE__, passwordAsked);
    }

    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx)
        raiseOpenSslError(__LINE__);

    const QString digestName = hash.toLower();
    usedHash.clear();
    const EVP_MD *md = nullptr;
    const bool gost = platform::gost::isGostKey(key.get());
    if (gost) {
        // A GOST key has one hash of its own; a requested RSA hash cannot apply to it.
        md = platform::gost::digestOfKey(key.get());
        if (!md)
            throw Ternvik::SignError(platform::gost::unavailableText());
    } else if (digestName == QLatin1String("sha256")) {
        md = EVP_sha256();
    } else if (digestName == QLatin1String("sha1")) {
        md = EVP_sha1();
    } else {
        md = EVP_md5();
    }
    usedHash = QString::fromLatin1(OBJ_nid2sn(EVP_MD_get_type(md))).toLower();
    const int rc = EVP_SignInit(ctx.get(), md);
    // The SHA-1 line has always gone without its "=", and log readers match it as it is.
    LogLine(QtInfoMsg) << (md == EVP_sha1() ? QStringLiteral("EVP_SignInit(sha1)")
                                            : QStringLiteral("EVP_SignInit(%1)=").arg(usedHash))
                       << rc;

    const int updated = EVP_SignUpdate(ctx.get(), data.constData(), size_t(data.size()));
    LogLine(QtInfoMsg) << "EVP_SignUpdate=" << updated;

    // Room for the largest signature this key can make.
    const int maxSize = EVP_PKEY_get_size(key.get());
    std::vector<unsigned char> buffer(size_t(maxSize > 0 ? maxSize : 1), 0);
    unsigned int length = static_cast<unsigned int>(buffer.size());
    // A GOST key's engine signs as it always has.
    if (maxSize <= 0
        || !(gost ? EVP_SignFinal(ctx.get(), buffer.data(), &length, key.get()) == 1
                  : signFinal(ctx.get(), md, buffer.data(), &length, key.get())))
        raiseOpenSslError(__LINE__);
    if (length > buffer.size())
        length = static_cast<unsigned int>(buffer.size());

    const QByteArray signature
        = QByteArray(reinterpret_cast<const char *>(buffer.data()), int(length)).toBase64();
    LogLine(QtInfoMsg) << "EVP_SignFinal: " << QString::fromLatin1(signature);
    return QString::fromLatin1(signature);
}

QString OpenSSLSigner::signCades(const QByteArray &data)
{
    ERR_clear_error();
    passwordAsked = false;
    const platform::ossl::Pkey key = readKey();
    if (!key)
        raiseOpenSslError(__LINE__, passwordAsked);
    usedHash.clear();
    const EVP_MD *md = Ternvik::cadesDigest(key.get());
    if (!md)
        throw Ternvik::SignError(platform::gost::unavailableText());

    // The certificate file may carry intermediates after the certificate; "CA" holds the others.
    CertificateEntry entry;
    entry.cert_or_fingerprint = cert;
    QList<platform::CertContext> certificates;
    for (const QSslCertificate &certificate : SignSettings::loadCertificateChain(entry))
        certificates << platform::CertContext::fromQSslCertificate(certificate);
    if (certificates.isEmpty() || certificates.first().isNull())
        throw Ternvik::SignError(tr("Error open file '%1'.").arg(cert));
    const platform::CertContext signer = certificates.takeFirst();
    if (const auto store = platform::CertStore::openSystemStore(QStringLiteral("CA")))
        certificates << store->certificates();

    const QByteArray der
        = Ternvik::makeCadesBes(key.get(), signer, Ternvik::intermediatesOf(signer, certificates), md, data);
    if (der.isEmpty())
        raiseOpenSslError(__LINE__);
    usedHash = Ternvik::digestName(md);
    LogLine(QtInfoMsg) << "CAdES-BES signature made with" << usedHash << "-" << der.size() << "bytes";
    return QString::fromLatin1(der.toBase64());
}

void OpenSSLSigner::raiseOpenSslError(int place, bool badPassword)
{
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text) - 1);
    LogLine(QtInfoMsg) << "OpenSSL ERROR (" << place << "): " << text;

    badPassword = badPassword || isBadPasswordError(code);
    for (unsigned long next = ERR_get_error(); next != 0 && !badPassword; next = ERR_get_error())
        badPassword = isBadPasswordError(next);
    ERR_clear_error();
    if (badPassword)
        throw Ternvik::SignError(QObject::tr("#openssl_bad_password"), true);
    throw Ternvik::SignError(QStringLiteral("OpenSSL: %1 - %2").arg(code).arg(QString::fromLatin1(text)));
}

QVariantMap OpenSSLSigner::getParametersForAnswer()
{
    QVariantMap answer;
    QFile file(cert);
    if (!cert.isEmpty() && file.open(QIODevice::ReadOnly)) {
        const QByteArray body = file.readAll();
        file.close();
        answer.insert(QStringLiteral("cert_body"), QString::fromLatin1(body));
        // Named as the store signer names them, so that a page can tell how to verify.
        platform::CertContext certificate = platform::CertContext::fromPem(body);
        if (certificate.isNull())
            certificate = platform::CertContext::fromDer(body);
        if (!certificate.isNull())
            answer.insert(QStringLiteral("algorithm"), certificate.signatureAlgorithmOid());
    }
    answer.insert(QStringLiteral("provider"), QStringLiteral("OpenSSL"));
    if (!usedHash.isEmpty())
        answer.insert(QStringLiteral("hash"), usedHash);
    return answer;
}

QStringList OpenSSLSigner::signAll(QMap<int, QVariantList> messages)
{
    QStringList signatures;
    for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
        for (const QVariant &message : it.value())
            signatures.append(sign(it.key(), message, QString()));
    }
    return signatures;
}
