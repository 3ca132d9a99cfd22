#pragma once

#include "platform/stores/CertContext.h"

#include <QList>

#include <functional>

class QWidget;

namespace platform {

// Decides whether the picker shows a certificate.
using CertificateFilter = std::function<bool(const CertContext &)>;

// The certificate picker (CryptUIDlgSelectCertificate stand-in): a modal list of the given
// certificates that pass the filter (subject, issuer, valid to, provider). Returns the chosen one,
// or a null context when the user cancelled (last error ERROR_CANCELLED).
CertContext selectCertificate(QWidget *parent, const QList<CertContext> &certificates,
    const CertificateFilter &filter, const QString &title = QString());

// The certificate viewer (CryptUIDlgViewCertificate stand-in): subject, issuer, serial, validity,
// fingerprints, extensions and PEM. Returns false (ERROR_INVALID_PARAMETER) for a null context.
bool viewCertificate(QWidget *parent, const CertContext &certificate);

} // namespace platform
