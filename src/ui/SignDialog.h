#pragma once

#include "registry/CertificateEntry.h"
#include "signing/SignPrompt.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <memory>

namespace Ui {
class SignDialog;
}

class ActivationGuard;
class QShowEvent;
class QTimer;

// The registered signing certificates, in two modes on one form. Configuration mode (from the
// tray) edits a working copy of the registry and saves it on Confirm. Signing mode shows the
// certificate that will sign, asks for the key password and rejects itself after 108 seconds.
class SignDialog : public QDialog
{
    Q_OBJECT

public:
    // requiredCert: PEM text of the certificate that must sign, or empty for the current entry.
    SignDialog(QWidget *parent, bool signingMode, const QString &requiredCert = QString());
    ~SignDialog() override;

    // Signing mode: who asks and what, each message in a list; the password is remembered for this
    // site only (not at all for a request without a site), and only one typed in this dialog.
    // Without it the dialog signs for this computer.
    void setRequest(const Ternvik::SignPromptRequest &request);

    // The site as the dialogs name it: its origin, "this computer" or "unknown site"; plain text.
    static QString siteText(const Ternvik::RequestSite &site);

    // Configuration mode: the sites approved to use the service, each removable; after Confirm,
    // removedSites() holds those the user removed.
    void setApprovedSites(const QStringList &sites);
    QStringList removedSites() const;

    int showConfiguration();
    int showSigning();

    // The entry shown in the certificate list; the empty entry when nothing is selected.
    CertificateEntry selectedEntry() const;
    QString password() const;

public slots:
    void accept() override;

private slots:
    void on_openPEMButton_clicked();
    void on_cbCerts_currentIndexChanged(int index);
    void on_pbRemovePEM_clicked();
    void on_cbRememberPassword_toggled(bool checked);
    // One second of the signing countdown.
    void onSignTik();
    void on_pushSelectWindowsCert_clicked();
    void on_lCertInfo_linkActivated(const QString &link);
    void on_pbRemoveSite_clicked();

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fillControls(const QString &requiredCert);
    void sortCertificates();
    void fillCertificateList();
    void addEntry(CertificateEntry entry);
    void storeSettings();
    void showSelectionError(const QString &text);
    // Makes the details panel wide enough for its labels to stay on one line.
    void fitLabelColumn();
    // Makes the dialog tall enough for the word-wrapped certificate details.
    void growToFitText();

    std::unique_ptr<Ui::SignDialog> ui;
    QList<CertificateEntry> certificates;
    bool signingMode;
    QTimer *signTimer = nullptr;
    Ternvik::RequestSite site = Ternvik::RequestSite::local();
    ActivationGuard *guard = nullptr; // signing mode: Sign acts only once armed
    bool layoutShown = false; // the layout label follows the keyboard
    bool passwordTyped = false; // the password field holds what the user typed here
    QStringList removed;
};
