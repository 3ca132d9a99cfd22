#include "platform/tokens/TokenProvider.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/tokens/Pkcs11Module.h"
#include "platform/tokens/Pkcs11ModuleMap.h"
#include "platform/tokens/TokenContext.h"
#include "platform/tokens/TokenObjects.h"
#include "platform/tokens/TokenWorker.h"

#include <p11-kit/p11-kit.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QtDebug>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

const char *const TokenProvider::ProviderName = "PKCS#11 Smart Card and Token Provider";

std::atomic<int> TokenCallLimits::listingMs { 10000 };
std::atomic<int> TokenCallLimits::signingMs { 108000 };

namespace {

// One certificate found on a token, with where its key lives.
struct FoundCertificate
{
    QByteArray der;
    TokenKeyLocation location;
    // No key with its CKA_ID could be seen before login: the token may hide the private key (a key
    // pair written as objects leaves no public key).
    bool keyHidden = false;
};

struct ScanResult
{
    QList<FoundCertificate> certificates;
    // The authority certificates (DER) each token holds for the certificates found on it, by
    // TokenKeyLocation::tokenKey.
    QHash<QString, QList<QByteArray>> tokenCertificates;
    QStringList problems;
    // A blank token in a slot: a software token store keeping a slot free for the next token.
    bool blankToken = false;
};

// The DER subject and issuer names of a DER certificate. Remembered by the certificate's bytes: every
// listing asks again for the same certificates, and decoding one (its public key above all) costs more
// than the rest of its scan.
struct CertificateNames
{
    QByteArray subject;
    QByteArray issuer; // empty for a self-signed certificate
};

CertificateNames namesOf(const QByteArray &der)
{
    static std::mutex mutex;
    static QHash<QByteArray, CertificateNames> known;
    const int maximumKept = 1024;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = known.constFind(der);
        if (found != known.cend())
            return *found;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    const ossl::X509Ptr certificate(d2i_X509(nullptr, &p, der.size()));
    ERR_clear_error();
    CertificateNames names;
    if (certificate) {
        names.subject = ossl::derOf(i2d_X509_NAME, X509_get_subject_name(certificate.get()));
        if (X509_NAME_cmp(X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get()))
            != 0)
            names.issuer = ossl::derOf(i2d_X509_NAME, X509_get_issuer_name(certificate.get()));
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (known.size() >= maximumKept)
        known.clear();
    known.insert(der, names);
    return names;
}

// The authorities a token carries beside the certificates found on it, which link them to a trusted
// root: among every certificate of the token (`held`, DER), those whose subject is the issuer of one
// found, and so on up the chain.
void readTokenAuthorities(
    const QList<QByteArray> &onToken, const QString &path, const CK_TOKEN_INFO &info, ScanResult *result)
{
    const int maximumDepth = 8;
    TokenKeyLocation token;
    token.modulePath = path;
    token.serial = pkcs11Text(info.serialNumber, sizeof info.serialNumber);
    token.label = pkcs11Text(info.label, sizeof info.label);
    QList<QByteArray> pending;
    for (const FoundCertificate &found : qAsConst(result->certificates)) {
        if (found.location.modulePath == token.modulePath && found.location.serial == token.serial
            && found.location.label == token.label)
            pending << found.der;
    }
    QList<QByteArray> &held = result->tokenCertificates[token.tokenKey()];
    QSet<QByteArray> soughtIssuers;
    for (int depth = 0; depth < maximumDepth && !pending.isEmpty(); ++depth) {
        QList<QByteArray> next;
        for (const QByteArray &der : qAsConst(pending)) {
            const QByteArray issuer = namesOf(der).issuer;
            if (issuer.isEmpty() || soughtIssuers.contains(issuer))
                continue;
            soughtIssuers.insert(issuer);
            for (const QByteArray &candidate : onToken) {
                if (namesOf(candidate).subject == issuer && !held.contains(candidate)) {
                    held << candidate;
                    next << candidate;
                }
            }
        }
        pending = next;
    }
}

// Reads the certificates of every present token of the module that have their key pair there. The
// private key may stay hidden until login; its public key (same CKA_ID) then stands for it, and on a
// token that requires login, a certificate with a CKA_ID and no visible key is taken on trust (the
// login looks for its key).
void scanModule(const std::shared_ptr<Pkcs11Module> &module, const QString &path, ScanResult *result)
{
    std::vector<CK_SLOT_ID> slotIds;
    CK_RV rv = module->slotsWithToken(slotIds);
    if (rv != CKR_OK) {
        result->problems << QStringLiteral("C_GetSlotList failed: %1").arg(rv);
        return;
    }
    for (CK_SLOT_ID slot : slotIds) {
        CK_TOKEN_INFO info;
        if ((rv = module->tokenInfo(slot, info)) != CKR_OK) {
            result->problems << QStringLiteral("slot %1: C_GetTokenInfo failed: %2").arg(slot).arg(rv);
            continue;
        }
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) {
            result->blankToken = true;
            continue;
        }
        const std::unique_ptr<Pkcs11Session> session = module->openSession(slot, CKF_SERIAL_SESSION, &rv);
        if (!session) {
            result->problems << QStringLiteral("slot %1: C_OpenSession failed: %2").arg(slot).arg(rv);
            continue;
        }
        const QByteArray label = pkcs11Text(info.label, sizeof info.label);
        TokenListing listing;
        readTokenListing(*session, QString::fromUtf8(label), &listing);
        result->problems << listing.problems;
        TokenKeyLocation token;
        token.modulePath = path;
        token.serial = pkcs11Text(info.serialNumber, sizeof info.serialNumber);
        token.label = label;
        for (const auto &[id, der] : listing.certificates) {
            const bool keyHidden = !listing.keyIds.contains(id);
            if (keyHidden && !(info.flags & CKF_LOGIN_REQUIRED))
                continue;
            FoundCertificate found;
            found.der = der;
            found.location = token;
            found.location.id = id;
            found.keyHidden = keyHidden;
            result->certificates << found;
        }
        readTokenAuthorities(listing.onToken, path, info, result);
    }
}

} // namespace

