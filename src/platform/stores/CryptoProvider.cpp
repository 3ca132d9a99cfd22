/*
 * Implements the shared parts of the provider model. ProviderContext turns parameter calls and
 * hash signing into OpenSSL operations on the key its subclass supplies, and HashObject wraps one
 * EVP digest that is finalised at the first hashValue call. A process-wide registry lists the
 * providers, and acquireContext chooses one by name or type and asks it for a context.
 * acquireCertificatePrivateKey goes from a certificate's key provider info to such a context,
 * checks that the container's public key is the certificate's, and can cache the context on the
 * certificate. Failures are reported through setLastError with Windows error codes.
 */
#include "platform/stores/CryptoProvider.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/stores/Gost.h"
#include "platform/stores/SoftwareProvider.h"

#include <QMutex>
#include <QMutexLocker>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace platform {

// Maps a CALG hash id to its OpenSSL digest; nullptr for any other id. For the GOST ids it returns
// whatever gost::digestByNid gives, so callers treat nullptr as an unsupported algorithm.
const EVP_MD *digestOfAlgId(quint32 algId)
{
    switch (algId) {
    case win::CALG_MD5:
        return EVP_md5();
    case win::CALG_SHA1:
        return EVP_sha1();
    case win::CALG_SHA_256:
        return EVP_sha256();
    case win::CALG_SHA_384:
        return EVP_sha384();
    case win::CALG_SHA_512:
        return EVP_sha512();
    case win::CALG_GR3411:
        return gost::digestByNid(NID_id_GostR3411_94);
    case win::CALG_GR3411_2012_256:
        return gost::digestByNid(NID_id_GostR3411_2012_256);
    case win::CALG_GR3411_2012_512:
        return gost::digestByNid(NID_id_GostR3411_2012_512);
    default:
        return nullptr;
    }
}

ProviderContext::~ProviderContext() = default;

// The largest signature the key can produce, in bytes; 0 when the key cannot be had, with the last
// error set by privateKey.
int ProviderContext::signatureLength(quint32 keySpec)
{
    const EvpPkeyPtr key = privateKey(keySpec).orLastError();
    return key ? EVP_PKEY_get_size(key.get()) : 0;
}

bool ProviderContext::setParam(quint32 param, const QByteArray &value)
{
    if (param == win::PP_SIGNATURE_PIN) {
        // The PIN arrives as a NUL-terminated string.
        const int end = value.indexOf('\0');
        // Bytes from the first NUL on are dropped, so "1234\0" sets "1234"; a value without a NUL
        // is used whole.
        return setSignaturePin(end < 0 ? value : value.left(end)).orLastError();
    }
    setLastError(win::NTE_BAD_TYPE);
    return false;
}

bool ProviderContext::getParam(quint32 param, QByteArray *value) const
{
    if (!value) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    // Names are returned in the local 8-bit encoding with a trailing NUL, as a C string buffer
    // expects.
    if (param == win::PP_NAME) {
        *value = providerName().toLocal8Bit() + '\0';
        return true;
    }
    if (param == win::PP_CONTAINER) {
        *value = containerName().toLocal8Bit() + '\0';
        return true;
    }
    setLastError(win::NTE_BAD_TYPE);
    return false;
}

std::shared_ptr<HashObject> ProviderContext::createHash(quint32 algId)
{
    // The provider must accept the id and it must map to a digest.
    if (!supportsHash(algId) || !digestOfAlgId(algId)) {
        setLastError(win::NTE_BAD_ALGID);
        return {};
    }
    // The hash holds a shared_ptr to the provider, so the context lives at least as long as the
    // hash. shared_from_this requires that the context itself is owned by a shared_ptr.
    auto hash = std::make_shared<HashObject>(shared_from_this(), algId);
    if (!hash->isValid()) {
        setLastError(win::NTE_FAIL);
        return {};
    }
    return hash;
}

