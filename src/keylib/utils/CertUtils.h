#pragma once

#include "platform/base/OpenSslOwners.h"

#include <QDateTime>
#include <QString>

#include <memory>

namespace Keylib {

// A certificate validity time (notBefore/notAfter) as a date-time. "99991231235959Z", which
// stands for "no well-defined end of validity", maps to second 0 of 1970-01-01 UTC. Times are
// UTC and are meant to be shown as such.
class CertTime
{
public:
    CertTime();
    ~CertTime();
    CertTime(const CertTime &) = delete;
    CertTime &operator=(const CertTime &) = delete;

    // 0 on success; -1 (and a null date-time) for a missing or unconvertible time.
    int set(const ASN1_TIME *time);

    QDateTime dateTime() const { return m_dateTime; }

private:
    QDateTime m_dateTime;
    platform::ossl::Asn1Time m_time;
};

// The subject's common name of a PEM certificate file (the last one when there are several); empty
// when there is none or the file holds no readable certificate.
QString certificateFileCommonName(const QString &path);

// The date-time of a certificate time, as CertTime gives it (null when it cannot be converted).
QDateTime certTimeToDateTime(const ASN1_TIME *time);

} // namespace Keylib
