/*
 * Signs with the private key of a store certificate on behalf of one job. The raw pipeline
 * (signRaw) picks a hash algorithm and builds a hash object, falling back first to an AES provider
 * opened on the key's container and then to a whole signed message. It then hashes the bytes and
 * signs the hash. signPkcs7Detached and signCades fill a Task and hand it to runTask, which runs
 * Task::run on a worker under the process-wide time limit in taskTimeLimitMs. acquireForSigning
 * must come first: it stores the PIN that GetSha256Hash reuses and sets the "provider" parameter
 * that chooseHashAlgorithm reads. Each pipeline updates lastOwnDigest for ownDigest().
 */
#include "signing/StoreSigning.h"

#include "logging/LogLine.h"
#include "platform/base/WinError.h"
#include "platform/desktop/WindowLayer.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/Gost.h"
#include "platform/stores/SignedMessage.h"
#include "signing/CadesSignature.h"
#include "signing/SafePerformer.h"
#include "signing/StoreErrors.h"
#include "signing/StoreLookup.h"

#include <QAtomicInt>

#include <openssl/err.h>

#include <algorithm>

using namespace platform;

namespace {

const char AesProviderPrototypeName[] = "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
const char Sha256WithRsaOid[] = "1.2.840.113549.1.1.11";

// It is shared by the whole process and atomic, so setTaskTimeLimit may change it from any thread.
// Each runTask reads it once, when it starts its task.
QAtomicInt taskTimeLimitMs(StoreSigning::SignTimeoutMs);

QString keySpecName(quint32 keySpec)
{
    // Any spec other than AT_SIGNATURE is named AT_KEYEXCHANGE; the name is used only in log
    // lines.
    return QLatin1String(keySpec == win::AT_SIGNATURE ? "AT_SIGNATURE" : "AT_KEYEXCHANGE");
}

// Windows error codes are unsigned; callers get them as int (0x80092004 reads negative).
int asResult(quint32 code)
{
    // A code of 0 becomes -1, so a failure with no platform error still reads as a failure and
    // never as the success value 0.
    return code ? int(code) : -1;
}

// OpenSSL's short name of a GOST R 34.11 hash algorithm; empty for any other.
QString gostDigestName(quint32 algId)
{
    switch (algId) {
    case win::CALG_GR3411:
        return QStringLiteral("md_gost94");
    case win::CALG_GR3411_2012_256:
        return QStringLiteral("md_gost12_256");
    case win::CALG_GR3411_2012_512:
        return QStringLiteral("md_gost12_512");
    default:
        return {};
    }
}

} // namespace

// What a worker-thread task reads and writes: a hash to sign, or a message to make. It is shared
// with the worker, so a task that outlives its time limit (and the job) still works on live memory;
// its late result is dropped.
struct StoreSigning::Task
{
    // It is set only by runSignHash, and its presence selects SignHashDetached in run().
    std::shared_ptr<HashObject> hash;
    SignMessageParams message;
    // It is passed to signMessage and set only by signPkcs7Detached; runSignMessage leaves it
    // false.
    bool detached = false;
    QByteArray data;
    // A CAdES-BES signature of data by message.signer's key, with these intermediates; the digest
    // it used.
    bool cades = false;
    QList<CertContext> intermediates;
    QString cadesDigestName;

    QByteArray out;
    quint32 code = 0; // the platform error of a failed message
    // The worker records its errors here and not in the job's list. runTask merges them only after
    // the task finished, so two threads never write the same list.
    StoreErrors errors;

    bool run()
    {
        // The task type is chosen in this order: cades first, then a hash to sign, else a whole
        // message.
        if (cades)
            return SignCadesDetached();
        return hash ? SignHashDetached() : SignMessageDetached();
    }