struct TokenProvider::Private
{
    mutable QMutex mutex;
    mutable QMap<QString, std::shared_ptr<TokenModule>> modules; // by canonical path
    mutable QSet<QString> failed; // paths that did not load, logged once
    mutable bool p11KitRead = false;
    mutable QStringList p11KitPaths;
    // The module files as named, with their canonical paths: resolved once, not at every listing.
    mutable QHash<QString, QString> canonicalPaths;
    bool useP11Kit = true;

    // The certificates (DER) of the last listing by container: what acquireContext opens. Kept
    // apart from the contexts handed out, which carry the provider handles cached on them.
    mutable QHash<QString, QByteArray> listed;
    // The authority certificates of each token at the last listing, by TokenKeyLocation::tokenKey.
    mutable QHash<QString, QList<QByteArray>> tokenCertificates;
    // Token certificates parsed by earlier listings, by DER; the contexts handed out are detached.
    mutable QHash<QByteArray, CertContext> parsed;
};

TokenProvider::TokenProvider()
    : d(new Private)
{
}

TokenProvider::~TokenProvider() = default;

QString TokenProvider::name() const
{
    return QLatin1String(ProviderName);
}

quint32 TokenProvider::type() const
{
    return win::PROV_RSA_FULL;
}

void TokenProvider::setUseP11Kit(bool use)
{
    QMutexLocker lock(&d->mutex);
    d->useP11Kit = use;
}

void TokenProvider::setCallTimeLimits(int listingMs, int signingMs)
{
    TokenCallLimits::listingMs = listingMs;
    TokenCallLimits::signingMs = signingMs;
}

namespace {

// The module files registered with p11-kit (its configuration, the user's included), as p11-kit
// would load them for this program.
QStringList p11KitModulePaths()
{
    QStringList paths;
    CK_FUNCTION_LIST **loaded = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (!loaded) {
        qInfo().noquote() << "No PKCS#11 modules registered with p11-kit:" << p11_kit_message();
        return paths;
    }
    for (CK_FUNCTION_LIST **module = loaded; *module; ++module) {
        char *file = p11_kit_module_get_filename(*module);
        if (file)
            paths << QFile::decodeName(file);
        free(file);
    }
    p11_kit_modules_release(loaded);
    return paths;
}

} // namespace

