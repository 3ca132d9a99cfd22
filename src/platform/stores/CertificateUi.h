#pragma once

#include "platform/base/Result.h"
#include "platform/stores/CertContext.h"

#include <QList>
#include <QString>

#include <functional>

class QWidget;

namespace platform {

// Decides whether the picker shows a certificate.
using CertificateFilter = std::function<bool(const CertContext &)>;

// The system's certificate dialogs (the CryptUI stand-ins) as the stores declare them; the dialogs
// themselves are widgets and live in the ui module, which hands them to the code that shows them.
class CertificateUi
{
public:
    virtual ~CertificateUi() = default;

    // CryptUIDlgSelectCertificate: a modal list of the given certificates that pass the filter
    // (subject, issuer, valid to, provider). The chosen one; ERROR_CANCELLED when the user cancelled.
    virtual Result<CertContext> selectCertificate(QWidget *parent, const QList<CertContext> &certificates,
        const CertificateFilter &filter, const QString &title) const = 0;

    // CryptUIDlgViewCertificate: subject, issuer, serial, validity, fingerprints, extensions and
    // PEM, until the user closes it. ERROR_INVALID_PARAMETER for a null context.
    virtual Result<void> viewCertificate(QWidget *parent, const CertContext &certificate) const = 0;
};

} // namespace platform
