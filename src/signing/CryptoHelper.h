#pragma once

#include "platform/stores/CertContext.h"
#include "signing/StoreErrors.h"
#include "signing/StoreLookup.h"
#include "signing/StoreSigning.h"

#include <QCoreApplication>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QTextCodec;

// What the service does with the certificate store and its providers, for one job: find a
// certificate by SHA-1 fingerprint, list those with a usable private key, sign raw or as detached
// PKCS#7, add one to "MY". Lookups are StoreLookup's, signing StoreSigning's; the certificate picker
// and viewer are the user interface's. Failures are recorded in `errors` and reported by the
// results; nothing throws. Made on the stack, used by one thread.
class CryptoHelper
{
    Q_DECLARE_TR_FUNCTIONS(CryptoHelper)

public:
    static constexpr int TimeoutResult = StoreSigning::TimeoutResult;
    static constexpr int SignTimeoutMs = StoreSigning::SignTimeoutMs;

    CryptoHelper();
    ~CryptoHelper();
    CryptoHelper(const CryptoHelper &) = delete;
    CryptoHelper &operator=(const CryptoHelper &) = delete;

    // Digest name of raw signatures: "sha256" (exactly) selects SHA-256, anything else SHA-1.
    void setHash(const QString &aHashName) { signing.setHash(aHashName); }

    platform::CertContext loadCertificate(const QString &fingerprint)
    {
        return lookup.loadCertificate(fingerprint);
    }
    QSslCertificate certificate(const QString &fingerprint) { return lookup.certificate(fingerprint); }
    QList<QSslCertificate> certificatesWithPrivateKey() { return lookup.certificatesWithPrivateKey(); }
    QString commonName(const platform::CertContext &context) { return StoreLookup::commonName(context); }

    // Signs each message with the key of the certificate. method 4: a detached PKCS#7 signature of
    // QVariant::toByteArray (UTF-8 for text); method 5: a CAdES-BES signature (CadesSignature.h) of
    // the bytes as raw signatures take them; other methods: a raw signature over the hash of the
    // Windows-1251 bytes of a text (else QVariant::toByteArray), most significant byte first.
    // Signatures are Base64. Sets "algorithm" and "provider" in params, and "hash" when the key used
    // its own GOST hash instead of the requested one; reads "password". Result: 0,
    // a Windows error code, -1 for a failure without a code, TimeoutResult when a PKCS#7 signature
    // ran out of time (a raw one that does yields an empty signature).
    int SignMessages(const QString &fingerprint, const QVariantList &messages, QStringList &signatures,
        QVariantMap &params, int method);
    // One raw signature of the bytes (Base64 in out); results as SignMessages.
    int SignMessage(const QString &fingerprint, const QByteArray &data, QString &out, QVariantMap &params);
    // One detached PKCS#7 signature of the bytes (Base64 in out); results as SignMessages.
    int SignMessagePKCS7(
        const QString &fingerprint, const QByteArray &data, QString &out, QVariantMap &params);

    bool addToMyStore(const QSslCertificate &cert) { return lookup.addToMyStore(cert); }
    bool testProvider(const QString &providerName, quint32 providerType)
    {
        return StoreLookup::testProvider(providerName, providerType);
    }
    bool CloseSingWindows() { return signing.CloseSingWindows(); }
    QByteArray GetHashOidByKeyOid(const QByteArray &keyOid) const
    {
        return signing.GetHashOidByKeyOid(keyOid);
    }
    static void setTaskTimeLimit(int ms) { StoreSigning::setTaskTimeLimit(ms); }

private:
    StoreErrors failures;

public:
    // A recorded failure met a refused PIN.
    bool wrongPin() const { return failures.wrongPin; }
    // Texts of the failures recorded so far (the caller may clear it).
    QStringList &errors;
    // Windows-1251.
    QTextCodec *const codec;

private:
    QByteArray messageBytes(const QVariant &message) const;
    void noteOwnDigest(QVariantMap &params) const;
    int prepareSingle(const QString &fingerprint, const char *operation, QVariantMap &params,
        platform::CertContext *context, std::shared_ptr<platform::ProviderContext> *provider);
    bool signMessage(const platform::CertContext &context, const QString &fingerprint,
        const QVariant &message, QString &text, QVariantMap &params,
        const std::shared_ptr<platform::ProviderContext> &provider);
    // method 4: detached PKCS#7; CadesMethod: CAdES-BES of the message's Windows-1251 bytes.
    bool signMessagePKCS7(const platform::CertContext &context, const QString &fingerprint,
        const QVariant &message, QString &text, bool *timedOut, int method);

    StoreLookup lookup;
    StoreSigning signing;
    QString lastFingerprint;
};
