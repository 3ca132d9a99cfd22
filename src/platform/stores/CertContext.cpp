/*
 * Wraps one parsed X.509 certificate and reads its fields through OpenSSL. Every factory ends in
 * fromDer, which accepts only bytes forming exactly one certificate. It stores the DER, its SHA-1
 * and the parsed X509 in a Data block held by shared_ptr. Copies share that block, so key provider
 * info and the cached provider set through one copy are seen by all, while detached() gives an
 * independent block. A null context answers every accessor with an empty value, and oidToAlgId
 * maps dotted OID text to algorithm ids.
 */
#include "platform/stores/CertContext.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/stores/CryptoProvider.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

namespace platform {

namespace ossl {

QString oidText(const ASN1_OBJECT *object)
{
    if (!object)
        return {};
    char buffer[128];
    // no_name=1 asks for the dotted numeric form. A return of 128 or more means the text did not
    // fit, so it is rejected rather than returned cut off.
    const int len = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (len <= 0 || len >= int(sizeof buffer))
        return {};
    return QString::fromLatin1(buffer, len);
}

QString utf8Text(const ASN1_STRING *string)
{
    unsigned char *utf8 = nullptr;
    const int length = string ? ASN1_STRING_to_UTF8(&utf8, string) : -1;
    const Bytes owner(utf8);
    // A null string or a failed conversion gives a null QString rather than an empty one.
    if (length < 0)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
}

} // namespace ossl

struct CertContext::Data
{
    QByteArray der;
    ossl::X509Ptr x509;
    KeyProvInfo keyProvInfo;
    mutable QMutex mutex; // guards the cached provider, which a worker thread may read, and qt
    mutable std::shared_ptr<ProviderContext> cachedProvider;
    mutable QSslCertificate qt;
    QByteArray sha1; // of der
};

CertContext::CertContext() = default;
CertContext::~CertContext() = default;
CertContext::CertContext(const CertContext &) = default;
CertContext &CertContext::operator=(const CertContext &) = default;

CertContext CertContext::fromDer(const QByteArray &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // d2i_X509 moves p past the bytes it consumed, which the check below compares with the end;
    // empty input fails the parse.
    ossl::X509Ptr x509(d2i_X509(nullptr, &p, der.size()));
    // Trailing bytes after the certificate mean the data is not one certificate.
    if (!x509 || p != reinterpret_cast<const unsigned char *>(der.constData()) + der.size()) {
        // OpenSSL's error queue is cleared so this failure does not linger for later callers;
        // setLastError records CRYPT_E_ASN1_BADTAG instead.
        ERR_clear_error();
        setLastError(win::CRYPT_E_ASN1_BADTAG);
        return {};
    }
    CertContext context;
    context.d = std::make_shared<Data>();
    context.d->der = der;
    context.d->sha1 = QCryptographicHash::hash(der, QCryptographicHash::Sha1);
    context.d->x509 = std::move(x509);
    return context;
}

CertContext CertContext::fromQSslCertificate(const QSslCertificate &certificate)
{
    if (certificate.isNull()) {
        setLastError(win::CRYPT_E_ASN1_BADTAG);
        return {};
    }
    return fromDer(certificate.toDer());
}

CertContext CertContext::fromPem(const QByteArray &pem)
{
    ossl::Bio bio = ossl::memoryBio(pem);
    // Only the first certificate in the PEM text is read. It is re-encoded to DER and validated
    // again by fromDer.
    ossl::X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x509) {
        ERR_clear_error();
        setLastError(win::CRYPT_E_ASN1_BADTAG);
        return {};
    }
    const QByteArray der = ossl::derOf(i2d_X509, x509.get());
    // An empty encoding returns a null context without setting an error code.
    if (der.isEmpty())
        return {};
    return fromDer(der);
}

bool CertContext::operator==(const CertContext &other) const
{
    // Two null contexts are equal, and a null and a non-null one are not. Otherwise the DER bytes
    // decide, so separately parsed copies of one certificate compare equal.
    if (!d || !other.d)
        return d == other.d;
    return d->der == other.d->der;
}

QByteArray CertContext::der() const
{
    return d ? d->der : QByteArray();
}

QByteArray CertContext::pem() const
{
    if (!d)
        return {};
    // The whole base64 text goes on a single line between the markers.
    return "-----BEGIN CERTIFICATE-----\n" + d->der.toBase64() + "\n-----END CERTIFICATE-----\n";
}

