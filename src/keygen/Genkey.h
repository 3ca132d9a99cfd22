#pragma once

#include "keylib/Keylib.h"
#include "keylib/keytoken/KeyToken.h"
#include "ui/GenkeyDialog.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// One "/genkey" request: the engine library and its tokens for the life of the object, the
// certificate description made from the request, and the key made in the place the user chose.
// Only one may exist at a time (the engine library is process-wide); GUI thread only.
class Genkey : public QObject
{
    Q_OBJECT

public:
    struct TokenRecord
    {
        QString name; // "model\label" as the engine reports it
        int index = 0; // position in the engine's list
        int engine = 0; // 2, 5 or 6
        // The library createKeyToken loads for the token: the one its engine listed it with.
        Keylib::TokenType tokenType = 0;
    };

    // Longest common-name part of a key folder name, in characters.
    static constexpr int MaxFolderNameLength = 64;

    explicit Genkey(QObject *parent = nullptr);
    ~Genkey() override;

    void setRequest(const QString &algorithm, const QString &hash, const QDateTime &notBefore,
        const QDateTime &notAfter, const QVariantMap &subject, quint32 serial);
    // Whether generate makes a certificate request (PEM) for the new key in place of a self-signed
    // certificate; the key is then kept among the waiting keys, registered nowhere.
    void setCertificateRequest(bool request) { certificateRequest = request; }
    QStringList tokenNames() const;
    const QList<TokenRecord> &tokens() const { return tokenRecords; }
    const Keylib::cert &certificateDescription() const { return description; }

    // The new certificate's PEM text; empty when nothing was made (the user was told why).
    QString generate(const Selection &selection, const QString &password);

    // A new, empty key folder (0700) under the per-user data folder, named after the common name
    // and today's date, with a number appended when that name is taken. Empty (with the reason in
    // `error`) when it cannot be made.
    QString keysFolder(QString *error = nullptr);
    // The folder keysFolder would make now, or empty when every numbered name is taken.
    QString nextKeysFolder() const;
    // The folder the last generation put its files into; empty when it made none.
    const QString &lastKeysFolder() const { return madeFolder; }
    // The certificate written into the folder, registered: key files as a key file pair under the
    // certificate's common name, a token's as a store certificate after adding it to "MY". Null
    // when the file cannot be read.
    QSslCertificate certFromFile(const QString &folder, bool keyFiles);

    // The part of a key folder name made from a common name: letters and digits of any script,
    // blanks, "-" and "_" kept, every other character "_", at most MaxFolderNameLength characters.
    static QString folderName(const QString &commonName);

private:
    QString generateFiles(const QString &password);
    QString generateOnToken(const Selection &selection, const QString &password);
    QString generateInStore(const Selection &selection);
    QString requestFiles(const QString &password);
    QString requestOnToken(const Selection &selection, const QString &password);
    QString requestInStore(const Selection &selection);
    const TokenRecord *tokenNamed(const QString &name) const;
    void showWarning(const QString &text);
    void removeIfEmpty(const QString &folder);
    // The key folder path with the given number appended (none for 0).
    QString keysFolderCandidate(int number) const;

    QList<TokenRecord> tokenRecords;
    quint32 serial = 0;
    qint64 notBefore = 0;
    qint64 notAfter = 0;
    Keylib::cert description;
    QString algorithm;
    QString hash;
    QString madeFolder;
    bool certificateRequest = false;
};
