#pragma once

#include "platform/stores/CertContext.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <memory>

namespace platform {

// A system certificate store of the current user ("MY", "CA" or "ROOT"), kept as one DER file per
// certificate (named by its lower-case SHA-1) and a properties file beside it under
// stores/<name>/ of the platform root. Every call sees the folder as it is, so two processes see
// each other's changes (a listing is kept between calls only while the stats of the folder and its
// files show it unchanged); writes are atomic. Files that do not parse are skipped, never removed.
class CertStore
{
public:
    // CertOpenSystemStore: "MY", "CA" (intermediate authorities: they help to build chains and are
    // never trusted by themselves) or "ROOT" (any case); null (last error CRYPT_E_NOT_FOUND) otherwise.
    static std::unique_ptr<CertStore> openSystemStore(const QString &name);
    ~CertStore();

    QString name() const { return m_name; }
    QString folder() const { return m_folder; }

    // All certificates in a stable order (order of addition); for "MY" followed by the
    // certificates that providers contribute (token providers).
    QList<CertContext> certificates() const;
    // CERT_FIND_SHA1_HASH; null with last error CRYPT_E_NOT_FOUND.
    CertContext findBySha1(const QByteArray &sha1) const;
    // The same by the fingerprint as text: 40 hexadecimal digits, any case. Any other text names no
    // certificate (null, CRYPT_E_NOT_FOUND).
    CertContext findByFingerprint(const QString &fingerprint) const;

    // CertAddEncodedCertificateToStore with a disposition (win::CERT_STORE_ADD_*). "Replace
    // existing, inherit properties" keeps the key provider info of an entry already there. Adding
    // to "ROOT" also gives browsers' NSS databases the certificate as a server authority.
    bool addEncodedCertificate(const QByteArray &der, quint32 disposition, CertContext *added = nullptr);
    // Sets (or with a null info removes) the key provider info of a stored certificate.
    bool setKeyProvInfo(const QByteArray &sha1, const KeyProvInfo &info);
    // CertDeleteCertificateFromStore; from "ROOT" also from the NSS databases.
    bool deleteCertificate(const CertContext &certificate);

    // Problems met while reading the folder (files skipped), for tools and logs.
    QStringList readProblems() const;

private:
    explicit CertStore(const QString &name);
    struct Entry;
    struct Listing;
    QList<Entry> readEntries() const;
    Listing readListing(const QByteArray &folderPath) const;

    QString m_name;
    QString m_folder;
    bool m_exists = false;
    mutable QStringList m_problems;
};

// Qt's list of system CA certificates on this platform: the default CA list of Qt's TLS configuration
// (the system list in the service) plus the certificates of the "ROOT" store, read afresh at every call,
// so that authorities added or removed with the store tool count at once. Keeps Qt's default list equal
// to the result, which QSslCertificate::verify and TLS then use, and returns it (the same shared list
// while nothing changed). A change of the default list made elsewhere is kept.
QList<QSslCertificate> systemCaCertificates();

} // namespace platform
