#pragma once

#include "platform/stores/CertificateUi.h"

// The certificate picker and viewer of the stores' CertificateUi, as Qt dialogs
// (CertificatePickerDialog, CertificateViewerDialog).
class CertificateDialogs : public platform::CertificateUi
{
public:
    platform::Result<platform::CertContext> selectCertificate(QWidget *parent,
        const QList<platform::CertContext> &certificates, const platform::CertificateFilter &filter,
        const QString &title = QString()) const override;
    platform::Result<void> viewCertificate(
        QWidget *parent, const platform::CertContext &certificate) const override;
};
