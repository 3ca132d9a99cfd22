#pragma once

#include "ui_InstallCertificateDialog.h"

#include <QDateTime>
#include <QDialog>
#include <QString>

// Asks whether an issued certificate shall be put beside the waiting key it belongs to: the
// certificate's subject, issuer and validity, where the key lives and the site that sends it, and
// the key file's password or the token's PIN where writing needs it. Rejects itself after 108
// seconds. Install acts only once armed (ActivationGuard), like the other consent dialogs.
class InstallCertificateDialog : public QDialog
{
    Q_OBJECT

public:
    // What the dialog asks for besides the confirmation.
    enum class Secret { None, KeyPassword, TokenPin };

    explicit InstallCertificateDialog(QWidget *parent = nullptr);

    void setCertificate(
        const QString &subject, const QString &issuer, const QDateTime &notBefore, const QDateTime &notAfter);
    // The site that sends the certificate (plain text); empty hides it.
    void setSite(const QString &site);
    // Where the waiting key lives: its folder, token or container.
    void setPlace(const QString &place);
    void setSecret(Secret secret);
    // Why the previous answer did not do (a refused password); empty hides it.
    void setError(const QString &error);
    QString password() const;
    void clearPassword();

public slots:
    void accept() override;

private slots:
    void onTick();
    void onLangChanged();

private:
    Ui::InstallCertificateDialog ui;
    Secret secret = Secret::None;
};