    bool SignHashDetached()
    {
        const char *operation = "CryptoHelper::SignHashDetached";
        const std::shared_ptr<ProviderContext> provider = hash->provider();
        // GetSignLength: the length the key of either spec gives.
        quint32 lengthSpec = win::AT_SIGNATURE;
        // The length is probed with the signature key first and then the exchange key. A failure
        // here is only recorded; signing still goes ahead.
        int length = provider->signatureLength(lengthSpec);
        if (length <= 0) {
            lengthSpec = win::AT_KEYEXCHANGE;
            length = provider->signatureLength(lengthSpec);
        }
        if (length <= 0)
            errors.record(
                QStringLiteral("Failed get signed length."), "CryptoHelper::GetSignLength", __LINE__, 2);
        LogLine(QtInfoMsg) << tr("Get length using key %1.").arg(keySpecName(lengthSpec));
        QByteArray signature;
        quint32 keySpec = win::AT_SIGNATURE;
        // Signing tries the two specs in the same order. keySpec keeps the spec that worked so it
        // can be logged.
        if (!provider->signHash(*hash, keySpec, &signature)) {
            keySpec = win::AT_KEYEXCHANGE;
            if (!provider->signHash(*hash, keySpec, &signature)) {
                errors.record(tr("Failed to sign detached hash."), operation, __LINE__, 2);
                return false;
            }
        }
        LogLine(QtInfoMsg) << QStringLiteral("Get signing using key %1.").arg(keySpecName(keySpec));
        LogLine(QtInfoMsg)
            << QStringLiteral("Signature is [%1].").arg(QString::fromLatin1(signature.toHex()));
        out = signature;
        return true;
    }

    bool SignCadesDetached()
    {
        quint32 keySpec = 0;
        const auto provider = providers::acquireCertificatePrivateKey(
            message.signer, win::CRYPT_ACQUIRE_CACHE_FLAG, &keySpec);
        const EvpPkeyPtr key = provider ? provider->privateKey(keySpec).orLastError() : EvpPkeyPtr();
        // Whether the key could not be acquired or could not be read, the reason comes from the
        // last error.
        if (!key) {
            code = platform::lastError();
            return false;
        }
        const EVP_MD *md = Ternvik::cadesDigest(key.get());
        if (!md) {
            // A key for which cadesDigest returns no digest is reported with this provider-missing
            // code.
            code = win::NTE_PROV_DLL_NOT_FOUND;
            return false;
        }
        // A token reports why its signature failed as the last error.
        setLastError(0);
        out = Ternvik::makeCadesBes(key.get(), message.signer, intermediates, md, data);
        if (out.isEmpty()) {
            // This failure leaves no OpenSSL errors queued on the worker thread.
            ERR_clear_error();
            // When the token left no error, NTE_BAD_KEY_STATE is used, so code is never 0 after a
            // failure.
            code = platform::lastError() ? platform::lastError() : win::NTE_BAD_KEY_STATE;
            return false;
        }
        cadesDigestName = Ternvik::digestName(md);
        return true;
    }

    bool SignMessageDetached()
    {
        // The bytes go over as a list with a single element.
        if (platform::signMessage(message, detached, { data }, &out))
            return true;
        code = platform::lastError();
        return false;
    }
};

QString StoreSigning::pinFailureText(quint32 code)
{
    // Codes without a text of their own give an empty string, which acquireForSigning treats as
    // not fatal.
    switch (code) {
    case win::SCARD_W_WRONG_CHV:
        return tr("#token_pin_wrong");
    case win::SCARD_W_CHV_BLOCKED:
        return tr("#token_pin_locked");
    case win::ERROR_PASSWORD_MUST_CHANGE:
        return tr("#token_pin_must_change");
    case win::SCARD_E_NO_SMARTCARD:
        return tr("#token_not_present");
    case win::ERROR_TIMEOUT:
        return tr("#token_not_answering");
    case win::NTE_NO_KEY:
        return tr("#token_key_not_found");
    default:
        return {};
    }
}

void StoreSigning::setTaskTimeLimit(int ms)
{
    // The value orders no other data, so relaxed ordering is enough.
    taskTimeLimitMs.storeRelaxed(ms);
}

StoreSigning::StoreSigning(StoreErrors &errors)
    : errors(errors)
{
}

StoreSigning::~StoreSigning()
{
    // The PIN bytes are overwritten before the buffer is released.
    pin.fill('\0');
}

