/*
 * Carries out one job's signing requests against the certificate store. StoreLookup finds the
 * certificate by fingerprint, StoreSigning acquires its private key and signs, and StoreErrors
 * collects failure texts that `errors` exposes. Each entry loads the certificate and records,
 * without stopping, a time-invalid one. It writes "algorithm" into params, acquires a provider,
 * then signs raw, as detached PKCS#7 or as CAdES-BES, and returns Base64. failures is declared
 * before errors, lookup and signing, which bind to it, so it is built first.
 */
#include "signing/CryptoHelper.h"

#include "logging/LogLine.h"
#include "platform/base/WinError.h"
#include "platform/stores/CryptoProvider.h"
#include "signing/CadesSignature.h"
#include "signing/SignMessage.h"

#include <QTextCodec>

using namespace platform;

namespace {

// Windows error codes are unsigned; callers get them as int (0x80092004 reads negative).
int asResult(quint32 code)
{
    // A zero code becomes -1, so a failure never reads as the 0 of success.
    return code ? int(code) : -1;
}

} // namespace

CryptoHelper::CryptoHelper()
    : errors(failures.texts)
    , codec(Ternvik::windows1251())
    , lookup(failures)
    , signing(failures)
{
}

CryptoHelper::~CryptoHelper() = default;

// Only a QString is encoded as Windows-1251; a QByteArray passes through unchanged and other types
// take QVariant's own conversion.
QByteArray CryptoHelper::messageBytes(const QVariant &message) const
{
    if (message.userType() == QMetaType::QString)
        return codec->fromUnicode(message.toString());
    return message.toByteArray();
}

int CryptoHelper::SignMessages(const QString &fingerprint, const QVariantList &messages,
    QStringList &signatures, QVariantMap &params, int method)
{
    const CertContext context = lookup.loadCertificate(fingerprint);
    // Unlike prepareSingle, this does not open the stores first and returns -1 without reading the
    // last error.
    if (context.isNull()) {
        failures.record(tr("Unable to load certificate"), "CryptoHelper::SignMessages", __LINE__, 1);
        return -1;
    }
    if (!context.isTimeValid())
        failures.record(tr("#not_valid_cert_time"), "CryptoHelper::SignMessages", __LINE__, 1);
    // Set before acquiring the key, since acquireForSigning receives params.
    params[QStringLiteral("algorithm")] = context.signatureAlgorithmOid();
    const auto provider = signing.acquireForSigning(context, params);
    if (!provider) {
        const quint32 code = platform::lastError();
        failures.record(
            tr("CryptAcquireCertificatePrivateKey() failed"), "CryptoHelper::SignMessages", __LINE__, 1);
        return asResult(code);
    }
    // Stops at the first failure, so signatures then holds only the earlier messages' results.
    for (const QVariant &message : messages) {
        QString text;
        bool timedOut = false;
        const bool ok = method == 4 || method == Ternvik::CadesMethod
            ? signMessagePKCS7(context, fingerprint, message, text, &timedOut, method)
            : signMessage(context, fingerprint, message, text, params, provider);
        // Only the PKCS#7 and CAdES path sets timedOut; a raw signature that runs out of time
        // comes back as an empty text.
        if (timedOut)
            return TimeoutResult;
        if (!ok)
            return int(platform::lastError());
        // A raw signature that failed still appends an empty text here, keeping one entry per
        // message.
        signatures << text;
    }
    // Reported only after every message has been signed.
    noteOwnDigest(params);
    return 0;
}

bool CryptoHelper::signMessage(const CertContext &context, const QString &fingerprint,
    const QVariant &message, QString &text, QVariantMap &params,
    const std::shared_ptr<ProviderContext> &provider)
{
    const StoreSigning::RawTexts texts { "CryptoHelper::signMessage",
        tr("Failed to create hash with alg:%1").arg(context.signatureAlgorithmOid()),
        QStringLiteral("Failed to hash data."), QStringLiteral("Failed to get hash size."),
        QStringLiteral("Failed to get hash value."), "Message hash is [", 1, false };
    const StoreSigning::RawResult raw
        = signing.signRaw(context, provider, messageBytes(message), params, texts);
    // A failure before signing returns false, and the caller returns the thread's last error.
    if (!raw.reachedSigning)
        return false;
    if (raw.result == 0) {
        // Bytes and text alike get the Base64 signature.
        text = QString::fromLatin1(raw.signature.toBase64());
        lastFingerprint = fingerprint;
    }
    // A failed or timed-out signature leaves the text empty; the caller treats it as not signed.
    return true;
}

