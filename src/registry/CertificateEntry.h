#pragma once

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QString>
#include <QtGlobal>

// Stored as the integer `type` of a registry item.
enum class CertificateType : qint32 {
    OpenSSL = 0, // key_or_name: PEM private key path, cert_or_fingerprint: PEM certificate path
    WindowsCert = 1, // key_or_name: subject common name, cert_or_fingerprint: SHA-1 fingerprint (hex)
};

// One registered signing certificate. cert_or_fingerprint identifies the entry everywhere (combo
// box data, current entry, password cache key); an entry with an empty cert_or_fingerprint is the
// "not found" entry.
struct CertificateEntry
{
    QString key_or_name;
    QString cert_or_fingerprint;
    QString display_name;
    CertificateType type = CertificateType::OpenSSL;

    bool isEmpty() const { return cert_or_fingerprint.isEmpty(); }

    bool operator==(const CertificateEntry &other) const
    {
        return key_or_name == other.key_or_name && cert_or_fingerprint == other.cert_or_fingerprint
            && display_name == other.display_name && type == other.type;
    }
    bool operator!=(const CertificateEntry &other) const { return !(*this == other); }
};

// The fingerprint by which the registry, the signers and the store name a certificate: SHA-1 of its
// DER form as 40 lower-case hexadecimal digits.
inline QString certificateFingerprint(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha1).toHex());
}