QList<std::shared_ptr<TokenModule>> TokenProvider::modules() const
{
    QMutexLocker lock(&d->mutex);
    if (d->useP11Kit && !d->p11KitRead) {
        d->p11KitPaths = p11KitModulePaths();
        d->p11KitRead = true;
    }
    QStringList candidates = pkcs11MappedModulePaths();
    if (d->useP11Kit)
        candidates << d->p11KitPaths;
    QList<std::shared_ptr<TokenModule>> result;
    QSet<Pkcs11Module *> seen;
    for (const QString &candidate : qAsConst(candidates)) {
        QString key = d->canonicalPaths.value(candidate);
        if (key.isEmpty()) {
            key = QFileInfo(candidate).canonicalFilePath();
            if (key.isEmpty())
                key = candidate; // not there (yet): looked up again next time
            else
                d->canonicalPaths.insert(candidate, key);
        }
        if (d->failed.contains(key))
            continue;
        std::shared_ptr<TokenModule> entry = d->modules.value(key);
        if (!entry) {
            Pkcs11Module::LoadStatus status = Pkcs11Module::LoadStatus::Loaded;
            QString error;
            QElapsedTimer timer;
            timer.start();
            std::shared_ptr<Pkcs11Module> module = Pkcs11Module::loadFile(key, &status, &error);
            const qint64 loadMs = timer.elapsed();
            if (!module) {
                qWarning().noquote() << "PKCS#11 module" << candidate << "skipped:" << error;
                d->failed.insert(key);
                continue;
            }
            // One module under two file names is one module.
            for (const auto &known : qAsConst(d->modules)) {
                if (known->module == module)
                    entry = known;
            }
            if (!entry) {
                entry = std::make_shared<TokenModule>();
                entry->path = key;
                entry->module = module;
                entry->loaded.start();
                entry->loadMs = loadMs;
                qInfo().noquote() << "PKCS#11 module" << key << "loaded";
            }
            d->modules.insert(key, entry);
        }
        if (!seen.contains(entry->module.get())) {
            seen.insert(entry->module.get());
            result << entry;
        }
    }
    return result;
}

QList<CertContext> TokenProvider::storeCertificates() const
{
    QList<CertContext> result;
    QHash<QString, QByteArray> listed;
    QHash<QString, QList<QByteArray>> tokenCertificates;
    QSet<QByteArray> seen;
    // Every module is scanned at the same time on its own call thread, and the results are taken in
    // the modules' order; a module that does not answer by the deadline is skipped.
    struct Scan
    {
        std::shared_ptr<TokenModule> entry;
        std::shared_ptr<ScanResult> result;
        TokenWorker::Call call;
    };
    const QList<std::shared_ptr<TokenModule>> entries = modules();
    for (const std::shared_ptr<TokenModule> &entry : entries)
        reloadIfIdle(entry);
    std::vector<Scan> scans;
    for (const std::shared_ptr<TokenModule> &entry : entries) {
        std::shared_ptr<Pkcs11Module> module;
        {
            QMutexLocker lock(&d->mutex);
            module = entry->module;
        }
        if (!module)
            continue;
        auto scan = std::make_shared<ScanResult>();
        TokenWorker::Call call = entry->worker.start(
            [module, path = entry->path, scan] { scanModule(module, path, scan.get()); });
        scans.push_back({ entry, std::move(scan), std::move(call) });
    }
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(TokenCallLimits::listingMs);
    for (const Scan &each : scans) {
        const std::shared_ptr<TokenModule> &entry = each.entry;
        const ScanResult *scan = each.result.get();
        if (!entry->worker.wait(each.call, deadline).orLastError()) {
            qWarning().noquote() << "PKCS#11 module" << entry->path << "skipped: it did not answer within"
                                 << TokenCallLimits::listingMs << "ms";
            continue;
        }
        entry->reloadable = scan->blankToken;
        for (auto it = scan->tokenCertificates.cbegin(); it != scan->tokenCertificates.cend(); ++it)
            tokenCertificates[it.key()] += it.value();
        for (const QString &problem : qAsConst(scan->problems))
            qWarning().noquote() << "PKCS#11 module" << entry->path << "-" << problem;
        for (const FoundCertificate &found : qAsConst(scan->certificates)) {
            // One certificate on several tokens (or copied on one) is offered once, and a damaged one is
            // reported once.
            if (seen.contains(found.der))
                continue;
            seen.insert(found.der);
            CertContext context = parsedCertificate(found.der);
            if (context.isNull()) {
                qWarning().noquote() << "Token" << QString::fromUtf8(found.location.label)
                                     << "certificate skipped: it does not parse";
                continue;
            }
            // A certificate with no key in sight that may not sign (an authority's, kept on the token
            // for the chain) is not offered.
            if (found.keyHidden
                && !(X509_get_key_usage(context.x509()) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)))
                continue;
            KeyProvInfo info;
            info.providerName = name();
            info.providerType = type();
            info.containerName = found.location.container();
            info.keySpec = win::AT_KEYEXCHANGE;
            context.setKeyProvInfo(info);
            listed.insert(info.containerName, found.der);
            result << context;
        }
    }
    QMutexLocker lock(&d->mutex);
    d->listed = listed;
    d->tokenCertificates = tokenCertificates;
    return result;
}

