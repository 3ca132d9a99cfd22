#pragma once

#include "platform/base/OpenSslOwners.h"
#include "platform/base/Result.h"
#include "platform/stores/CertContext.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace platform {

using EvpPkeyPtr = ossl::Pkey;

class HashObject;

// An acquired provider handle: a provider opened on one key container (or on none, for a verify
// context). Software providers, token providers and test providers implement it. Handles are
// shared (std::shared_ptr): a hash object or a worker thread keeps its provider alive. The key
// operations report failures as values; the Windows-style calls over them (signHash, setParam,
// getParam, createHash and the providers:: functions) set the last error.
class ProviderContext : public std::enable_shared_from_this<ProviderContext>
{
public:
    virtual ~ProviderContext();

    virtual QString providerName() const = 0;
    virtual quint32 providerType() const = 0;
    virtual QString containerName() const = 0;

    // Whether createHash may make a hash object of this algorithm id.
    virtual bool supportsHash(quint32 algId) const = 0;
    // Key spec of the key the container holds (AT_KEYEXCHANGE or AT_SIGNATURE); 0 when none.
    virtual quint32 keySpec() const = 0;
    // The public key of the container; NTE_NO_KEY when it has none, NTE_BAD_KEYSET for a damaged
    // container.
    virtual Result<EvpPkeyPtr> publicKey() const = 0;
    // The private key under keySpec, ready for OpenSSL signing (a token provider hands out a key
    // whose operations run on the token). Fails with NTE_NO_KEY for another spec, SCARD_W_WRONG_CHV
    // for a missing or wrong PIN, NTE_BAD_KEYSET for a damaged container.
    virtual Result<EvpPkeyPtr> privateKey(quint32 keySpec) = 0;
    // Length of a signature by the key under keySpec; 0 (last error set) when there is no such key.
    virtual int signatureLength(quint32 keySpec);
    // PP_SIGNATURE_PIN.
    virtual Status setSignaturePin(const QByteArray &pin) = 0;
    // CryptGenKey: a new RSA key pair of `bits` bits in the container under keySpec. When a
    // signature PIN was set, the stored key is encrypted with it.
    virtual Status generateKey(quint32 keySpec, int bits, bool exportable) = 0;
    // CryptImportKey of a private key into the container under keySpec (encrypted like generateKey).
    virtual Status importKey(EVP_PKEY *key, quint32 keySpec) = 0;

    // CryptSetProvParam / CryptGetProvParam: PP_SIGNATURE_PIN (a NUL-terminated PIN) and PP_NAME
    // (the provider name as NUL-terminated 8-bit text).
    bool setParam(quint32 param, const QByteArray &value);
    bool getParam(quint32 param, QByteArray *value) const;

    // CryptCreateHash: null (last error NTE_BAD_ALGID) when the provider refuses the algorithm.
    std::shared_ptr<HashObject> createHash(quint32 algId);
    // CryptSignHash: PKCS#1 v1.5 over the DigestInfo of the hash value (a GOST key: GOST R 34.10
    // over the hash value), delivered least significant byte first as the Windows call does.
    virtual bool signHash(const HashObject &hash, quint32 keySpec, QByteArray *signature);
};

// A hash object over an OpenSSL digest; it keeps its provider alive.
class HashObject
{
public:
    HashObject(std::shared_ptr<ProviderContext> provider, quint32 algId);
    ~HashObject();
    HashObject(const HashObject &) = delete;
    HashObject &operator=(const HashObject &) = delete;

    bool isValid() const;
    quint32 algId() const { return m_algId; }
    std::shared_ptr<ProviderContext> provider() const { return m_provider; }
    // CryptHashData; fails (NTE_BAD_HASH_STATE) once the value was read.
    bool hashData(const QByteArray &data);
    // CryptGetHashParam HP_HASHSIZE and HP_HASHVAL; reading the value finishes the hash.
    int hashSize() const;
    QByteArray hashValue();

private:
    std::shared_ptr<ProviderContext> m_provider;
    quint32 m_algId;
    ossl::MdCtx m_ctx;
    QByteArray m_value;
    bool m_finished = false;
};

// A cryptographic service provider: a name, a type and the key containers it can open.
//
// A token provider fits as follows: storeCertificates() lists the token certificates that have a
// private key, each with a KeyProvInfo naming the provider and a container that identifies the
// token object; acquireContext opens that object; setSignaturePin logs in; privateKey hands out
// an EVP_PKEY whose private operation runs on the token (or signHash is overridden to sign the
// DigestInfo there). Message signing only needs privateKey, so it works unchanged.
class CryptoProvider
{
public:
    virtual ~CryptoProvider();
    virtual QString name() const = 0;
    virtual quint32 type() const = 0;
    // CryptAcquireContext: flags CRYPT_NEWKEYSET, CRYPT_VERIFYCONTEXT, CRYPT_SILENT. Fails with
    // NTE_BAD_KEYSET for an unknown container, NTE_EXISTS for a new one that exists.
    virtual Result<std::shared_ptr<ProviderContext>> acquireContext(const QString &container, quint32 flags)
        = 0;
    // Certificates with their key provider info that the provider itself contributes to "MY"
    // (token providers); software providers keep theirs in the store folder.
    virtual QList<CertContext> storeCertificates() const;
};

// The process-wide list of providers: the built-in software providers first, then the ones
// registered (a token provider, or a test's own provider).
namespace providers {

void registerProvider(const std::shared_ptr<CryptoProvider> &provider);
void unregisterProvider(const QString &name);
QList<std::shared_ptr<CryptoProvider>> all();
// By name (case-insensitive) and, when type is not 0, type. Null (NTE_PROV_TYPE_NOT_DEF) when none.
std::shared_ptr<CryptoProvider> find(const QString &name, quint32 type = 0);

// CryptAcquireContextW.
std::shared_ptr<ProviderContext> acquireContext(
    const QString &container, const QString &providerName, quint32 providerType, quint32 flags);

// CryptAcquireCertificatePrivateKey: the provider of the certificate's key provider info opened on
// its container, after checking that the container's key belongs to the certificate. With
// CRYPT_ACQUIRE_CACHE_FLAG the handle is cached on the context (and reused). `keySpec` receives the
// key spec. Null with the last error set (CRYPT_E_NO_KEY_PROPERTY, NTE_BAD_KEYSET,
// NTE_BAD_PUBLIC_KEY, ...).
std::shared_ptr<ProviderContext> acquireCertificatePrivateKey(
    const CertContext &certificate, quint32 flags, quint32 *keySpec = nullptr);

// Name of the type-24 software provider that the signing code opens for SHA-256.
extern const char *const EnhancedRsaAesProviderName;
// Name of the type-1 software provider (MD5 and SHA-1 only).
extern const char *const BaseRsaProviderName;
// The GOST providers: type 80 for GOST R 34.10-2012 256-bit keys (and 2001 keys), type 81 for
// 512-bit keys.
extern const char *const GostProviderName;
extern const char *const GostStrongProviderName;

} // namespace providers

// The message digest of a hash algorithm id (null when unknown), and the algorithm id of a hash OID.
const EVP_MD *digestOfAlgId(quint32 algId);

} // namespace platform
