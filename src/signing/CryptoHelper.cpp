#include "signing/CryptoHelper.h"

#include "logging/LogLine.h"
#include "platform/CertStore.h"
#include "platform/CertificateDialogs.h"
#include "platform/CryptoProvider.h"
#include "platform/SignedMessage.h"
#include "platform/WinError.h"
#include "platform/WindowLayer.h"
#include "signing/SafePerformer.h"

#include <QApplication>
#include <QAtomicInt>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QtDebug>

#include <algorithm>

using namespace platform;

namespace {

const char TestContainerName[] = "TernvikSignService_test";
const char AesProviderPrototypeName[] = "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
const char Sha256WithRsaOid[] = "1.2.840.113549.1.1.11";
constexpr qint64 MaxCertificateFileSize = 1 << 20;

QAtomicInt taskTimeLimitMs(CryptoHelper::SignTimeoutMs);

QString keySpecName(quint32 keySpec)
{
    return QLatin1String(keySpec == win::AT_SIGNATURE ? "AT_SIGNATURE" : "AT_KEYEXCHANGE");
}

// The text that addError appends for the calling thread's last error: empty for 0, else the
// code and the system text.
QString systemPartOf(quint32 code)
{
    if (code == 0)
        return {};
    QString part = QStringLiteral("Sys code: ") + QString::number(code);
    const QString text = formatMessage(code).simplified();
    if (!text.isEmpty())
        part += QStringLiteral(". Text: (%1)").arg(text);
    return part;
}

// Logs one recorded failure and returns the last error, as addError does.
quint32 logFailure(const QString &text, const char *operation, int place, int severity)
{
    const quint32 code = lastError();
    const QString placePart = place ? QStringLiteral("[%1]").arg(place) : QString();
    LogLine(severity)
        << QStringLiteral("%1%2: %3%4").arg(QLatin1String(operation), placePart, text, systemPartOf(code));
    return code;
}

// Windows error codes are unsigned; callers get them as int (0x80092004 reads negative).
int asResult(quint32 code)
{
    return code ? int(code) : -1;
}

QByteArray signatureMostSignificantFirst(QByteArray signature)
{
    std::reverse(signature.begin(), signature.end());
    return signature;
}

} // namespace

// What a worker-thread task reads and writes. It is shared with the task, so a task that outlives
// its time limit (and the CryptoHelper) still works on live memory; its late result is dropped.
struct CryptoHelper::TaskState
{
    struct Record
    {
        QString text;
    };

    std::shared_ptr<HashObject> hash; // SignHashDetached
    CertContext cert; // SignMessageDetached
    QByteArray data; // SignMessageDetached
    QByteArray out;
    int lastError = 0;
    QStringList errors;

    void record(const QString &text, const char *operation, int place, int severity)
    {
        logFailure(text, operation, place, severity);
        errors << text;
        if (lastError == 0)
            lastError = -1;
    }
};

void CryptoHelper::setTaskTimeLimit(int ms)
{
    taskTimeLimitMs.storeRelaxed(ms);
}

namespace {

// Looking a codec up by name goes through ICU's alias tables each time; codecs live as long as the
// process, so the lookup is done once.
QTextCodec *windows1251()
{
    static QTextCodec *const codec = QTextCodec::codecForName("windows-1251");
    return codec;
}

} // namespace

CryptoHelper::CryptoHelper()
    : codec(windows1251())
{
    openStores();
}

CryptoHelper::~CryptoHelper()
{
    pin.fill('\0');
}

void CryptoHelper::openStores()
{
    if (storesOpened)
        return;
    if (auto store = CertStore::openSystemStore(QStringLiteral("MY")))
        stores.push_back(std::move(store));
    storesOpened = true;
}

quint32 CryptoHelper::addError(const QString &text, const char *operation, int place, int severity)
{
    return logFailure(text, operation, place, severity);
}

void CryptoHelper::recordError(const QString &text, const char *operation, int place, int severity)
{
    addError(text, operation, place, severity);
    errors << text;
    if (lastError == 0)
        lastError = -1;
}

void CryptoHelper::recordSystemPart(const char *operation, int place, int severity)
{
    recordError(systemPartOf(platform::lastError()), operation, place, severity);
}