QList<CertContext> TokenProvider::sameTokenCertificates(const KeyProvInfo &info) const
{
    TokenKeyLocation location;
    if (info.providerName != name() || !TokenKeyLocation::parse(info.containerName, &location))
        return {};
    QList<QByteArray> ders;
    {
        QMutexLocker lock(&d->mutex);
        ders = d->tokenCertificates.value(location.tokenKey());
    }
    QList<CertContext> result;
    for (const QByteArray &der : qAsConst(ders)) {
        const CertContext context = parsedCertificate(der);
        if (!context.isNull())
            result << context;
    }
    return result;
}

CertContext TokenProvider::parsedCertificate(const QByteArray &der) const
{
    const int maximumParsed = 256;
    QMutexLocker lock(&d->mutex);
    auto found = d->parsed.constFind(der);
    if (found == d->parsed.cend()) {
        if (d->parsed.size() >= maximumParsed)
            d->parsed.clear();
        found = d->parsed.insert(der, CertContext::fromDer(der));
        // Its Qt form too, which every listing hands the pages: the copies share it.
        found->toQSslCertificate();
    }
    return found->detached();
}

void TokenProvider::reloadIfIdle(const std::shared_ptr<TokenModule> &entry) const
{
    QMutexLocker lock(&d->mutex);
    // Only a module nobody else holds (no session, no call, no other user in the process), at most
    // once a second and at most a tenth of the time (a large store takes long to initialise).
    if (!entry->reloadable || !entry->module || entry->module.use_count() != 1
        || entry->loaded.elapsed() < std::max<qint64>(1000, 10 * entry->loadMs))
        return;
    entry->module.reset();
    Pkcs11Module::LoadStatus status = Pkcs11Module::LoadStatus::Loaded;
    QString error;
    QElapsedTimer timer;
    timer.start();
    entry->module = Pkcs11Module::loadFile(entry->path, &status, &error);
    entry->loadMs = timer.elapsed();
    entry->loaded.start();
    qDebug().noquote() << "PKCS#11 module" << entry->path << "initialised afresh in" << entry->loadMs << "ms";
    if (!entry->module) {
        qWarning().noquote() << "PKCS#11 module" << entry->path << "skipped:" << error;
        d->failed.insert(entry->path);
        for (auto it = d->modules.begin(); it != d->modules.end();) {
            if (it.value() == entry)
                it = d->modules.erase(it);
            else
                ++it;
        }
    }
}

