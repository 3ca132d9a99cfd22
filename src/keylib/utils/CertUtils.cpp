/*
 * Turns certificate ASN.1 times into UTC QDateTime values and reads the common name from a PEM
 * certificate file. CertTime::set keeps a copy of the time together with its parsed value, and
 * certTimeToDateTime returns only that value. certificateFileCommonName returns an empty QString
 * when the file, the PEM or the name cannot be read.
 */
#include "keylib/utils/CertUtils.h"

#include "platform/base/OpenSslOwners.h"

#include <QDir>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace Keylib {

CertTime::CertTime() = default;
CertTime::~CertTime() = default;

// Both members are cleared first, so a failed call leaves a null time and an invalid QDateTime; -1
// is returned only when copying or converting fails.
int CertTime::set(const ASN1_TIME *time)
{
    m_dateTime = QDateTime();
    m_time.reset();
    if (!time)
        return -1;
    m_time.reset(ASN1_STRING_dup(time));
    if (!m_time)
        return -1;

    // The generalized form has a four-digit year for UTCTime input as well, so only one layout
    // needs parsing.
    platform::ossl::Asn1Time generalized(ASN1_TIME_to_generalizedtime(m_time.get(), nullptr));
    if (!generalized)
        return -1;
    const QString text
        = QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(generalized.get())),
            ASN1_STRING_length(generalized.get()));
    generalized.reset();

    if (text == QLatin1String("99991231235959Z")) {
        // This sentinel value maps to epoch zero, UTC.
        m_dateTime = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    } else {
        // "yyyyMMddHHmmss'Z'", read as UTC directly: parsing it as a local time first would lose
        // the times that fall into a daylight-saving gap.
        if (text.size() == 15 && text.endsWith(QLatin1Char('Z'))) {
            // Example: "20240310023000Z" gives 2024-03-10 and 02:30:00 UTC; any other length or
            // ending leaves the value invalid while set still returns 0.
            const QDate date = QDate::fromString(text.left(8), QStringLiteral("yyyyMMdd"));
            const QTime clock = QTime::fromString(text.mid(8, 6), QStringLiteral("HHmmss"));
            if (date.isValid() && clock.isValid())
                m_dateTime = QDateTime(date, clock, Qt::UTC);
        }
    }
    return 0;
}

QDateTime certTimeToDateTime(const ASN1_TIME *time)
{
    CertTime holder;
    // The result code is ignored; on failure the invalid QDateTime is returned.
    holder.set(time);
    return holder.dateTime();
}

QString certificateFileCommonName(const QString &path)
{
    using namespace platform::ossl;
    Bio bio(BIO_new_file(QDir::toNativeSeparators(path).toLocal8Bit().constData(), "r"));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Clears errors queued by a missing file or bad PEM; the empty result reports the failure.
    ERR_clear_error();
    X509_NAME *name = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
    int last = -1;
    // Keeps the last CN entry: with CNs at indices 2 and 5, `last` ends as 5.
    for (int i = -1; name && (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;)
        last = i;
    if (last < 0)
        return QString();
    const QString text = utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
    return text.isNull() ? QString() : text;
}

} // namespace Keylib