QString CryptoHelper::systemPart(quint32 code)
{
    return systemPartOf(code);
}

void CryptoHelper::setHash(const QString &aHashName)
{
    hashName = aHashName;
}

CertContext CryptoHelper::loadCertificate(const QString &fingerprint)
{
    const QString key = fingerprint.toLower();
    const auto cached = certCache.constFind(key);
    if (cached != certCache.constEnd())
        return cached.value();
    const QByteArray sha1 = QByteArray::fromHex(key.toLatin1());
    // A text that is not 40 hexadecimal digits names no certificate (fromHex would skip the rest).
    const bool wellFormed = key.size() == 40 && std::all_of(key.begin(), key.end(), [](QChar c) {
        return QByteArray("0123456789abcdef").contains(char(c.unicode()));
    });
    for (const auto &store : stores) {
        if (!wellFormed)
            break;
        const CertContext context = store->findBySha1(sha1);
        if (!context.isNull()) {
            certCache.insert(key, context);
            return context;
        }
    }
    if (!wellFormed)
        setLastError(win::CRYPT_E_NOT_FOUND);
    recordError(
        tr("Certificate [%1] is not found.").arg(fingerprint), "CryptoHelper::loadCertificate", __LINE__, 1);
    return {};
}

QSslCertificate CryptoHelper::certificate(const QString &fingerprint)
{
    const CertContext context = loadCertificate(fingerprint);
    return context.isNull() ? QSslCertificate() : context.toQSslCertificate();
}

QList<QSslCertificate> CryptoHelper::certificatesWithPrivateKey()
{
    QList<QSslCertificate> result;
    for (const auto &store : stores) {
        for (const CertContext &context : store->certificates()) {
            if (providers::acquireCertificatePrivateKey(context, 0))
                result << context.toQSslCertificate();
        }
    }
    return result;
}

QString CryptoHelper::commonName(const CertContext &context)
{
    return context.nameAttribute(QStringLiteral("2.5.4.3")).left(254);
}

QString CryptoHelper::providerName(const std::shared_ptr<ProviderContext> &provider) const
{
    QByteArray name;
    if (!provider || !provider->getParam(win::PP_NAME, &name))
        return {};
    const int end = name.indexOf('\0');
    return QString::fromLocal8Bit(end < 0 ? name : name.left(end));
}

QString CryptoHelper::providerNameOfCertificate(const CertContext &context)
{
    return providerName(providers::acquireCertificatePrivateKey(context, win::CRYPT_ACQUIRE_CACHE_FLAG));
}

std::shared_ptr<ProviderContext> CryptoHelper::acquireForSigning(
    const CertContext &context, QVariantMap &params)
{
    auto provider = providers::acquireCertificatePrivateKey(context, win::CRYPT_ACQUIRE_CACHE_FLAG);
    if (!provider)
        return {};
    // The PIN goes over as Latin-1 bytes; a missing password sets an empty PIN.
    pin.fill('\0');
    pin = params.value(QStringLiteral("password")).toString().toLatin1();
    provider->setParam(win::PP_SIGNATURE_PIN, pin + '\0');
    params[QStringLiteral("provider")] = providerName(provider);
    return provider;
}

int CryptoHelper::SignMessages(const QString &fingerprint, const QVariantList &messages,
    QStringList &signatures, QVariantMap &params, int method)
{
    const CertContext context = loadCertificate(fingerprint);
    if (context.isNull()) {
        recordError(tr("Unable to load certificate"), "CryptoHelper::SignMessages", __LINE__, 1);
        return -1;
    }
    if (!context.isTimeValid())
        recordError(tr("#not_valid_cert_time"), "CryptoHelper::SignMessages", __LINE__, 1);
    params[QStringLiteral("algorithm")] = context.signatureAlgorithmOid();
    const auto provider = acquireForSigning(context, params);
    if (!provider) {
        const quint32 code = platform::lastError();
        recordError(
            tr("CryptAcquireCertificatePrivateKey() failed"), "CryptoHelper::SignMessages", __LINE__, 1);
        return asResult(code);
    }
    for (const QVariant &message : messages) {
        QString text;
        const bool ok = method == 4 ? signMessagePKCS7(context, fingerprint, message, text)
                                    : signMessage(context, fingerprint, message, text, params, provider);
        if (!ok)
            return int(platform::lastError());
        signatures << text;
    }
    return 0;
}