Result<std::shared_ptr<ProviderContext>> TokenProvider::acquireContext(
    const QString &container, quint32 flags)
{
    TokenKeyLocation location;
    if ((flags & (win::CRYPT_NEWKEYSET | win::CRYPT_DELETEKEYSET | win::CRYPT_VERIFYCONTEXT))
        || !TokenKeyLocation::parse(container, &location)) {
        return Failure { flags & (win::CRYPT_NEWKEYSET | win::CRYPT_DELETEKEYSET | win::CRYPT_VERIFYCONTEXT)
                ? win::NTE_NOT_SUPPORTED
                : win::NTE_BAD_KEYSET };
    }
    QByteArray der;
    std::shared_ptr<TokenModule> module;
    std::shared_ptr<Pkcs11Module> p11;
    {
        QMutexLocker lock(&d->mutex);
        der = d->listed.value(container);
        module = d->modules.value(location.modulePath);
        if (module)
            p11 = module->module;
    }
    const CertContext certificate = parsedCertificate(der);
    // Only what a listing found can be opened: a container names a key that was seen on a token.
    if (certificate.isNull() || !p11) {
        return Failure { win::NTE_BAD_KEYSET };
    }
    EVP_PKEY *key = X509_get0_pubkey(certificate.x509());
    if (!key || EVP_PKEY_up_ref(key) != 1) {
        return Failure { win::NTE_BAD_PUBLIC_KEY };
    }
    return makeTokenContext(module, p11, location, container, ossl::Pkey(key));
}

TokenPinState TokenProvider::pinState(const KeyProvInfo &info) const
{
    TokenKeyLocation location;
    if (info.providerName != name() || !TokenKeyLocation::parse(info.containerName, &location))
        return TokenPinState::NotOnToken;
    std::shared_ptr<TokenModule> entry;
    std::shared_ptr<Pkcs11Module> p11;
    {
        QMutexLocker lock(&d->mutex);
        entry = d->modules.value(location.modulePath);
        if (entry)
            p11 = entry->module;
    }
    if (!p11)
        return TokenPinState::NotOnToken;
    struct Outcome
    {
        bool found = false;
        CK_FLAGS flags = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool finished = entry->worker
                              .run(
                                  [module = p11, location, outcome] {
                                      CK_SLOT_ID slot = 0;
                                      CK_TOKEN_INFO tokenInfo = {};
                                      outcome->found = findTokenSlot(
                                          *module, location.serial, location.label, &slot, &tokenInfo);
                                      outcome->flags = tokenInfo.flags;
                                  },
                                  TokenCallLimits::listingMs)
                              .orLastError();
    if (!finished || !outcome->found)
        return TokenPinState::NotOnToken;
    if (outcome->flags & CKF_USER_PIN_LOCKED)
        return TokenPinState::Locked;
    if (outcome->flags & CKF_USER_PIN_TO_BE_CHANGED)
        return TokenPinState::MustChange;
    if (outcome->flags & CKF_USER_PIN_FINAL_TRY)
        return TokenPinState::FinalTry;
    if (outcome->flags & CKF_USER_PIN_COUNT_LOW)
        return TokenPinState::CountLow;
    return TokenPinState::Normal;
}

QList<CertContext> sameTokenCertificates(const CertContext &certificate)
{
    if (certificate.isNull())
        return {};
    const KeyProvInfo info = certificate.keyProvInfo();
    for (const auto &provider : providers::all()) {
        if (auto token = std::dynamic_pointer_cast<TokenProvider>(provider)) {
            if (info.providerName == token->name())
                return token->sameTokenCertificates(info);
        }
    }
    return {};
}

TokenPinState tokenPinState(const CertContext &certificate)
{
    if (certificate.isNull())
        return TokenPinState::NotOnToken;
    const KeyProvInfo info = certificate.keyProvInfo();
    for (const auto &provider : providers::all()) {
        if (auto token = std::dynamic_pointer_cast<TokenProvider>(provider)) {
            if (info.providerName == token->name())
                return token->pinState(info);
        }
    }
    return TokenPinState::NotOnToken;
}

} // namespace platform
