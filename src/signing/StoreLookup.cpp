/*
 * Looks up certificates in the system "MY" store for one store job and keeps each found context by
 * lower-case fingerprint, so a repeated lookup does not search the store again. Failures go to the
 * StoreErrors passed in. The class also reads the provider names of keys, adds certificates to the
 * MY store and makes new key containers, which testProvider uses to check that a provider can make
 * keys.
 */
#include "signing/StoreLookup.h"

#include "platform/base/WinError.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "signing/StoreErrors.h"

#include <QtDebug>

using namespace platform;

namespace {

const char TestContainerName[] = "TernvikSignService_test";

} // namespace

StoreLookup::StoreLookup(StoreErrors &errors)
    : errors(errors)
{
    openStores();
}

StoreLookup::~StoreLookup() = default;

void StoreLookup::openStores()
{
    // The stores are opened only once; when MY cannot be opened, stores stays empty and every
    // lookup records "not found".
    if (storesOpened)
        return;
    if (auto store = CertStore::openSystemStore(QStringLiteral("MY")))
        stores.push_back(std::move(store));
    storesOpened = true;
}

CertContext StoreLookup::loadCertificate(const QString &fingerprint)
{
    // Lower case, so that "AB12" and "ab12" find the same cache entry.
    const QString key = fingerprint.toLower();
    const auto cached = certCache.constFind(key);
    if (cached != certCache.constEnd())
        return cached.value();
    for (const auto &store : stores) {
        const CertContext context = store->findByFingerprint(key);
        if (!context.isNull()) {
            certCache.insert(key, context);
            return context;
        }
    }
    // Severity 1 is QtWarningMsg; the empty context goes back to the caller.
    errors.record(
        tr("Certificate [%1] is not found.").arg(fingerprint), "CryptoHelper::loadCertificate", __LINE__, 1);
    return {};
}

QSslCertificate StoreLookup::certificate(const QString &fingerprint)
{
    const CertContext context = loadCertificate(fingerprint);
    return context.isNull() ? QSslCertificate() : context.toQSslCertificate();
}

void StoreLookup::remember(const QString &fingerprint, const CertContext &context)
{
    // The first context kept for a fingerprint stays; a later one is not stored.
    if (!certCache.contains(fingerprint))
        certCache.insert(fingerprint, context);
}

QList<CertContext> StoreLookup::certificates() const
{
    QList<CertContext> result;
    for (const auto &store : stores)
        result << store->certificates();
    return result;
}

QList<QSslCertificate> StoreLookup::certificatesWithPrivateKey()
{
    QList<QSslCertificate> result;
    for (const CertContext &context : certificates()) {
        if (providers::acquireCertificatePrivateKey(context, 0))
            result << context.toQSslCertificate();
    }
    return result;
}

QString StoreLookup::commonName(const CertContext &context)
{
    return context.nameAttribute(QStringLiteral("2.5.4.3")).left(254);
}

QString StoreLookup::providerName(const std::shared_ptr<ProviderContext> &provider)
{
    QByteArray name;
    if (!provider || !provider->getParam(win::PP_NAME, &name))
        return {};
    // The name comes back as bytes that may end in a NUL; the text stops at the first NUL, or
    // takes the whole buffer when there is none.
    const int end = name.indexOf('\0');
    return QString::fromLocal8Bit(end < 0 ? name : name.left(end));
}

QString StoreLookup::providerNameOfCertificate(const CertContext &context)
{
    return providerName(providers::acquireCertificatePrivateKey(context, win::CRYPT_ACQUIRE_CACHE_FLAG));
}

bool StoreLookup::addToMyStore(const QSslCertificate &cert)
{
    const char *operation = "CryptoHelper::addToMyStore";
    qInfo().noquote() << "Add to MY store certificate "
            + QString::fromLatin1(cert.digest(QCryptographicHash::Md5).toHex());
    const auto store = CertStore::openSystemStore(QStringLiteral("MY"));
    if (!store) {
        errors.record(
            QStringLiteral("Failed to open system certificate store \"MY\"."), operation, __LINE__, 2);
        return false;
    }
    // The ASN.1 bad-tag code is set as last error first, so that the record logs a system code and
    // part for a null certificate.
    if (cert.isNull()) {
        setLastError(win::CRYPT_E_ASN1_BADTAG);
        errors.record(QStringLiteral("Error add certificate to My store."), operation, __LINE__, 2);
        return false;
    }
    // A certificate already in the store is replaced, keeping the properties it had there.
    if (!store->addEncodedCertificate(
            cert.toDer(), win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)) {
        errors.record(QStringLiteral("Error add certificate to My store."), operation, __LINE__, 2);
        return false;
    }
    return true;
}

bool StoreLookup::testProvider(const QString &providerName, quint32 providerType)
{
    // True only when a container under the fixed test name could be made and a key generated in
    // it.
    return newKeyContainer(QLatin1String(TestContainerName), providerName, providerType) != nullptr;
}

std::shared_ptr<ProviderContext> StoreLookup::newKeyContainer(
    const QString &container, const QString &providerName, quint32 providerType)
{
    const auto provider
        = providers::acquireContext(container, providerName, providerType, win::CRYPT_NEWKEYSET);
    // Logs "G" when the context was acquired and "E" when not; the line after it does the same for
    // the key.
    qDebug() << (provider ? "G" : "E");
    // 2048 bits, exportable (the flags 0x08000001 of the key generation call).
    const bool generated = provider && provider->generateKey(win::AT_KEYEXCHANGE, 2048, true).orLastError();
    qDebug() << (generated ? "G" : "E");
    // The provider is returned only when the key was generated too.
    return generated ? provider : nullptr;
}