quint32 CryptoHelper::chooseHashAlgorithm(const CertContext &context, const QVariantMap &params)
{
    signAlgId = oidToAlgId(context.signatureAlgorithmOid());
    notCryptoPro = !params.value(QStringLiteral("provider")).toString().contains(QLatin1String("Crypto-Pro"));
    if (!notCryptoPro)
        return signAlgId ? signAlgId : win::CALG_GR3411;
    return hashName == QLatin1String("sha256") ? win::CALG_SHA_256 : win::CALG_SHA1;
}

std::shared_ptr<HashObject> CryptoHelper::createHashWithFallback(
    const CertContext &context, const std::shared_ptr<ProviderContext> &provider, quint32 algId)
{
    auto hash = provider->createHash(algId);
    if (!hash && algId == win::CALG_SHA_256)
        GetSha256Hash(context, algId, &hash);
    return hash;
}

bool CryptoHelper::GetSha256Hash(const CertContext &context, quint32 algId, std::shared_ptr<HashObject> *hash)
{
    const KeyProvInfo info = context.keyProvInfo();
    if (info.isNull()) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        recordError(QStringLiteral("Failed to get size of context property \"Key Info\""),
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
        recordError(
            QStringLiteral("Failed to acquire any provider."), "CryptoHelper::GetSha256Hash", __LINE__, 2);
        return false;
    }
    // The new handle opens the same container, so it needs the same PIN.
    provider->setParam(win::PP_SIGNATURE_PIN, pin + '\0');
    *hash = provider->createHash(algId);
    if (!*hash)
        recordError(QStringLiteral("Failed to create hash"), "CryptoHelper::GetSha256Hash", __LINE__, 2);
    return *hash != nullptr;
}

QByteArray CryptoHelper::messageBytes(const QVariant &message) const
{
    if (message.userType() == QMetaType::QString)
        return codec->fromUnicode(message.toString());
    return message.toByteArray();
}

bool CryptoHelper::signMessage(const CertContext &context, const QString &fingerprint,
    const QVariant &message, QString &text, QVariantMap &params,
    const std::shared_ptr<ProviderContext> &provider)
{
    const char *operation = "CryptoHelper::signMessage";
    const QByteArray bytes = messageBytes(message);
    const quint32 algId = chooseHashAlgorithm(context, params);
    const auto hash = createHashWithFallback(context, provider, algId);
    QByteArray signature;
    int result = 0;
    if (!hash) {
        if (algId != win::CALG_SHA_256) {
            recordError(tr("Failed to create hash with alg:%1").arg(context.signatureAlgorithmOid()),
                operation, __LINE__, 1);
            return false;
        }
        result = runSignMessage(context, bytes, &signature);
    } else {
        if (!hash->hashData(bytes)) {
            recordError(QStringLiteral("Failed to hash data."), operation, __LINE__, 1);
            return false;
        }
        if (hash->hashSize() <= 0) {
            recordError(QStringLiteral("Failed to get hash size."), operation, __LINE__, 1);
            return false;
        }
        const QByteArray value = hash->hashValue();
        if (value.isEmpty()) {
            recordError(QStringLiteral("Failed to get hash value."), operation, __LINE__, 1);
            return false;
        }
        LogLine(QtInfoMsg) << "Message hash is [" << value.toHex() << "]";
        result = runSignHash(hash, &signature);
        // The hash signature arrives least significant byte first.
        signature = signatureMostSignificantFirst(signature);
    }
    if (result == 0) {
        // Bytes and text alike get the Base64 signature.
        text = QString::fromLatin1(signature.toBase64());
        lastFingerprint = fingerprint;
    }
    // A failed or timed-out signature leaves the text empty; the caller treats it as not signed.
    return true;
}

