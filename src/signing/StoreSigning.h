#pragma once

#include "platform/stores/CertContext.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QVariantMap>

#include <memory>

class StoreErrors;

namespace platform {
class HashObject;
class ProviderContext;
struct SignMessageParams;
} // namespace platform

// Signing with the key of a store certificate for one job, in two pipelines: a raw signature of
// the hash of the bytes, and a whole PKCS#7 message. Every provider call that may block (signing
// a hash, making a message) runs on a worker thread under the time limit. Failures are recorded in
// the job's errors.
class StoreSigning
{
    Q_DECLARE_TR_FUNCTIONS(CryptoHelper)

public:
    // Result of a signing task that did not finish within its time limit.
    static constexpr int TimeoutResult = -256;
    static constexpr int SignTimeoutMs = 108000;

    // What the raw pipeline records and logs; its two callers word their failures differently.
    struct RawTexts
    {
        const char *operation;
        QString noHash; // no hash object could be made (and no whole-message fallback applies)
        QString hashFailed;
        QString sizeFailed;
        QString valueFailed;
        const char *hashLine; // logged before the hash value in hexadecimal
        int severity;
        // The single-message path: logs the provider and hash algorithm first, and keeps the byte
        // order of a Crypto-Pro provider, which already delivers what its callers expect.
        bool singleMessage;
    };

    struct RawResult
    {
        // 0; TimeoutResult; else the platform error of the failing step, -1 without one.
        int result = 0;
        // False when the pipeline stopped before anything was signed.
        bool reachedSigning = false;
        QByteArray signature; // most significant byte first
    };

    explicit StoreSigning(StoreErrors &errors);
    ~StoreSigning();
    StoreSigning(const StoreSigning &) = delete;
    StoreSigning &operator=(const StoreSigning &) = delete;

    // Digest name of raw signatures: "sha256" (exactly) selects SHA-256, anything else SHA-1.
    void setHash(const QString &aHashName) { hashName = aHashName; }

    // Acquires the certificate's key and hands it "password" of params as its PIN; sets "provider".
    // A provider that refuses the PIN (a token: wrong, locked, to be changed, token gone) gives null
    // with the reason recorded.
    std::shared_ptr<platform::ProviderContext> acquireForSigning(
        const platform::CertContext &context, QVariantMap &params);

    // The raw pipeline: chooses the hash, makes the hash object (with the AES-provider and the
    // whole-message fallbacks for SHA-256), hashes the bytes and signs the hash.
    RawResult signRaw(const platform::CertContext &context,
        const std::shared_ptr<platform::ProviderContext> &provider, const QByteArray &bytes,
        const QVariantMap &params, const RawTexts &texts);
    // The PKCS#7 pipeline: a detached SignedData over the bytes with the key's own hash. 0,
    // TimeoutResult, or the platform error (also left as the last error), -1 without one.
    int signPkcs7Detached(const platform::CertContext &context, const QByteArray &data, QByteArray *out);
    // A CAdES-BES signature of the bytes (CadesSignature.h) with the certificate's intermediates from
    // its token and "CA"; ownDigest() names the digest it used. Results as signPkcs7Detached.
    int signCades(const platform::CertContext &context, const QByteArray &data, QByteArray *out);

    // The digest that the last signature used in place of the requested one (a GOST key hashes with
    // its own GOST R 34.11), as OpenSSL's short name; empty when the requested digest was used.
    const QString &ownDigest() const { return lastOwnDigest; }

    // Key OID -> hash OID for detached PKCS#7 signatures; empty for an unknown key type (logged).
    QByteArray GetHashOidByKeyOid(const QByteArray &keyOid) const;
    // The time-limit action of the signing tasks: records the timeout and the process's popup
    // windows. Always true.
    bool CloseSingWindows();

    // The user's text for a PIN the provider refused (or a login that found no key); empty for
    // other errors.
    static QString pinFailureText(quint32 code);

    // The time limit of the signing tasks (SignTimeoutMs unless a test shortens it).
    static void setTaskTimeLimit(int ms);

private:
    struct Task;

    quint32 chooseHashAlgorithm(const platform::CertContext &context, const QVariantMap &params);
    std::shared_ptr<platform::HashObject> createHashWithFallback(const platform::CertContext &context,
        const std::shared_ptr<platform::ProviderContext> &provider, quint32 algId);
    bool GetSha256Hash(
        const platform::CertContext &context, quint32 algId, std::shared_ptr<platform::HashObject> *hash);
    int runTask(const std::shared_ptr<Task> &task, QByteArray *out);
    int runSignHash(const std::shared_ptr<platform::HashObject> &hash, QByteArray *out);
    int runSignMessage(const platform::CertContext &context, const QByteArray &data, QByteArray *out);

    StoreErrors &errors;
    QString hashName;
    QString lastOwnDigest;
    bool notCryptoPro = true;
    QByteArray pin; // the PIN of the current signing job, wiped at destruction
};
