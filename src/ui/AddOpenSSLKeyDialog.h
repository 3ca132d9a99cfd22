#pragma once

#include "ui_AddOpenSSLKeyDialog.h"

#include <QDialog>

// Lets the user pick a PEM certificate file and its private key file and name the pair. It stores
// nothing itself: after acceptance the caller reads lineEditKey, lineEditCert and leName from ui.
class AddOpenSSLKeyDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AddOpenSSLKeyDialog(QWidget *parent = nullptr);

    Ui::AddOpenSSLKeyDialog ui;

private slots:
    void on_openCertButton_clicked();
    void on_openKeyButton_clicked();

private:
    // Ok is enabled exactly when both file fields are filled.
    void updateOkButton();
    // Asks for a file in the folder used last; remembers the folder of a chosen file.
    QString chooseFile(const QString &caption, const QString &filter);
};