QByteArray CertContext::sha1() const
{
    return d ? d->sha1 : QByteArray();
}

QString CertContext::sha1Hex() const
{
    return QString::fromLatin1(sha1().toHex());
}

QByteArray CertContext::sha256() const
{
    // SHA-256 and MD5 are hashed anew on each call, while the SHA-1 was stored by fromDer.
    return d ? QCryptographicHash::hash(d->der, QCryptographicHash::Sha256) : QByteArray();
}

QByteArray CertContext::md5() const
{
    return d ? QCryptographicHash::hash(d->der, QCryptographicHash::Md5) : QByteArray();
}

QSslCertificate CertContext::toQSslCertificate() const
{
    if (!d)
        return QSslCertificate();
    // The QSslCertificate is built once on first request and then reused; the mutex keeps
    // concurrent first calls from racing.
    QMutexLocker lock(&d->mutex);
    if (d->qt.isNull())
        d->qt = QSslCertificate(d->der, QSsl::Der);
    return d->qt;
}

CertContext CertContext::detached() const
{
    if (!d)
        return {};
    CertContext copy;
    copy.d = std::make_shared<Data>();
    copy.d->der = d->der;
    copy.d->sha1 = d->sha1;
    // The X509 object is shared, not copied: its reference count is raised first so that the new
    // Data holds its own reference.
    X509_up_ref(d->x509.get());
    copy.d->x509.reset(d->x509.get());
    copy.d->keyProvInfo = d->keyProvInfo;
    // The source's lock guards its cached QSslCertificate while it is copied; the cached provider
    // is not carried over.
    QMutexLocker lock(&d->mutex);
    copy.d->qt = d->qt;
    return copy;
}

X509 *CertContext::x509() const
{
    return d ? d->x509.get() : nullptr;
}

QString CertContext::signatureAlgorithmOid() const
{
    if (!d)
        return {};
    const X509_ALGOR *algorithm = X509_get0_tbs_sigalg(d->x509.get());
    const ASN1_OBJECT *object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return ossl::oidText(object);
}

QString CertContext::publicKeyAlgorithmOid() const
{
    if (!d)
        return {};
    X509_PUBKEY *key = X509_get_X509_PUBKEY(d->x509.get());
    ASN1_OBJECT *object = nullptr;
    if (!key || !X509_PUBKEY_get0_param(&object, nullptr, nullptr, nullptr, key))
        return {};
    return ossl::oidText(object);
}