bool ProviderContext::signHash(const HashObject &hash, quint32 keySpec, QByteArray *signature)
{
    if (!signature || !hash.isValid()) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    EvpPkeyPtr key = privateKey(keySpec).orLastError();
    if (!key)
        return false;
    // Only RSA and GOST keys sign; any other key type fails with NTE_BAD_ALGID.
    const bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
    if (!rsa && !gost::isGostKey(key.get())) {
        setLastError(win::NTE_BAD_ALGID);
        return false;
    }
    // hashValue finalises the digest, so after signing, the hash object accepts no more data.
    const QByteArray digest = const_cast<HashObject &>(hash).hashValue();
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t length = 0;
    // A GOST key signs the hash value itself; RSA signs its DigestInfo.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || (rsa
            && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1
                || EVP_PKEY_CTX_set_signature_md(ctx.get(), digestOfAlgId(hash.algId())) != 1))
        || EVP_PKEY_sign(ctx.get(), nullptr, &length,
               reinterpret_cast<const unsigned char *>(digest.constData()), size_t(digest.size()))
            != 1) {
        // The OpenSSL error queue is cleared so this failure does not show up in a later,
        // unrelated OpenSSL call.
        ERR_clear_error();
        setLastError(win::NTE_BAD_KEY_STATE);
        return false;
    }
    QByteArray out(int(length), '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length,
            reinterpret_cast<const unsigned char *>(digest.constData()), size_t(digest.size()))
        != 1) {
        ERR_clear_error();
        setLastError(win::NTE_BAD_KEY_STATE);
        return false;
    }
    // The second call can report a shorter length than the first.
    out.resize(int(length));
    // CryptSignHash delivers the signature least significant byte first (GOST providers too).
    std::reverse(out.begin(), out.end());
    *signature = out;
    return true;
}

HashObject::HashObject(std::shared_ptr<ProviderContext> provider, quint32 algId)
    : m_provider(std::move(provider))
    , m_algId(algId)
{
    // An unknown id, or a failed EVP_DigestInit_ex, leaves m_ctx empty; isValid then reports false
    // and every data call fails.
    const EVP_MD *md = digestOfAlgId(algId);
    if (!md)
        return;
    m_ctx.reset(EVP_MD_CTX_new());
    if (m_ctx && EVP_DigestInit_ex(m_ctx.get(), md, nullptr) != 1)
        m_ctx.reset();
}

HashObject::~HashObject() = default;

bool HashObject::isValid() const
{
    return m_ctx != nullptr;
}

bool HashObject::hashData(const QByteArray &data)
{
    // Data after hashValue is refused with NTE_BAD_HASH_STATE.
    if (!m_ctx || m_finished) {
        setLastError(win::NTE_BAD_HASH_STATE);
        return false;
    }
    if (EVP_DigestUpdate(m_ctx.get(), data.constData(), size_t(data.size())) != 1) {
        setLastError(win::NTE_FAIL);
        return false;
    }
    return true;
}

int HashObject::hashSize() const
{
    const EVP_MD *md = digestOfAlgId(m_algId);
    // Depends only on the algorithm, not on the hash state.
    return md ? EVP_MD_get_size(md) : 0;
}

QByteArray HashObject::hashValue()
{
    if (!m_ctx)
        return {};
    // The first call finalises and keeps the value; later calls return that value unchanged.
    if (!m_finished) {
        unsigned char buffer[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_ctx.get(), buffer, &length) != 1) {
            setLastError(win::NTE_FAIL);
            return {};
        }
        m_value = QByteArray(reinterpret_cast<const char *>(buffer), int(length));
        m_finished = true;
    }
    return m_value;
}

CryptoProvider::~CryptoProvider() = default;

QList<CertContext> CryptoProvider::storeCertificates() const
{
    // By default a provider contributes no certificates to "MY".
    return {};
}

namespace providers {

// Names the built-in registry entries are registered under; find and unregisterProvider compare
// them in any case.
const char *const EnhancedRsaAesProviderName = "Microsoft Enhanced RSA and AES Cryptographic Provider";
const char *const BaseRsaProviderName = "Microsoft Enhanced Cryptographic Provider v1.0";
const char *const GostProviderName = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const char *const GostStrongProviderName
    = "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";

namespace {

// Built on first use with the four software providers, in this order. acquireContext without a
// name takes the first provider of the requested type, so this order decides the default provider
// of each type.
struct Registry
{
    QMutex mutex;
    QList<std::shared_ptr<CryptoProvider>> list;