bool CryptoHelper::signMessagePKCS7(const CertContext &context, const QString &fingerprint,
    const QVariant &message, QString &text, bool *timedOut, int method)
{
    QByteArray signature;
    // The same text gives different bytes: CAdES signs its Windows-1251 encoding, PKCS#7 signs
    // QVariant::toByteArray.
    const int result = method == Ternvik::CadesMethod
        ? signing.signCades(context, messageBytes(message), &signature)
        : signing.signPkcs7Detached(context, message.toByteArray(), &signature);
    if (result == TimeoutResult) {
        *timedOut = true;
        return false;
    }
    // The code is restored before and after recordSystemPart, so both it and the caller's
    // platform::lastError() see the signing error, not whatever recording left behind.
    if (result != 0) {
        const quint32 code = platform::lastError();
        failures.record(tr("CryptSignMessage failed"), "CryptoHelper::signMessagePKCS7", __LINE__, 1);
        setLastError(code);
        failures.recordSystemPart("CryptoHelper::signMessagePKCS7", __LINE__, 1);
        setLastError(code);
        return false;
    }
    text = QString::fromLatin1(signature.toBase64());
    lastFingerprint = fingerprint;
    return true;
}

void CryptoHelper::noteOwnDigest(QVariantMap &params) const
{
    // ownDigest is non-empty only when the key used its own GOST hash instead of the requested
    // one.
    if (!signing.ownDigest().isEmpty())
        params[QStringLiteral("hash")] = signing.ownDigest();
}

// Opens the stores, loads the certificate and acquires its key, filling context and provider for
// the caller; returns 0 or the failure's code.
int CryptoHelper::prepareSingle(const QString &fingerprint, const char *operation, QVariantMap &params,
    CertContext *context, std::shared_ptr<ProviderContext> *provider)
{
    lookup.openStores();
    *context = lookup.loadCertificate(fingerprint);
    if (context->isNull()) {
        const quint32 code = platform::lastError();
        failures.record(QStringLiteral("Failed to load certificate."), operation, __LINE__, 2);
        return asResult(code);
    }
    if (!context->isTimeValid())
        failures.record(tr("#not_valid_cert_time"), operation, __LINE__, 1);
    params[QStringLiteral("algorithm")] = context->signatureAlgorithmOid();
    *provider = signing.acquireForSigning(*context, params);
    if (!*provider) {
        const quint32 code = platform::lastError();
        failures.record(QStringLiteral("Failed to acquire certificate private key."), operation, __LINE__, 2);
        return asResult(code);
    }
    return 0;
}

int CryptoHelper::SignMessage(
    const QString &fingerprint, const QByteArray &data, QString &out, QVariantMap &params)
{
    const char *operation = "CryptoHelper::SignMessage";
    CertContext context;
    std::shared_ptr<ProviderContext> provider;
    const int prepared = prepareSingle(fingerprint, operation, params, &context, &provider);
    if (prepared != 0)
        return prepared;
    const StoreSigning::RawTexts texts { operation, QStringLiteral("Failed to create hash object."),
        QStringLiteral("Failed to create hash from data."), QStringLiteral("Failed get hash size."),
        QStringLiteral("Failed get hash value."), "HASH val: [", 2, true };
    const StoreSigning::RawResult raw = signing.signRaw(context, provider, data, params, texts);
    // A failure before signing returns raw.result as is, and so does a timeout; any other non-zero
    // result returns the thread's last error.
    if (!raw.reachedSigning || raw.result == TimeoutResult)
        return raw.result;
    if (raw.result != 0)
        return asResult(platform::lastError());
    out = QString::fromLatin1(raw.signature.toBase64());
    lastFingerprint = fingerprint;
    noteOwnDigest(params);
    return 0;
}

int CryptoHelper::SignMessagePKCS7(
    const QString &fingerprint, const QByteArray &data, QString &out, QVariantMap &params)
{
    const char *operation = "CryptoHelper::SignMessagePKCS7";
    CertContext context;
    std::shared_ptr<ProviderContext> provider;
    const int prepared = prepareSingle(fingerprint, operation, params, &context, &provider);
    if (prepared != 0)
        return prepared;
    QByteArray signature;
    const int result = signing.signPkcs7Detached(context, data, &signature);
    // A timeout is returned unrecorded, and the failure text is left to other causes.
    if (result == TimeoutResult)
        return result;
    if (result != 0) {
        const quint32 code = platform::lastError();
        failures.record(QStringLiteral("Failed to sign message"), operation, __LINE__, 2);
        return asResult(code);
    }
    out = QString::fromLatin1(signature.toBase64());
    lastFingerprint = fingerprint;
    noteOwnDigest(params);
    return 0;
}
