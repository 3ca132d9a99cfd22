#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <memory>

typedef struct x509_st X509;

namespace platform {

class ProviderContext;

// Where the private key of a store certificate lives: the provider (by name and type), the key
// container in it and the key spec (AT_KEYEXCHANGE or AT_SIGNATURE).
struct KeyProvInfo
{
    QString containerName;
    QString providerName;
    quint32 providerType = 0;
    quint32 keySpec = 0;

    bool isNull() const { return providerName.isEmpty() && containerName.isEmpty(); }
    bool operator==(const KeyProvInfo &other) const
    {
        return containerName == other.containerName && providerName == other.providerName
            && providerType == other.providerType && keySpec == other.keySpec;
    }
};

// A certificate as a store hands it out: its DER encoding, the parsed certificate and its
// properties. Copies share one context, so a provider handle cached on it (acquiring the private
// key with the cache flag) is seen by every copy. A default-constructed context is null.
class CertContext
{
public:
    CertContext();
    ~CertContext();
    CertContext(const CertContext &);
    CertContext &operator=(const CertContext &);

    // Parses a DER certificate; a null context (last error CRYPT_E_ASN1_BADTAG) when it is none.
    static CertContext fromDer(const QByteArray &der);
    static CertContext fromQSslCertificate(const QSslCertificate &certificate);
    // The first PEM certificate of the text; null when there is none.
    static CertContext fromPem(const QByteArray &pem);

    bool isNull() const { return !d; }
    explicit operator bool() const { return d != nullptr; }
    bool operator==(const CertContext &other) const;
    bool operator!=(const CertContext &other) const { return !(*this == other); }

    QByteArray der() const;
    QByteArray pem() const;
    QByteArray sha1() const; // CERT_SHA1_HASH_PROP_ID, 20 bytes
    QString sha1Hex() const; // 40 lower-case hexadecimal digits
    QByteArray sha256() const;
    QByteArray md5() const;
    QSslCertificate toQSslCertificate() const; // made once per context, then shared
    X509 *x509() const; // owned by the context
    // Another context of the same certificate, sharing the parsed certificate but with properties of
    // its own: a copy of the key provider info and no cached provider handle.
    CertContext detached() const;

    QString signatureAlgorithmOid() const; // dotted form
    QString publicKeyAlgorithmOid() const; // dotted form
    QDateTime notBefore() const; // UTC
    QDateTime notAfter() const; // UTC
    bool isTimeValid(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    QByteArray serialNumber() const; // big-endian bytes

    // Value of the first name entry with the attribute OID (for example "2.5.4.3") in the
    // subject, or in the issuer; empty when there is none.
    QString nameAttribute(const QString &oid, bool issuer = false) const;
    // The common name, else the organisational unit, organisation or e-mail (a display name).
    QString simpleDisplayName(bool issuer = false) const;
    // One-line RFC 2253 style distinguished name.
    QString subjectText() const;
    QString issuerText() const;

    // The key provider property (CERT_KEY_PROV_INFO_PROP_ID); null when the certificate has none.
    KeyProvInfo keyProvInfo() const;
    void setKeyProvInfo(const KeyProvInfo &info);

    // Provider handle cached by acquiring the private key with the cache flag.
    std::shared_ptr<ProviderContext> cachedProvider() const;
    void setCachedProvider(const std::shared_ptr<ProviderContext> &provider) const;

private:
    struct Data;
    std::shared_ptr<Data> d;
};

// CertOIDToAlgId: the algorithm id of a signature, hash or public key OID; 0 when unknown.
quint32 oidToAlgId(const QString &oid);

} // namespace platform
