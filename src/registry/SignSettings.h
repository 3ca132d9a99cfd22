#pragma once

#include "registry/CertificateEntry.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

// The registry of signing certificates and the signing settings, kept in the application settings
// store (group "SignDialog") together with the local server identity (top-level version, p1, p2).
// One process-wide instance, used from the GUI thread only.
class SignSettings
{
public:
    // The singleton. The first call loads it (migrating the legacy layout once).
    static SignSettings &instance();
    // Reads the registry from the store again (load()), dropping what was read before; the object
    // itself, for use at once.
    SignSettings &reload();

    // A separate object over the same store; initialize() does what the first instance() call does.
    SignSettings() = default;
    void initialize();

    void load();
    void save();
    // Converts the legacy per-kind layout into the Certificates array (only when it is missing).
    void migrateLegacy();

    void setCertificates(
        const QList<CertificateEntry> &list, const QString &currentCert, bool remember, int minutes);
    void setServerIdentity(const QString &aP1, const QString &aP2, int aVersion);

    int count() const;
    CertificateEntry currentEntry() const;
    CertificateEntry entryAt(int index) const;
    CertificateEntry entryByCert(const QString &cert) const;
    // Finds the registered entry whose certificate equals the PEM certificate given.
    bool findByCertificate(const QString &pem, QString &key, QString &cert, CertificateType &type) const;

    // The entry's certificate; null when it cannot be read. Of a certificate file that is its first
    // certificate.
    static QSslCertificate loadCertificate(const CertificateEntry &entry);
    // The entry's certificate followed by the other certificates of its file (the authorities that
    // issued it, as a full-chain file holds them); empty when it cannot be read.
    static QList<QSslCertificate> loadCertificateChain(const CertificateEntry &entry);

    // Appends a WindowsCert entry for a certificate that is in the personal store; false (and no
    // change) when it is not there.
    bool addWindowsCertificate(const QString &pem);
    // Removes the entries of the certificate (by cert_or_fingerprint) and saves; false when there was
    // none.
    bool removeCertificate(const QString &certOrFingerprint);
    // Appends an OpenSSL entry named `displayName`, or after the certificate file's base name when
    // that is empty. Always true.
    bool addKeyFile(const QString &certPath, const QString &keyPath, const QString &displayName = QString());

    // For OpenSSL entries: fills an empty display name from the certificate's common name and the
    // key file name; refuses (false) an entry whose key or certificate file is missing, leaving the
    // reason in display_name.
    static bool completeDisplayName(CertificateEntry &entry);

    // "ternvik.ini" next to the executable, and its one flag sign_dialog/only_token (read anew on
    // every call).
    static QString iniFilePath();
    static int onlyToken();

    // Server identity (top-level keys).
    int version = 0;
    QString p1;
    QString p2;

    QList<CertificateEntry> certificates;
    QString current; // cert_or_fingerprint of the current entry; may name no entry
    bool rememberPassword = false;
    int rememberPasswordMinutes = 0;
};
