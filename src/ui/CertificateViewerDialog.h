#pragma once

#include "platform/stores/CertContext.h"

#include <QDialog>

#include <memory>

namespace Ui {
class CertificateViewerDialog;
}

// In namespace platform, where the catalog files the dialog's texts.
namespace platform {

// Shows one certificate: subject, issuer, serial, validity, public key, fingerprints, extensions
// and its PEM text.
class CertificateViewerDialog : public QDialog
{
    Q_OBJECT
public:
    explicit CertificateViewerDialog(const CertContext &certificate, QWidget *parent = nullptr);
    ~CertificateViewerDialog() override;

    // The (field, value) rows shown, in order.
    QList<QPair<QString, QString>> fields() const;

private:
    std::unique_ptr<Ui::CertificateViewerDialog> ui;
};

} // namespace platform
