#pragma once

#include "platform/stores/CertContext.h"

#include <QCoreApplication>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <vector>

class StoreErrors;

namespace platform {
class CertStore;
class ProviderContext;
} // namespace platform

// The "MY" store for one job: finds certificates by SHA-1 fingerprint (answering repeated lookups
// from what it found), lists those with a usable private key, and adds certificates and test keys.
// Failures are recorded in the job's errors.
class StoreLookup
{
    Q_DECLARE_TR_FUNCTIONS(CryptoHelper)

public:
    explicit StoreLookup(StoreErrors &errors);
    ~StoreLookup();
    StoreLookup(const StoreLookup &) = delete;
    StoreLookup &operator=(const StoreLookup &) = delete;

    // Opens "MY" once.
    void openStores();
    bool hasStores() const { return !stores.empty(); }

    // The store certificate with the SHA-1 fingerprint (any case); null when it is not there
    // (recorded).
    platform::CertContext loadCertificate(const QString &fingerprint);
    QSslCertificate certificate(const QString &fingerprint);
    // Keeps a certificate found elsewhere (the picker) for later lookups.
    void remember(const QString &fingerprint, const platform::CertContext &context);
    // Every certificate of the open stores, in store order.
    QList<platform::CertContext> certificates() const;
    // "MY" certificates whose private key can be acquired, in store order.
    QList<QSslCertificate> certificatesWithPrivateKey();

    // The subject's common name (2.5.4.3), at most 254 characters; empty when there is none.
    static QString commonName(const platform::CertContext &context);
    // PP_NAME of an acquired provider; empty when it cannot be read.
    static QString providerName(const std::shared_ptr<platform::ProviderContext> &provider);
    // The provider name of the certificate's private key; empty when the key cannot be acquired.
    static QString providerNameOfCertificate(const platform::CertContext &context);

    // Adds the certificate to "MY" (an entry already there keeps its key provider info).
    bool addToMyStore(const QSslCertificate &cert);
    // Creates the container "TernvikSignService_test" in the provider and a 2048-bit exchange key
    // in it; true when the key was made.
    static bool testProvider(const QString &providerName, quint32 providerType);
    // A new container of the provider with a 2048-bit exportable exchange key in it; null when the
    // container or the key cannot be made.
    static std::shared_ptr<platform::ProviderContext> newKeyContainer(
        const QString &container, const QString &providerName, quint32 providerType);

private:
    StoreErrors &errors;
    bool storesOpened = false;
    std::vector<std::unique_ptr<platform::CertStore>> stores;
    QMap<QString, platform::CertContext> certCache;
};
