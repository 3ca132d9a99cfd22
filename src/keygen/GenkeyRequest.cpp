// Key generation for a certificate request: the key is made where the user chose, exactly as for a
// self-signed certificate, and waits among the waiting keys for the certificate an authority issues.
#include "keygen/Genkey.h"
#include "keygen/WaitingKeys.h"

#include "keylib/CertRequest.h"
#include "logging/LogLine.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/PasswordForms.h"
#include "signing/StoreLookup.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <openssl/x509.h>

namespace {

// Same size, type and PIN error code as Genkey.cpp, so a requested key is made like a self-signed
// one.
constexpr Keylib::Bits KeyBits = 2048;
constexpr int KeyType = 6; // EVP_PKEY_RSA
constexpr int WrongPin = 160; // CKR_PIN_INCORRECT

// Copies size() bytes, so zero bytes inside a binary public key or key id survive, which a c_str
// conversion would cut off.
QByteArray bytesOf(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

// What a failed request leaves in its new folder goes: a key without its request is of no use.
void removeFolder(const QString &folder)
{
    // Unlike removeIfEmpty in Genkey.cpp, this deletes the folder with whatever Keylib wrote into
    // it.
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
}

} // namespace

QString Genkey::requestFiles(const QString &password)
{
    QString error;
    const QString folder = keysFolder(&error);
    if (folder.isEmpty()) {
        showWarning(error);
        return QString();
    }
    const platform::PasswordForms forms(password);
    const QByteArray &secret = forms.list().front();
    std::string message;
    std::string request;
    std::string publicKey;
    // Keylib hands back the request text and the public key bytes through the out-parameters; the
    // key file password is the same first password form generateFiles uses.
    if (!Keylib::createKeyRequest(QFile::encodeName(folder).constData(), message, description,
            secret.constData(), KeyBits, KeyType, request, publicKey)) {
        removeFolder(folder);
        showWarning(QString::fromLocal8Bit(message.c_str()));
        return QString();
    }
    // The public key bytes name the waiting entry, so the issued certificate can later be matched
    // back to this folder.
    WaitingKey waiting;
    waiting.place = SavePlace::Files;
    waiting.publicKey = bytesOf(publicKey);
    waiting.subject = QString::fromStdString(description.subject.commonName);
    waiting.folder = folder;
    WaitingKeys::add(waiting);
    // Set so KeyGeneration tells the user where the waiting key files are.
    madeFolder = QDir::toNativeSeparators(folder);
    LogLine(QtInfoMsg) << "A key waits for its certificate in" << madeFolder;
    return QString::fromLatin1(bytesOf(request));
}

QString Genkey::requestOnToken(const Selection &selection, const QString &password)
{
    const TokenRecord *token = tokenNamed(selection.placeName);
    if (!token) {
        showWarning(tr("The token %1 is not connected.").arg(selection.placeName));
        return QString();
    }
    QString error;
    const QString folder = keysFolder(&error);
    if (folder.isEmpty()) {
        showWarning(error);
        return QString();
    }
    // The PIN in the local 8-bit encoding, which the token functions convert for the library.
    QByteArray pin = password.toLocal8Bit();
    std::string message;
    std::string request;
    std::string publicKey;
    std::string keyId;
    const int result = Keylib::createKeyTokenRequest(QFile::encodeName(folder).constData(), message,
        description, token->name.toUtf8().constData(), token->tokenType, pin.constData(), KeyBits, request,
        publicKey, keyId);
    // Wiped before the result is checked, so every path after the call clears it.
    pin.fill('\0');
    if (result != 0) {
        removeFolder(folder);
        showWarning(result == WrongPin ? tr("#invalid_pin") : QString::fromLocal8Bit(message.c_str()));
        return QString();
    }
    WaitingKey waiting;
    waiting.place = SavePlace::Token;
    waiting.publicKey = bytesOf(publicKey);
    waiting.subject = QString::fromStdString(description.subject.commonName);
    waiting.folder = folder;
    // The token name, type and key id are kept so the certificate can be matched to this key on
    // the token at install.
    waiting.tokenName = token->name;
    waiting.tokenType = token->tokenType;
    waiting.keyId = bytesOf(keyId);
    WaitingKeys::add(waiting);
    // madeFolder is not set here, so no saved-files notification follows, though the entry keeps
    // the folder.
    LogLine(QtInfoMsg) << "A key on the token" << token->name << "waits for its certificate.";
    return QString::fromLatin1(bytesOf(request));
}

QString Genkey::requestInStore(const Selection &selection)
{
    using namespace platform;
    const QString container
        = QStringLiteral("TernvikSignService_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto provider
        = StoreLookup::newKeyContainer(container, selection.providerName, quint32(selection.providerType));
    // Each step runs only if the previous one succeeded, so one failure leaves every later value
    // null or empty and lands in the single check below.
    EvpPkeyPtr publicKey = provider ? provider->publicKey().orLastError() : EvpPkeyPtr();
    EvpPkeyPtr privateKey = provider ? provider->privateKey(win::AT_KEYEXCHANGE).orLastError() : EvpPkeyPtr();
    std::string message;
    ossl::X509Req request(publicKey ? Keylib::createRequest(publicKey.get(), description, message) : nullptr);
    // The request is built for the container's public key and then signed with its private key.
    const bool made = request && privateKey && Keylib::signRequest(request.get(), privateKey.get(), message);
    const std::string text = made ? Keylib::requestPem(request.get()) : std::string();
    // The waiting entry is keyed by this public key info, not by the raw key object.
    const std::string info = made ? Keylib::publicKeyInfo(publicKey.get()) : std::string();
    if (text.empty() || info.empty()) {
        // Deleting the key set removes the new container so no key waits without an entry.
        providers::acquireContext(
            container, selection.providerName, quint32(selection.providerType), win::CRYPT_DELETEKEYSET);
        showWarning(message.empty()
                ? tr("No key can be made with the provider %1.").arg(selection.providerName)
                : QString::fromStdString(message));
        return QString();
    }
    WaitingKey waiting;
    waiting.place = SavePlace::Store;
    waiting.publicKey = bytesOf(info);
    waiting.subject = QString::fromStdString(description.subject.commonName);
    waiting.container = container;
    waiting.providerName = selection.providerName;
    waiting.providerType = selection.providerType;
    WaitingKeys::add(waiting);
    LogLine(QtInfoMsg) << "A key in the container" << container << "waits for its certificate.";
    return QString::fromLatin1(bytesOf(text));
}