int CryptoHelper::runTask(const std::shared_ptr<TaskState> &state, bool (*task)(TaskState &), QByteArray *out)
{
    bool timedOut = false;
    STaskData data;
    data.task = [state, task]() { return task(*state); };
    data.onTimeout = [this, &timedOut]() {
        timedOut = true;
        return CloseSingWindows();
    };
    data.timeoutMs = taskTimeLimitMs.loadRelaxed();
    lastError = 0;
    SafePerformer performer;
    performer.perform(data);
    if (timedOut)
        return TimeoutResult;
    // The task has finished: its state is no longer written by anyone else.
    errors << state->errors;
    lastError = state->lastError;
    if (lastError == 0 && out)
        *out = state->out;
    return lastError;
}

int CryptoHelper::runSignHash(const std::shared_ptr<HashObject> &hash, QByteArray *out)
{
    auto state = std::make_shared<TaskState>();
    state->hash = hash;
    return runTask(state, &CryptoHelper::SignHashDetached, out);
}

int CryptoHelper::runSignMessage(const CertContext &context, const QByteArray &data, QByteArray *out)
{
    auto state = std::make_shared<TaskState>();
    state->cert = context;
    state->data = data;
    QByteArray message;
    const int result = runTask(state, &CryptoHelper::SignMessageDetached, &message);
    if (result != 0)
        return result;
    // The fallback makes a whole signed message, but the caller asked for the signature itself.
    // Made without authenticated attributes, its signer's signature is exactly the PKCS#1
    // signature of the message's SHA-256 digest, most significant byte first: deliver that.
    bool signedAttributes = true;
    QByteArray signature;
    if (!firstSignerSignature(message, &signature, &signedAttributes) || signedAttributes) {
        recordError(tr("Failed to sign message."), "CryptoHelper::runSignMessage", __LINE__, 2);
        return lastError;
    }
    *out = signature;
    return 0;
}

bool CryptoHelper::SignHashDetached(TaskState &state)
{
    const char *operation = "CryptoHelper::SignHashDetached";
    const std::shared_ptr<ProviderContext> provider = state.hash->provider();
    // GetSignLength: the length the key of either spec gives.
    quint32 lengthSpec = win::AT_SIGNATURE;
    int length = provider->signatureLength(lengthSpec);
    if (length <= 0) {
        lengthSpec = win::AT_KEYEXCHANGE;
        length = provider->signatureLength(lengthSpec);
    }
    if (length <= 0) {
        state.record(QStringLiteral("Failed get signed length."), "CryptoHelper::GetSignLength", __LINE__, 2);
        length = 0;
    }
    LogLine(QtInfoMsg) << tr("Get length using key %1.").arg(keySpecName(lengthSpec));
    QByteArray signature;
    quint32 keySpec = win::AT_SIGNATURE;
    if (!provider->signHash(*state.hash, keySpec, &signature)) {
        keySpec = win::AT_KEYEXCHANGE;
        if (!provider->signHash(*state.hash, keySpec, &signature)) {
            state.record(tr("Failed to sign detached hash."), operation, __LINE__, 2);
            return false;
        }
    }
    LogLine(QtInfoMsg) << QStringLiteral("Get signing using key %1.").arg(keySpecName(keySpec));
    LogLine(QtInfoMsg) << QStringLiteral("Signature is [%1].").arg(QString::fromLatin1(signature.toHex()));
    state.out = signature;
    return true;
}

bool CryptoHelper::SignMessageDetached(TaskState &state)
{
    SignMessageParams params;
    params.encodingType = win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING;
    params.signer = state.cert;
    params.hashAlgorithmOid = Sha256WithRsaOid;
    params.includedCertificates = { state.cert };
    QByteArray message;
    if (!platform::signMessage(params, false, { state.data }, &message)) {
        state.record(tr("Failed to reserve memmory for signed message."), "CryptoHelper::SignMessageDetached",
            __LINE__, 2);
        return false;
    }
    state.out = message;
    return true;
}