    Registry()
    {
        list << std::make_shared<SoftwareProvider>(QLatin1String(BaseRsaProviderName), win::PROV_RSA_FULL)
             << std::make_shared<SoftwareProvider>(
                    QLatin1String(EnhancedRsaAesProviderName), win::PROV_RSA_AES)
             << std::make_shared<SoftwareProvider>(QLatin1String(GostProviderName), win::PROV_GOST_2012_256)
             << std::make_shared<SoftwareProvider>(
                    QLatin1String(GostStrongProviderName), win::PROV_GOST_2012_512);
    }
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

// A null provider is ignored. Providers are appended after the built-ins, so find returns a
// built-in of the same name first; duplicate names are not rejected.
void registerProvider(const std::shared_ptr<CryptoProvider> &provider)
{
    if (!provider)
        return;
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.list.append(provider);
}

// Removes every provider of that name, in any case, built-ins included.
void unregisterProvider(const QString &name)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.list.erase(std::remove_if(r.list.begin(), r.list.end(),
                     [&](const std::shared_ptr<CryptoProvider> &p) {
                         return p->name().compare(name, Qt::CaseInsensitive) == 0;
                     }),
        r.list.end());
}

// Returns a copy, so callers iterate without holding the lock; providers registered meanwhile are
// not in it.
QList<std::shared_ptr<CryptoProvider>> all()
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    return r.list;
}

// Type 0 matches any type; otherwise the first provider of that name with that type is returned,
// in registry order.
std::shared_ptr<CryptoProvider> find(const QString &name, quint32 type)
{
    for (const auto &provider : all()) {
        if (provider->name().compare(name, Qt::CaseInsensitive) == 0
            && (type == 0 || provider->type() == type))
            return provider;
    }
    setLastError(win::NTE_PROV_TYPE_NOT_DEF);
    return {};
}

std::shared_ptr<ProviderContext> acquireContext(
    const QString &container, const QString &providerName, quint32 providerType, quint32 flags)
{
    std::shared_ptr<CryptoProvider> provider;
    if (providerName.isEmpty()) {
        // No name: the first provider of the type, as the default provider of a type.
        for (const auto &candidate : all()) {
            if (candidate->type() == providerType) {
                provider = candidate;
                break;
            }
        }
        if (!provider)
            setLastError(win::NTE_PROV_TYPE_NOT_DEF);
    } else {
        provider = find(providerName, providerType);
    }
    if (!provider)
        return {};
    auto acquired = provider->acquireContext(container, flags);
    // CRYPT_DELETEKEYSET: no handle, and no error.
    if (acquired.ok() && !acquired.value())
        setLastError(win::ERROR_SUCCESS);
    return acquired.orLastError();
}

std::shared_ptr<ProviderContext> acquireCertificatePrivateKey(
    const CertContext &certificate, quint32 flags, quint32 *keySpec)
{
    if (certificate.isNull()) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return {};
    }
    const KeyProvInfo info = certificate.keyProvInfo();
    const bool cache = flags & win::CRYPT_ACQUIRE_CACHE_FLAG;
    // A cached context is returned without rereading the key info or comparing public keys again.
    if (cache) {
        if (auto cached = certificate.cachedProvider()) {
            if (keySpec)
                *keySpec = info.keySpec ? info.keySpec : cached->keySpec();
            return cached;
        }
    }
    if (info.isNull()) {
        setLastError(win::CRYPT_E_NO_KEY_PROPERTY);
        return {};
    }
    auto context
        = acquireContext(info.containerName, info.providerName, info.providerType, win::CRYPT_SILENT);
    if (!context)
        return {};
    const EvpPkeyPtr containerKey = context->publicKey().orLastError();
    const EVP_PKEY *certificateKey = X509_get0_pubkey(certificate.x509());
    if (!containerKey) {
        setLastError(win::NTE_BAD_KEYSET);
        return {};
    }
    // EVP_PKEY_eq compares the container's public key with the certificate's, so a container
    // holding another key fails with NTE_BAD_PUBLIC_KEY.
    if (!certificateKey || EVP_PKEY_eq(containerKey.get(), certificateKey) != 1) {
        ERR_clear_error();
        setLastError(win::NTE_BAD_PUBLIC_KEY);
        return {};
    }
    if (keySpec)
        *keySpec = info.keySpec ? info.keySpec : context->keySpec();
    // The cache lives in the certificate's shared data, which every copy sees. Contexts handed out
    // by a store listing are detached, so a later listing does not see it.
    if (cache)
        certificate.setCachedProvider(context);
    return context;
}

} // namespace providers
} // namespace platform