namespace {

QDateTime asn1TimeToDateTime(const ASN1_TIME *time)
{
    struct tm value = {};
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets below, and the time is taken
    // as UTC. A missing or unconvertible time gives an invalid QDateTime.
    if (!time || !ASN1_TIME_to_tm(time, &value))
        return {};
    return QDateTime(QDate(value.tm_year + 1900, value.tm_mon + 1, value.tm_mday),
        QTime(value.tm_hour, value.tm_min, value.tm_sec), Qt::UTC);
}

QString nameEntryValue(const X509_NAME_ENTRY *entry)
{
    const QString text = ossl::utf8Text(X509_NAME_ENTRY_get_data(entry));
    return text.isNull() ? QString() : text;
}

QString nameText(const X509_NAME *name)
{
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    // RFC 2253 escaping without escaping high-bit bytes keeps UTF-8 text readable. Entries are
    // separated by ", " and use short names, and unknown attribute types are dumped in hex.
    if (!bio
        || X509_NAME_print_ex(bio.get(), name, 0,
               (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN
                   | XN_FLAG_DUMP_UNKNOWN_FIELDS)
            < 0)
        return {};
    return QString::fromUtf8(ossl::bioContents(bio.get()));
}

} // namespace

QDateTime CertContext::notBefore() const
{
    return d ? asn1TimeToDateTime(X509_get0_notBefore(d->x509.get())) : QDateTime();
}

QDateTime CertContext::notAfter() const
{
    return d ? asn1TimeToDateTime(X509_get0_notAfter(d->x509.get())) : QDateTime();
}

bool CertContext::isTimeValid(const QDateTime &now) const
{
    // Both bounds are strict, so at exactly notBefore or notAfter the certificate is not valid; a
    // null context is never valid.
    return d && notBefore() < now && now < notAfter();
}

QByteArray CertContext::serialNumber() const
{
    if (!d)
        return {};
    const ASN1_INTEGER *serial = X509_get0_serialNumber(d->x509.get());
    // Returns the INTEGER's content bytes as OpenSSL stores them, most significant first, with no
    // DER tag or length.
    return QByteArray(
        reinterpret_cast<const char *>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
}

QString CertContext::nameAttribute(const QString &oid, bool issuer) const
{
    if (!d)
        return {};
    const X509_NAME *name
        = issuer ? X509_get_issuer_name(d->x509.get()) : X509_get_subject_name(d->x509.get());
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        // oid must be dotted numeric text, because oidText never returns names. The first matching
        // entry wins, so later values of a repeated attribute are not seen.
        if (ossl::oidText(X509_NAME_ENTRY_get_object(entry)) == oid)
            return nameEntryValue(entry);
    }
    return {};
}

QString CertContext::simpleDisplayName(bool issuer) const
{
    // The attributes are tried in this order and the first non-empty value is returned; if none
    // has one, the result is empty.
    for (const char *oid : { "2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1" }) {
        const QString value = nameAttribute(QLatin1String(oid), issuer);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

QString CertContext::subjectText() const
{
    return d ? nameText(X509_get_subject_name(d->x509.get())) : QString();
}

QString CertContext::issuerText() const
{
    return d ? nameText(X509_get_issuer_name(d->x509.get())) : QString();
}

KeyProvInfo CertContext::keyProvInfo() const
{
    return d ? d->keyProvInfo : KeyProvInfo();
}

void CertContext::setKeyProvInfo(const KeyProvInfo &info)
{
    // On a null context this does nothing; otherwise every copy sharing this Data sees the new
    // info.
    if (d)
        d->keyProvInfo = info;
}

std::shared_ptr<ProviderContext> CertContext::cachedProvider() const
{
    if (!d)
        return {};
    QMutexLocker lock(&d->mutex);
    return d->cachedProvider;
}

// This is const because it only touches the shared mutable cache; a null context ignores it.
void CertContext::setCachedProvider(const std::shared_ptr<ProviderContext> &provider) const
{
    if (!d)
        return;
    QMutexLocker lock(&d->mutex);
    d->cachedProvider = provider;
}

quint32 oidToAlgId(const QString &oid)
{
    static const QHash<QString, quint32> ids = {
        { QStringLiteral("1.2.840.113549.1.1.4"), win::CALG_MD5 },
        { QStringLiteral("1.2.840.113549.1.1.5"), win::CALG_SHA1 },
        { QStringLiteral("1.2.840.113549.1.1.11"), win::CALG_SHA_256 },
        { QStringLiteral("1.2.840.113549.1.1.12"), win::CALG_SHA_384 },
        { QStringLiteral("1.2.840.113549.1.1.13"), win::CALG_SHA_512 },
        { QStringLiteral("1.2.840.10045.4.1"), win::CALG_SHA1 },
        { QStringLiteral("1.2.840.10045.4.3.2"), win::CALG_SHA_256 },
        { QStringLiteral("1.2.840.10045.4.3.3"), win::CALG_SHA_384 },
        { QStringLiteral("1.2.840.10045.4.3.4"), win::CALG_SHA_512 },
        { QStringLiteral("1.2.840.113549.2.5"), win::CALG_MD5 },
        { QStringLiteral("1.3.14.3.2.26"), win::CALG_SHA1 },
        { QStringLiteral("1.3.14.3.2.29"), win::CALG_SHA1 },
        { QStringLiteral("2.16.840.1.101.3.4.2.1"), win::CALG_SHA_256 },
        { QStringLiteral("2.16.840.1.101.3.4.2.2"), win::CALG_SHA_384 },
        { QStringLiteral("2.16.840.1.101.3.4.2.3"), win::CALG_SHA_512 },
        { QStringLiteral("1.2.840.113549.1.1.1"), win::CALG_RSA_KEYX },
        { QStringLiteral("1.2.643.2.2.9"), win::CALG_GR3411 },
        { QStringLiteral("1.2.643.2.2.3"), win::CALG_GR3411 },
        { QStringLiteral("1.2.643.7.1.1.2.2"), win::CALG_GR3411_2012_256 },
        { QStringLiteral("1.2.643.7.1.1.2.3"), win::CALG_GR3411_2012_512 },
        { QStringLiteral("1.2.643.7.1.1.3.2"), win::CALG_GR3411_2012_256 },
        { QStringLiteral("1.2.643.7.1.1.3.3"), win::CALG_GR3411_2012_512 },
    };
    // An OID not in the table gives 0; several OIDs map to the same id.
    return ids.value(oid, 0);
}

} // namespace platform
