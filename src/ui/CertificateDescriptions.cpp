#include "ui/CertificateDescriptions.h"

QString describeStoreCertificate(const QString &fingerprint, bool &valid)
{
    Q_UNUSED(fingerprint)
    valid = false;
    return QString();
}

QString describeCertificateFile(const QString &path, bool &valid, bool shortForm)
{
    Q_UNUSED(path)
    Q_UNUSED(shortForm)
    valid = false;
    return QString();
}
