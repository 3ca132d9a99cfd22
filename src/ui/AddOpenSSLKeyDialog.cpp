/*
 * Dialog whose two path fields are filled through file choosers that share one remembered folder,
 * with Ok enabled only while both fields are non-empty. Choosing a certificate also writes its
 * common name into the name field.
 */
#include "ui/AddOpenSSLKeyDialog.h"

#include "ui/CertificateDescriptions.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>

namespace {
// One key for both choosers, so the key chooser opens where the certificate was found.
const char lastPathKey[] = "last_path";
}

AddOpenSSLKeyDialog::AddOpenSSLKeyDialog(QWidget *parent)
    : QDialog(parent)
{
    ui.setupUi(this);
    updateOkButton();
}

void AddOpenSSLKeyDialog::updateOkButton()
{
    ui.buttonBox->button(QDialogButtonBox::Ok)
        ->setEnabled(!ui.lineEditKey->text().isEmpty() && !ui.lineEditCert->text().isEmpty());
}

QString AddOpenSSLKeyDialog::chooseFile(const QString &caption, const QString &filter)
{
    QSettings settings;
    // The home folder until a file has been chosen once.
    const QString folder = settings.value(QLatin1String(lastPathKey), QDir::homePath()).toString();
    const QString file = QFileDialog::getOpenFileName(this, caption, folder, filter);
    // Cancel gives an empty name, which leaves the remembered folder unchanged.
    if (!file.isEmpty())
        settings.setValue(QLatin1String(lastPathKey), QFileInfo(file).absolutePath());
    return file;
}

void AddOpenSSLKeyDialog::on_openCertButton_clicked()
{
    const QString file
        = chooseFile(tr("Open OpenSSL certificate"), tr("OpenSSL certificate (*.cer *.crt *.pem)"));
    if (!file.isEmpty())
        ui.lineEditCert->setText(file);
    // Also after Cancel: the name then shows why the current field cannot be read.
    bool valid = false;
    // Short form: the common name, or empty for an unreadable file; the validity flag is not used
    // here.
    ui.leName->setText(describeCertificateFile(ui.lineEditCert->text(), valid, true));
    updateOkButton();
}

void AddOpenSSLKeyDialog::on_openKeyButton_clicked()
{
    const QString file = chooseFile(tr("Open OpenSSL private key"), tr("OpenSSL key (*.pem *.key)"));
    if (!file.isEmpty())
        ui.lineEditKey->setText(file);
    updateOkButton();
}
