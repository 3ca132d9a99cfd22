#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "signing/KeyGenerator.h"
#include "signing/RememberedPasswords.h"
#include "signing/RequestSite.h"
#include "signing/SignMessage.h"

#include <memory>

namespace Ternvik {

class ISignPrompt;

// One sign command as it arrived: who sent it and the hash it asked for, read once at its start so
// that a command running meanwhile (in a dialog's event loop) cannot change them.
struct SignRequest
{
    RequestSite site;
    QString hashAlgName; // a known name (see Signer::isKnownHash)
};

// What a sign command leaves besides its signatures.
struct SignOutcome
{
    QVariantMap answerParameters; // of this command's last signer; empty when nothing was signed
    bool busy = false; // refused because another dialog was open
};

// Turns a sign command into signatures: resolves the certificate of every message in the registry,
// finds the key password (this request's cache, the passwords remembered in this process, or the
// sign dialog), signs with the signer that fits the key and collects signatures, certificates and
// answer parameters. The service's context makes the one signer of the process, over the prompt and
// the key generator it holds; used on the GUI thread only.
class Signer : public QObject
{
    Q_OBJECT

public:
    // Asks `prompt` for passwords (none: every signing is refused as if the user had cancelled, errors
    // are only logged and no window is raised) and makes keys with `keyGenerator` (none: nothing is
    // made). The newest signer alive is instance(); the one it replaced is again once it goes.
    explicit Signer(std::shared_ptr<ISignPrompt> prompt, std::shared_ptr<IKeyGenerator> keyGenerator = {},
        QObject *parent = nullptr);
    ~Signer() override;

    // Always true.
    Q_INVOKABLE bool isReady();
    // Stored unchanged; the signers interpret it.
    Q_INVOKABLE void setHash(QString aHashAlgName);
    // One entry of aMethod, aEncoding, aMessages and aCerts per message. An empty aCerts entry
    // stands for the current certificate and is replaced by the PEM of the certificate that
    // signed. False when the user refused or a message could not be signed; the signatures made
    // so far stay in aResult.
    Q_INVOKABLE bool signArray2(QList<quint8> aMethod, QList<quint8> aEncoding, QStringList aMessages,
        QStringList &aCerts, QStringList &aResult);
    // "algorithm", "cert_body", "hash", "provider" of the last signer (invalid where it gave none).
    Q_INVOKABLE QVariantMap getParametersForAnswer();

    // signArray2 for one command: the password dialog names the request's site, a remembered
    // password serves only the site it was confirmed for, and the hash is the request's.
    // Each message carries its method and encoding; aCerts has one entry per message.
    bool signRequest(const SignRequest &request, const QVector<SignMessage> &messages, QStringList &aCerts,
        QStringList &aResult, SignOutcome &outcome);

    // The signer of the service's context; without one, a signer without prompt and key generator,
    // made on the first call with the application object as parent.
    static Signer *instance();

    // The hash of a request that names none.
    static QString defaultHash() { return QStringLiteral("sha1"); }
    // The hash names the signers know ("md5", "sha1", "sha256"), in lower case.
    static bool isKnownHash(const QString &name);

    // PEM texts of the registered certificates and of the store certificates with a private key
    // that are offered to pages (CertificateAcceptance), without duplicates. Those not offered are
    // logged at debug level with the reason.
    static QStringList certificateList();

    // A new key pair with a certificate, made where the user chooses (the key generator):
    // the certificate's PEM text, or empty when nothing was made.
    QString generateKey(QString aAlgorithm, QString aHash, QDateTime aNotBefore, QDateTime aNotAfter,
        QVariantMap aSubject, quint32 aSerial);
    QString generateKey(const KeyRequest &request);

    // Logs the text and shows it in a modal error box in front of every window.
    void showSignError(QString text);

    // The passwords the user chose to remember in this process.
    RememberedPasswords &rememberedPasswords() { return remembered; }

private:
    const std::shared_ptr<ISignPrompt> prompt;
    const std::shared_ptr<IKeyGenerator> keyGenerator;
    QPointer<Signer> replaced; // instance() before this one
    QString hashAlgName = defaultHash();
    QVariantMap answerParameters;
    RememberedPasswords remembered;
};

} // namespace Ternvik
