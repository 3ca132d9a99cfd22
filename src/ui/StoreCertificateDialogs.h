#pragma once

#include "ui/CertificateDialogs.h"

#include <QString>
#include <QStringList>
#include <QWidget>

// The store's certificate picker and viewer, for the sign dialog.
namespace StoreCertificateDialogs {

// Lets the user pick a "MY" certificate with a private key (with onlyToken: on a token).
// 0 with the fingerprint and name (common name, else the fingerprint) of the choice;
// win::ERROR_CANCELLED when the user cancelled (nothing recorded); -1 on a failure whose texts are
// appended to errors.
int SelectCert(bool onlyToken, QString &fingerprint, QString &name, WId parent, QStringList &errors,
    const platform::CertificateUi &dialogs = CertificateDialogs());

// Shows a certificate given as a PEM file path or a fingerprint. error: empty, or the reason it
// could not be shown.
void showCertificate(QString &error, WId parent, const QString &pathOrFingerprint,
    const platform::CertificateUi &dialogs = CertificateDialogs());

} // namespace StoreCertificateDialogs