std::shared_ptr<ProviderContext> StoreSigning::acquireForSigning(
    const CertContext &context, QVariantMap &params)
{
    auto provider = providers::acquireCertificatePrivateKey(context, win::CRYPT_ACQUIRE_CACHE_FLAG);
    if (!provider) {
        // A GOST provider without the GOST module: say why, not only that the key was not acquired.
        if (platform::lastError() == win::NTE_PROV_DLL_NOT_FOUND && !gost::available()) {
            errors.record(gost::unavailableText(), "CryptoHelper::SignMessages", __LINE__, 1);
            // The code is set again after recording, so the caller reads NTE_PROV_DLL_NOT_FOUND.
            setLastError(win::NTE_PROV_DLL_NOT_FOUND);
        }
        return {};
    }
    // The PIN goes over as Latin-1 bytes; a missing password sets an empty PIN.
    pin.fill('\0');
    pin = params.value(QStringLiteral("password")).toString().toLatin1();
    params[QStringLiteral("provider")] = StoreLookup::providerName(provider);
    // The PIN is sent with a terminating zero byte. A refusal whose code has no text in
    // pinFailureText is tolerated, and the provider is still returned.
    if (!provider->setParam(win::PP_SIGNATURE_PIN, pin + '\0')) {
        // A token refuses a PIN at once; such a key cannot sign in this job, and its own text
        // tells the user why.
        const quint32 code = platform::lastError();
        const QString text = pinFailureText(code);
        if (!text.isEmpty()) {
            errors.record(text, "CryptoHelper::acquireForSigning", __LINE__, 1);
            setLastError(code);
            return {};
        }
    }
    return provider;
}

quint32 StoreSigning::chooseHashAlgorithm(const CertContext &context, const QVariantMap &params)
{
    // This algorithm is used only for a Crypto-Pro provider; when it is 0, that provider falls
    // back to CALG_GR3411.
    const quint32 signAlgId = oidToAlgId(context.signatureAlgorithmOid());
    // The value is kept for signRaw's byte-order decision. It depends on the "provider" entry that
    // acquireForSigning wrote into params.
    notCryptoPro = !params.value(QStringLiteral("provider")).toString().contains(QLatin1String("Crypto-Pro"));
    if (!notCryptoPro)
        return signAlgId ? signAlgId : win::CALG_GR3411;
    // The comparison is exact, so a hashName of "SHA256" selects SHA-1.
    return hashName == QLatin1String("sha256") ? win::CALG_SHA_256 : win::CALG_SHA1;
}

std::shared_ptr<HashObject> StoreSigning::createHashWithFallback(
    const CertContext &context, const std::shared_ptr<ProviderContext> &provider, quint32 algId)
{
    auto hash = provider->createHash(algId);
    // Only SHA-256 gets the AES-provider fallback. When GetSha256Hash fails, the hash stays null.
    if (!hash && algId == win::CALG_SHA_256)
        GetSha256Hash(context, algId, &hash);
    return hash;
}

bool StoreSigning::GetSha256Hash(const CertContext &context, quint32 algId, std::shared_ptr<HashObject> *hash)
{
    // The key provider info supplies the container name that the AES provider opens.
    const KeyProvInfo info = context.keyProvInfo();
    if (info.isNull()) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        errors.record(QStringLiteral("Failed to get size of context property \"Key Info\""),
            "CryptoHelper::GetSha256Hash", __LINE__, 2);
        return false;
    }
    auto provider = providers::acquireContext(
        info.containerName, QLatin1String(providers::EnhancedRsaAesProviderName), win::PROV_RSA_AES, 0);
    if (provider) {
        LogLine(QtInfoMsg) << "Acquired context for provider MS_ENH_RSA_AES_PROV";
    } else {
        provider = providers::acquireContext(
            info.containerName, QLatin1String(AesProviderPrototypeName), win::PROV_RSA_AES, 0);
        if (provider)
            LogLine(QtInfoMsg) << "Acquired context for provider MS_ENH_RSA_AES_PROV_XP";
    }
    if (!provider) {
        errors.record(
            QStringLiteral("Failed to acquire any provider."), "CryptoHelper::GetSha256Hash", __LINE__, 2);
        return false;
    }
    // The new handle opens the same container, so it needs the same PIN.
    provider->setParam(win::PP_SIGNATURE_PIN, pin + '\0');
    *hash = provider->createHash(algId);
    if (!*hash)
        errors.record(QStringLiteral("Failed to create hash"), "CryptoHelper::GetSha256Hash", __LINE__, 2);
    return *hash != nullptr;
}

