#pragma once

#include "platform/CertContext.h"

#include <QCoreApplication>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <vector>

class QTextCodec;

namespace platform {
class CertStore;
class HashObject;
class ProviderContext;
} // namespace platform

// Everything the service does with the certificate store and its providers, for one job: find a
// certificate by SHA-1 fingerprint, list those with a usable private key, sign raw or as detached
// PKCS#7, pick or show a certificate, add one to "MY". Failures are recorded in `errors` and
// reported by the results; nothing throws. Made on the stack, used by one thread.
class CryptoHelper
{
    Q_DECLARE_TR_FUNCTIONS(CryptoHelper)

public:
    // Result of a signing task that did not finish within its time limit.
    static constexpr int TimeoutResult = -256;
    static constexpr int SignTimeoutMs = 108000;

    CryptoHelper();
    ~CryptoHelper();
    CryptoHelper(const CryptoHelper &) = delete;
    CryptoHelper &operator=(const CryptoHelper &) = delete;

    // Digest name of raw signatures: "sha256" (exactly) selects SHA-256, anything else SHA-1.
    void setHash(const QString &aHashName);

    // The store certificate with the SHA-1 fingerprint (any case); null when it is not there
    // (recorded). Answers repeated lookups from the cache.
    platform::CertContext loadCertificate(const QString &fingerprint);
    QSslCertificate certificate(const QString &fingerprint);
    // "MY" certificates whose private key can be acquired, in store order.
    QList<QSslCertificate> certificatesWithPrivateKey();
    // The subject's common name (2.5.4.3); empty when there is none.
    QString commonName(const platform::CertContext &context);

    // Signs each message with the key of the certificate. method 4: a detached PKCS#7 signature of
    // QVariant::toByteArray (UTF-8 for text); other methods: a raw signature over the hash of the
    // Windows-1251 bytes of a text (else QVariant::toByteArray), most significant byte first. Signatures are
    // Base64. Sets "algorithm" and "provider" in params; reads "password". Result: 0, a Windows error code,
    // -1 for a failure without a code, TimeoutResult when a signing task ran out of time.
    int SignMessages(const QString &fingerprint, const QVariantList &messages, QStringList &signatures,
        QVariantMap &params, int method);
    // One raw signature of the bytes (Base64 in out); results as SignMessages.
    int SignMessage(const QString &fingerprint, const QByteArray &data, QString &out, QVariantMap &params);
    // One detached PKCS#7 signature of the bytes (Base64 in out); results as SignMessages.
    int SignMessagePKCS7(
        const QString &fingerprint, const QByteArray &data, QString &out, QVariantMap &params);

    // Lets the user pick a "MY" certificate with a private key (with onlyToken: on a token).
    // 0 with the fingerprint and name (common name, else the fingerprint) of the choice;
    // win::ERROR_CANCELLED when the user cancelled (nothing recorded); -1 on a recorded failure.
    int SelectCert(bool onlyToken, QString &fingerprint, QString &name, WId parent = 0);
    // Shows a certificate given as a PEM file path or a fingerprint. error: empty, or the reason
    // it could not be shown.
    void showCertificate(QString &error, WId parent, const QString &pathOrFingerprint);
    // Adds the certificate to "MY" (an entry already there keeps its key provider info).
    bool addToMyStore(const QSslCertificate &cert);
    // Creates the container "TernvikSignService_test" in the provider and a 2048-bit exchange key
    // in it; true when the key was made.
    bool testProvider(const QString &providerName, quint32 providerType);
    // The time-limit action of the signing tasks: records the timeout and the process's popup
    // windows. Always true.
    bool CloseSingWindows();

    // Texts of the failures recorded so far (the caller may clear it).
    QStringList errors;
    // Windows-1251.
    QTextCodec *const codec;

    // Key OID -> hash OID for detached PKCS#7 signatures; empty for an unknown key type (logged).
    QByteArray GetHashOidByKeyOid(const QByteArray &keyOid) const;

    // The time limit of the worker-thread signing tasks (SignTimeoutMs unless a test shortens it).
    static void setTaskTimeLimit(int ms);

private:
    struct TaskState;

    void openStores();
    quint32 addError(const QString &text, const char *operation, int place, int severity);
    void recordError(const QString &text, const char *operation, int place, int severity);
    void recordSystemPart(const char *operation, int place, int severity);
    static QString systemPart(quint32 code);

    QByteArray messageBytes(const QVariant &message) const;
    std::shared_ptr<platform::ProviderContext> acquireForSigning(
        const platform::CertContext &context, QVariantMap &params);
    int prepareSingle(const QString &fingerprint, const char *operation, QVariantMap &params,
        platform::CertContext *context, std::shared_ptr<platform::ProviderContext> *provider);
    bool signMessage(const platform::CertContext &context, const QString &fingerprint,
        const QVariant &message, QString &text, QVariantMap &params,
        const std::shared_ptr<platform::ProviderContext> &provider);
    bool signMessagePKCS7(const platform::CertContext &context, const QString &fingerprint,
        const QVariant &message, QString &text);
    bool signPkcs7Detached(const platform::CertContext &context, const QByteArray &data, QByteArray *out);
    quint32 chooseHashAlgorithm(const platform::CertContext &context, const QVariantMap &params);
    std::shared_ptr<platform::HashObject> createHashWithFallback(const platform::CertContext &context,
        const std::shared_ptr<platform::ProviderContext> &provider, quint32 algId);
    bool GetSha256Hash(
        const platform::CertContext &context, quint32 algId, std::shared_ptr<platform::HashObject> *hash);
    int runSignHash(const std::shared_ptr<platform::HashObject> &hash, QByteArray *out);
    int runSignMessage(const platform::CertContext &context, const QByteArray &data, QByteArray *out);
    int runTask(const std::shared_ptr<TaskState> &state, bool (*task)(TaskState &), QByteArray *out);
    static bool SignHashDetached(TaskState &state);
    static bool SignMessageDetached(TaskState &state);
    QString providerName(const std::shared_ptr<platform::ProviderContext> &provider) const;
    QString providerNameOfCertificate(const platform::CertContext &context);

    bool storesOpened = false;
    int notCryptoPro = 1;
    quint32 signAlgId = 0;
    std::vector<std::unique_ptr<platform::CertStore>> stores;
    QMap<QString, platform::CertContext> certCache;
    QString lastFingerprint;
    QString hashName;
    int lastError = 0;
    QByteArray pin; // the PIN of the current signing job, wiped at destruction
};
