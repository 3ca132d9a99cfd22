#pragma once

#include "ui_GenkeyDialog.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// Where a new key lives, as the key generation dialog offers it (the user-role data of a save place).
enum class SavePlace : int {
    Files = 0, // key, certificate and PKCS#12 files in a key folder
    Token = 1, // key pair on a hardware token, certificate in a key folder
    Store = 2, // key in a provider's container, certificate in "MY"
};

// What the user chose: the save place's text and kind, and for the store the provider.
struct Selection
{
    QString placeName;
    int place = 0;
    QString providerName;
    int providerType = 0;
};

// Asks where a new key shall be made and for its password (or the token's PIN). Rejects itself
// after 108 seconds. Create acts only once armed (ActivationGuard): a page cannot have a key made
// by keys it provokes.
class GenkeyDialog : public QDialog
{
    Q_OBJECT

public:
    explicit GenkeyDialog(QWidget *parent = nullptr);

    // One save place per token name, after the fixed ones.
    void addTokens(const QStringList &names);
    QString password() const;
    Selection selection() const;
    // The site that asks for the key (plain text), named above the countdown; empty hides it.
    void setSite(const QString &site);
    // The name the new certificate will carry, as the request gives it ("CN", "O", ...), shown
    // below the site; a subject without any field hides it.
    void setSubject(const QVariantMap &subject);
    // The folder key files will be written to, shown below the subject while the files place is
    // chosen; empty hides it.
    void setKeysFolder(const QString &folder);

public slots:
    void accept() override;
    void setVisible(bool visible) override;

private slots:
    void on_cbSavePlace_currentIndexChanged(int index);
    void showPassword(bool aShow, bool aShow2);
    void showTimeoutTimer();
    void onSignTik();
    void onPasswordChanged(const QString &text);

private:
    void fillProviders();
    void showKeysFolder();

    Ui::GenkeyDialog ui;
    QString keysFolder;
};