StoreSigning::RawResult StoreSigning::signRaw(const CertContext &context,
    const std::shared_ptr<ProviderContext> &provider, const QByteArray &bytes, const QVariantMap &params,
    const RawTexts &texts)
{
    RawResult raw;
    const quint32 algId = chooseHashAlgorithm(context, params);
    // It is empty for any algorithm that is not GOST, so ownDigest() reports the requested digest
    // as used.
    lastOwnDigest = gostDigestName(algId);
    if (texts.singleMessage)
        LogLine(QtInfoMsg) << texts.operation
                           << " providerName: " << params.value(QStringLiteral("provider")).toString()
                           << " algID=" << algId;
    // It records the text, turns the recorded code into a result, and returns raw with
    // reachedSigning still false.
    const auto failed = [&](const QString &text) {
        const quint32 code = errors.record(text, texts.operation, __LINE__, texts.severity);
        raw.result = asResult(code);
        return raw;
    };
    const auto hash = createHashWithFallback(context, provider, algId);
    if (!hash) {
        // Any algorithm other than SHA-256 stops here. Only a SHA-256 request goes on to sign the
        // whole message.
        if (algId != win::CALG_SHA_256)
            return failed(texts.noHash);
        // No SHA-256 hash object at all: the whole message is signed instead.
        raw.reachedSigning = true;
        // reachedSigning is set before the message task runs, because a provider may already have
        // been asked to sign even if the task fails.
        raw.result = runSignMessage(context, bytes, &raw.signature);
        return raw;
    }
    if (!hash->hashData(bytes))
        return failed(texts.hashFailed);
    // A hash size of zero or less counts as a failed step even though hashing succeeded.
    if (hash->hashSize() <= 0)
        return failed(texts.sizeFailed);
    const QByteArray value = hash->hashValue();
    if (value.isEmpty())
        return failed(texts.valueFailed);
    LogLine(QtInfoMsg) << texts.hashLine << value.toHex() << "]";
    raw.reachedSigning = true;
    raw.result = runSignHash(hash, &raw.signature);
    // The hash signature arrives least significant byte first.
    if (raw.result == 0 && (notCryptoPro || !texts.singleMessage))
        std::reverse(raw.signature.begin(), raw.signature.end());
    return raw;
}

int StoreSigning::runTask(const std::shared_ptr<Task> &task, QByteArray *out)
{
    bool timedOut = false;
    STaskData data;
    // The lambda holds its own shared_ptr, so the task stays alive if the worker runs on past the
    // timeout.
    data.task = [task]() { return task->run(); };
    data.onTimeout = [this, &timedOut]() {
        timedOut = true;
        return CloseSingWindows();
    };
    data.timeoutMs = taskTimeLimitMs.loadRelaxed();
    SafePerformer performer;
    const bool ok = performer.perform(data);
    // After a timeout the task's errors and output are left alone, since the worker may still be
    // writing them.
    if (timedOut)
        return TimeoutResult;
    // The task has finished: its state is no longer written by anyone else.
    errors.texts << task->errors.texts;
    if (!ok) {
        setLastError(task->code);
        // Setting -1 makes sure the job shows a nonzero last error even when the task's code was
        // 0.
        if (errors.lastError == 0)
            errors.lastError = -1;
        return -1;
    }
    *out = task->out;
    return 0;
}

int StoreSigning::runSignHash(const std::shared_ptr<HashObject> &hash, QByteArray *out)
{
    auto task = std::make_shared<Task>();
    task->hash = hash;
    return runTask(task, out);
}