QByteArray CryptoHelper::GetHashOidByKeyOid(const QByteArray &keyOid) const
{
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

bool CryptoHelper::signPkcs7Detached(const CertContext &context, const QByteArray &data, QByteArray *out)
{
    SignMessageParams params;
    params.encodingType = win::PKCS_7_ASN_ENCODING;
    params.signer = context;
    params.hashAlgorithmOid = GetHashOidByKeyOid(context.publicKeyAlgorithmOid().toLatin1());
    return platform::signMessage(params, true, { data }, out);
}

bool CryptoHelper::signMessagePKCS7(
    const CertContext &context, const QString &fingerprint, const QVariant &message, QString &text)
{
    QByteArray signature;
    if (!signPkcs7Detached(context, message.toByteArray(), &signature)) {
        const quint32 code = platform::lastError();
        recordError(tr("CryptSignMessage failed"), "CryptoHelper::signMessagePKCS7", __LINE__, 1);
        setLastError(code);
        recordSystemPart("CryptoHelper::signMessagePKCS7", __LINE__, 1);
        setLastError(code);
        return false;
    }
    text = QString::fromLatin1(signature.toBase64());
    lastFingerprint = fingerprint;
    return true;
}

int CryptoHelper::prepareSingle(const QString &fingerprint, const char *operation, QVariantMap &params,
    CertContext *context, std::shared_ptr<ProviderContext> *provider)
{
    openStores();
    *context = loadCertificate(fingerprint);
    if (context->isNull()) {
        const quint32 code = platform::lastError();
        recordError(QStringLiteral("Failed to load certificate."), operation, __LINE__, 2);
        return asResult(code);
    }
    if (!context->isTimeValid())
        recordError(tr("#not_valid_cert_time"), operation, __LINE__, 1);
    params[QStringLiteral("algorithm")] = context->signatureAlgorithmOid();
    *provider = acquireForSigning(*context, params);
    if (!*provider) {
        const quint32 code = platform::lastError();
        recordError(QStringLiteral("Failed to acquire certificate private key."), operation, __LINE__, 2);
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
    const quint32 algId = chooseHashAlgorithm(context, params);
    LogLine(QtInfoMsg) << operation
                       << " providerName: " << params.value(QStringLiteral("provider")).toString()
                       << " algID=" << algId;
    const auto hash = createHashWithFallback(context, provider, algId);
    QByteArray signature;
    int result = 0;
    if (!hash) {
        if (algId != win::CALG_SHA_256) {
            const quint32 code = platform::lastError();
            recordError(QStringLiteral("Failed to create hash object."), operation, __LINE__, 2);
            return asResult(code);
        }
        result = runSignMessage(context, data, &signature);
    } else {
        if (!hash->hashData(data)) {
            const quint32 code = platform::lastError();
            recordError(QStringLiteral("Failed to create hash from data."), operation, __LINE__, 2);
            return asResult(code);
        }
        if (hash->hashSize() <= 0) {
            const quint32 code = platform::lastError();
            recordError(QStringLiteral("Failed get hash size."), operation, __LINE__, 2);
            return asResult(code);
        }
        const QByteArray value = hash->hashValue();
        if (value.isEmpty()) {
            const quint32 code = platform::lastError();
            recordError(QStringLiteral("Failed get hash value."), operation, __LINE__, 2);
            return asResult(code);
        }
        LogLine(QtInfoMsg) << "HASH val: [" << value.toHex() << "]";
        result = runSignHash(hash, &signature);
        // Crypto-Pro providers already deliver the byte order their callers expect.
        if (result == 0 && notCryptoPro)
            signature = signatureMostSignificantFirst(signature);
    }
    if (result == TimeoutResult)
        return TimeoutResult;
    if (result != 0)
        return asResult(platform::lastError());
    out = QString::fromLatin1(signature.toBase64());
    lastFingerprint = fingerprint;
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
    if (!signPkcs7Detached(context, data, &signature)) {
        const quint32 code = platform::lastError();
        recordError(QStringLiteral("Failed to sign message"), operation, __LINE__, 2);
        return asResult(code);
    }
    out = QString::fromLatin1(signature.toBase64());
    lastFingerprint = fingerprint;
    return 0;
}

int CryptoHelper::SelectCert(bool onlyToken, QString &fingerprint, QString &name, WId parent)
{
    const char *operation = "CryptoHelper::SelectCert";
    openStores();
    fingerprint.clear();
    if (stores.empty())
        return -1;
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        setLastError(win::ERROR_NOT_SUPPORTED);
        recordError(QStringLiteral("Select Certificate UI failed."), operation, __LINE__, 2);
        return -1;
    }
    QList<CertContext> certificates;
    for (const auto &store : stores)
        certificates << store->certificates();
    const auto filter = [this, onlyToken](const CertContext &context) {
        const QString provider = providerNameOfCertificate(context);
        return onlyToken ? provider.contains(QLatin1String("token"), Qt::CaseInsensitive)
                         : !provider.isEmpty();
    };
    const CertContext choice
        = selectCertificate(parent ? QWidget::find(parent) : nullptr, certificates, filter);
    if (choice.isNull()) {
        // The user cancelled: nothing to report.
        setLastError(win::ERROR_CANCELLED);
        return int(win::ERROR_CANCELLED);
    }
    if (!choice.isTimeValid())
        recordError(tr("#not_valid_cert_time"), operation, __LINE__, 1);
    fingerprint = choice.sha1Hex();
    name = commonName(choice);
    if (name.isEmpty())
        name = fingerprint;
    if (!certCache.contains(fingerprint))
        certCache.insert(fingerprint, choice);
    return 0;
}

void CryptoHelper::showCertificate(QString &error, WId parent, const QString &pathOrFingerprint)
{
    error.clear();
    CertContext context;
    const QFileInfo info(pathOrFingerprint);
    if (!pathOrFingerprint.isEmpty() && info.isFile()) {
        QFile file(pathOrFingerprint);
        if (file.open(QIODevice::ReadOnly) && file.size() <= MaxCertificateFileSize)
            context = CertContext::fromPem(file.readAll());
    } else {
        context = loadCertificate(pathOrFingerprint);
    }
    if (context.isNull()) {
        error = tr("#cert_not_valid").arg(pathOrFingerprint);
        return;
    }
    if (!viewCertificate(parent ? QWidget::find(parent) : nullptr, context)
        && platform::lastError() != win::ERROR_CANCELLED)
        error = systemPart(platform::lastError());
}

bool CryptoHelper::addToMyStore(const QSslCertificate &cert)
{
    const char *operation = "CryptoHelper::addToMyStore";
    qInfo().noquote() << "Add to MY store certificate "
            + QString::fromLatin1(cert.digest(QCryptographicHash::Md5).toHex());
    const auto store = CertStore::openSystemStore(QStringLiteral("MY"));
    if (!store) {
        recordError(
            QStringLiteral("Failed to open system certificate store \"MY\"."), operation, __LINE__, 2);
        return false;
    }
    if (cert.isNull()) {
        setLastError(win::CRYPT_E_ASN1_BADTAG);
        recordError(QStringLiteral("Error add certificate to My store."), operation, __LINE__, 2);
        return false;
    }
    if (!store->addEncodedCertificate(
            cert.toDer(), win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)) {
        recordError(QStringLiteral("Error add certificate to My store."), operation, __LINE__, 2);
        return false;
    }
    return true;
}

bool CryptoHelper::testProvider(const QString &providerName, quint32 providerType)
{
    const auto provider = providers::acquireContext(
        QLatin1String(TestContainerName), providerName, providerType, win::CRYPT_NEWKEYSET);
    qDebug() << (provider ? "G" : "E");
    // 2048 bits, exportable (the flags 0x08000001 of the key generation call).
    const bool generated = provider && provider->generateKey(win::AT_KEYEXCHANGE, 2048, true);
    qDebug() << (generated ? "G" : "E");
    return generated;
}

bool CryptoHelper::CloseSingWindows()
{
    const char *operation = "CryptoHelper::CloseSingWindows";
    recordError(QStringLiteral("Sign timeout reached. Close all process windows..."), operation, __LINE__, 1);
    const qint64 ownProcess = QCoreApplication::applicationPid();
    constexpr quint32 popupCaptionVisible = win::WS_POPUP | win::WS_VISIBLE | win::WS_CAPTION;
    for (const WindowInfo &window : windowSnapshot()) {
        if (window.processId != ownProcess || (window.style & popupCaptionVisible) != popupCaptionVisible)
            continue;
        if (!window.className.isEmpty() && !window.className.contains(QLatin1String("QWidget")))
            continue;
        // The windows are only recorded: they are the service's own dialogs, which end themselves.
        recordError(QStringLiteral("Close HWND: %1").arg(window.handle), operation, __LINE__, 1);
    }
    return true;
}
