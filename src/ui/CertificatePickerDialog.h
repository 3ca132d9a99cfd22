#pragma once

#include "platform/stores/CertContext.h"

#include <QDialog>
#include <QList>

#include <memory>

namespace Ui {
class CertificatePickerDialog;
}

// In namespace platform, where the catalog files the dialog's texts.
namespace platform {

// The list behind selectCertificate: one row per certificate (issued to, issued by, valid to,
// provider); double-click or OK chooses, "View certificate" opens the viewer.
class CertificatePickerDialog : public QDialog
{
    Q_OBJECT
public:
    CertificatePickerDialog(const QList<CertContext> &certificates, QWidget *parent = nullptr);
    ~CertificatePickerDialog() override;

    // The chosen certificate after accept(); null before or when nothing is selected.
    CertContext selected() const;

private slots:
    void on_pbView_clicked();
    void on_twCertificates_itemDoubleClicked();
    void updateButtons();

private:
    std::unique_ptr<Ui::CertificatePickerDialog> ui;
    QList<CertContext> certificates;
};

} // namespace platform