int StoreSigning::runSignMessage(const CertContext &context, const QByteArray &data, QByteArray *out)
{
    auto task = std::make_shared<Task>();
    task->message.encodingType = win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING;
    task->message.signer = context;
    // The hash OID is fixed to SHA-256 with RSA, because this fallback runs only for SHA-256
    // requests.
    task->message.hashAlgorithmOid = Sha256WithRsaOid;
    task->message.includedCertificates = { context };
    task->data = data;
    QByteArray message;
    const int result = runTask(task, &message);
    if (result == TimeoutResult)
        return result;
    if (result != 0) {
        errors.record(tr("Failed to reserve memmory for signed message."),
            "CryptoHelper::SignMessageDetached", __LINE__, 2);
        return result;
    }
    // The fallback makes a whole signed message, but the caller asked for the signature itself.
    // Made without authenticated attributes, its signer's signature is exactly the PKCS#1
    // signature of the message's SHA-256 digest, most significant byte first: deliver that.
    bool signedAttributes = true;
    QByteArray signature;
    // signedAttributes starts as true, so a signature that could not be read as unsigned-attribute
    // counts as a failure.
    if (!firstSignerSignature(message, &signature, &signedAttributes) || signedAttributes) {
        errors.record(tr("Failed to sign message."), "CryptoHelper::runSignMessage", __LINE__, 2);
        return -1;
    }
    *out = signature;
    return 0;
}

int StoreSigning::signPkcs7Detached(const CertContext &context, const QByteArray &data, QByteArray *out)
{
    auto task = std::make_shared<Task>();
    task->message.encodingType = win::PKCS_7_ASN_ENCODING;
    task->message.signer = context;
    // The OID is empty for an unknown key type, and that empty OID is passed on to the task as it
    // is.
    task->message.hashAlgorithmOid = GetHashOidByKeyOid(context.publicKeyAlgorithmOid().toLatin1());
    lastOwnDigest = gostDigestName(oidToAlgId(QString::fromLatin1(task->message.hashAlgorithmOid)));
    task->detached = true;
    task->data = data;
    const int result = runTask(task, out);
    // On failure, the task's own platform code is returned; a code of 0 becomes -1.
    return result == 0 || result == TimeoutResult ? result : asResult(task->code);
}

int StoreSigning::signCades(const CertContext &context, const QByteArray &data, QByteArray *out)
{
    auto task = std::make_shared<Task>();
    task->cades = true;
    task->message.signer = context;
    task->intermediates = Ternvik::storeIntermediatesOf(context);
    task->data = data;
    const int result = runTask(task, out);
    // lastOwnDigest changes only on success; after a failure it keeps its previous value.
    if (result == 0)
        lastOwnDigest = task->cadesDigestName;
    return result == 0 || result == TimeoutResult ? result : asResult(task->code);
}

QByteArray StoreSigning::GetHashOidByKeyOid(const QByteArray &keyOid) const
{
    // Three key OIDs map to fixed hash OIDs whatever hashName says.
    if (keyOid == "1.2.643.2.2.19")
        return "1.2.643.2.2.9";
    if (keyOid == "1.2.643.7.1.1.1.1")
        return "1.2.643.7.1.1.2.2";
    if (keyOid == "1.2.643.7.1.1.1.2")
        return "1.2.643.7.1.1.2.3";
    // RSA and EC keys sign with the requested digest.
    if (keyOid == "1.2.840.113549.1.1.1" || keyOid == "1.2.840.10045.2.1")
        return hashName == QLatin1String("sha256") ? "2.16.840.1.101.3.4.2.1" : "1.3.14.3.2.26";
    LogLine(QtWarningMsg) << "GetHashOidByKeyOid"
                          << "Error detect hash type: '" << keyOid << "'.";
    return {};
}

bool StoreSigning::CloseSingWindows()
{
    const char *operation = "CryptoHelper::CloseSingWindows";
    errors.record(
        QStringLiteral("Sign timeout reached. Close all process windows..."), operation, __LINE__, 1);
    const qint64 ownProcess = QCoreApplication::applicationPid();
    // A window must have all three style bits to count.
    constexpr quint32 popupCaptionVisible = win::WS_POPUP | win::WS_VISIBLE | win::WS_CAPTION;
    for (const WindowInfo &window : windowSnapshot()) {
        if (window.processId != ownProcess || (window.style & popupCaptionVisible) != popupCaptionVisible)
            continue;
        // A window with an empty class name is also recorded.
        if (!window.className.isEmpty() && !window.className.contains(QLatin1String("QWidget")))
            continue;
        // The windows are only recorded: they are the service's own dialogs, which end themselves.
        errors.record(QStringLiteral("Close HWND: %1").arg(window.handle), operation, __LINE__, 1);
    }
    return true;
}
