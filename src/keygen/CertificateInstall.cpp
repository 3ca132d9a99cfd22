/*
 * Installs an issued certificate beside the key that waited for it, once the user agrees.
 * install() accepts the certificate and each chain entry only as a single PEM block, finds the
 * waiting key by the certificate's public key, and shows a dialog while holding a prompt gate.
 * Each accepted attempt writes the certificate to key files, a token or the Windows "MY" store,
 * depending on where the key was saved. A wrong password or PIN reopens the dialog, up to MaxTries
 * times, and any other failure refuses at once. On success the chain goes to the "CA" store and
 * the waiting key is removed.
 */
#include "keygen/CertificateInstall.h"

#include "keygen/WaitingKeys.h"
#include "keylib/CertRequest.h"
#include "keylib/Keylib.h"
#include "keylib/keytoken/KeyToken.h"
#include "logging/LogLine.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/stores/CertContext.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/PasswordForms.h"
#include "registry/SignSettings.h"
#include "signing/CryptoHelper.h"
#include "signing/SignPrompt.h"
#include "ui/InstallCertificateDialog.h"
#include "ui/SignDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace ossl = platform::ossl;
using Ternvik::InstallOutcome;

namespace {

// Counts dialogs per install: only a wrong secret leads to another try, so the user sees the
// dialog at most three times.
constexpr int MaxTries = 3;
constexpr int WrongPin = 160; // CKR_PIN_INCORRECT

QString tr(const char *text)
{
    return QCoreApplication::translate("CertificateInstall", text);
}

// The third field stays false here; only the busy-gate outcome in install() sets it true.
InstallOutcome refused(const QString &error)
{
    LogLine(QtWarningMsg) << "The certificate is not installed:" << error;
    return InstallOutcome { false, error, false };
}

// The one PEM certificate of the text: a certificate block and nothing else but blanks.
platform::CertContext readPem(const QByteArray &text)
{
    // Trimming lets surrounding blanks pass while the start, end and single-BEGIN checks reject
    // any other text. For example, two concatenated certificates count two "-----BEGIN " and are
    // refused.
    const QByteArray trimmed = text.trimmed();
    if (!trimmed.startsWith("-----BEGIN CERTIFICATE-----") || !trimmed.endsWith("-----END CERTIFICATE-----")
        || trimmed.count("-----BEGIN ") != 1)
        return {};
    ossl::Bio bio = ossl::memoryBio(trimmed);
    // A null BIO gives a null certificate. ERR_clear_error drops any parse error OpenSSL queued on
    // this thread, so it cannot show up in a later, unrelated error report.
    ossl::X509Ptr x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    // The CertContext is built from the parsed certificate re-encoded as DER, not from the raw
    // text.
    return x509 ? platform::CertContext::fromDer(ossl::derOf(i2d_X509, x509.get())) : platform::CertContext();
}

QByteArray publicKeyOf(const platform::CertContext &certificate)
{
    // The key is borrowed from the certificate (get0) and not freed here. Its info is the value
    // install() passes to WaitingKeys::find and remove.
    EVP_PKEY *key = X509_get0_pubkey(certificate.x509());
    const std::string info = Keylib::publicKeyInfo(key);
    return QByteArray(info.data(), int(info.size()));
}

QString placeText(const WaitingKey &key)
{
    switch (key.place) {
    case SavePlace::Files:
        return tr("#install_place_files").arg(QDir::toNativeSeparators(key.folder));
    case SavePlace::Token:
        return tr("#install_place_token").arg(key.tokenName);
    case SavePlace::Store:
        return tr("#install_place_store").arg(key.providerName);
    }
    // Reached only for a value outside the enumerators the switch handles.
    return QString();
}

// The key file's private key, opened with one of the password's forms; null when none opens it.
ossl::Pkey openKeyFile(const QString &folder, const platform::PasswordForms &forms)
{
    // Keylib works with locally encoded file names, so the folder is encoded with QFile's codec
    // and the resulting path decoded again.
    QFile file(QFile::decodeName(Keylib::privateKeyPath(QFile::encodeName(folder).constData()).c_str()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    // Each form of the password gets a fresh BIO, so every read starts at the beginning of the
    // file. The first form that decrypts the key wins.
    for (const QByteArray &form : forms.list()) {
        ossl::Bio bio = ossl::memoryBio(pem);
        ossl::Pkey key(bio
                ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(form.constData()))
                : nullptr);
        ERR_clear_error();
        if (key)
            return key;
    }
    return {};
}

// WrongSecret lets install() ask again; Failed ends the install.
enum class Written { Done, WrongSecret, Failed };

Written installFiles(
    const WaitingKey &key, const platform::CertContext &certificate, const QString &password, QString &error)
{
    const platform::PasswordForms forms(password);
    ossl::Pkey privateKey = openKeyFile(key.folder, forms);
    // An unreadable key file also ends up here and is reported as a wrong password.
    if (!privateKey)
        return Written::WrongSecret;
    X509 *x509 = certificate.x509();
    // A certificate for a different key is refused before anything is written.
    if (X509_check_private_key(x509, privateKey.get()) != 1) {
        ERR_clear_error();
        error = tr("#install_key_mismatch");
        return Written::Failed;
    }
    const QByteArray folder = QFile::encodeName(key.folder);
    Keylib::cert description;
    description.subject.commonName = certificate.simpleDisplayName().toStdString();
    uint64_t serial = 0;
    // The serial is kept only if it is non-negative and fits in 32 bits. Otherwise
    // description.serial keeps its constructed value, and the conversion error is cleared.
    if (ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x509)) == 1 && serial <= UINT32_MAX)
        description.serial = uint32_t(serial);
    ERR_clear_error();
    std::string message;
    EVP_PKEY *rawKey = privateKey.get();
    // The bundle takes the form key generation writes, Windows-1251.
    if (!Keylib::writeCertificate(&x509, folder.constData(), message)
        || !Keylib::writePkcs12(
            description, forms.list().front().constData(), &rawKey, &x509, folder.constData(), message)) {
        // Either write may have failed after the other succeeded, so both outputs are removed and
        // neither a lone certificate nor a lone bundle remains.
        QFile::remove(QFile::decodeName(Keylib::certificatePath(folder.constData()).c_str()));
        QFile::remove(QFile::decodeName(Keylib::certificatePfxPath(folder.constData()).c_str()));
        error = QString::fromStdString(message).trimmed();
        return Written::Failed;
    }
    // Records the certificate and key paths in the settings under the certificate's display name.
    SignSettings::instance().addKeyFile(
        QFile::decodeName(Keylib::certificatePath(folder.constData()).c_str()),
        QFile::decodeName(Keylib::privateKeyPath(folder.constData()).c_str()),
        certificate.simpleDisplayName());
    return Written::Done;
}

Written installOnToken(
    const WaitingKey &key, const platform::CertContext &certificate, const QString &pin, QString &error)
{
    // The PIN's local copy is zero-filled right after the token call.
    QByteArray pinBytes = pin.toLocal8Bit();
    std::string message;
    const QByteArray der = certificate.der();
    const int result = Keylib::storeTokenCertificate(key.tokenName.toUtf8().constData(), key.tokenType,
        pinBytes.constData(), std::string(der.constData(), size_t(der.size())),
        std::string(key.keyId.constData(), size_t(key.keyId.size())), message);
    pinBytes.fill('\0');
    // Only the wrong-PIN code leads to another try. Any other non-zero result ends the install
    // with the token's message.
    if (result == WrongPin)
        return Written::WrongSecret;
    if (result != 0) {
        error = QString::fromLocal8Bit(message.c_str()).trimmed();
        return Written::Failed;
    }
    // Once the certificate is on the token, it is also added to the user's store and recorded in
    // the settings.
    CryptoHelper().addToMyStore(certificate.toQSslCertificate());
    SignSettings::instance().addWindowsCertificate(QString::fromLatin1(certificate.pem()));
    return Written::Done;
}

Written installInStore(const WaitingKey &key, const platform::CertContext &certificate, QString &error)
{
    using namespace platform;
    // The certificate replaces any existing copy in "MY" and is then linked by its SHA-1 to the
    // key's container and provider. A failure at any step reports the last system error.
    const auto store = CertStore::openSystemStore(QStringLiteral("MY"));
    if (!store || !store->addEncodedCertificate(certificate.der(), win::CERT_STORE_ADD_REPLACE_EXISTING)
        || !store->setKeyProvInfo(certificate.sha1(),
            KeyProvInfo {
                key.container, key.providerName, quint32(key.providerType), win::AT_KEYEXCHANGE })) {
        error = formatMessage(lastError());
        return Written::Failed;
    }
    SignSettings::instance().addWindowsCertificate(QString::fromLatin1(certificate.pem()));
    return Written::Done;
}

void addChain(const QList<platform::CertContext> &chain)
{
    // With no chain, the "CA" store is not opened.
    if (chain.isEmpty())
        return;
    const auto store = platform::CertStore::openSystemStore(QStringLiteral("CA"));
    for (const platform::CertContext &authority : chain) {
        // A failed store open or add is logged for each authority and skipped; the main
        // certificate stays installed. Authorities already present are kept as they are.
        if (!store
            || !store->addEncodedCertificate(authority.der(), platform::win::CERT_STORE_ADD_USE_EXISTING))
            LogLine(QtWarningMsg) << "The authority" << authority.subjectText() << "is not added to \"CA\".";
    }
}

} // namespace

namespace CertificateInstall {

InstallOutcome install(const Ternvik::InstallRequest &request)
{
    const platform::CertContext certificate = readPem(request.certificate);
    if (certificate.isNull())
        return refused(QStringLiteral("The certificate is not a PEM certificate."));
    // The chain's size is checked before any entry is parsed.
    if (request.chain.size() > Ternvik::MaxInstallChain)
        return refused(
            QStringLiteral("The chain holds more than %1 certificates.").arg(Ternvik::MaxInstallChain));
    QList<platform::CertContext> chain;
    for (const QByteArray &text : request.chain) {
        const platform::CertContext authority = readPem(text);
        if (authority.isNull())
            return refused(QStringLiteral("A certificate of the chain is not a PEM certificate."));
        // "CA" holds authorities only; anything else has no business there.
        if (X509_check_ca(authority.x509()) < 1)
            return refused(QStringLiteral("A certificate of the chain is not an authority's."));
        chain.append(authority);
    }
    const QByteArray publicKey = publicKeyOf(certificate);
    WaitingKey key;
    // Matching is by public key, so a certificate for a key that WaitingKeys does not list is
    // refused.
    if (!WaitingKeys::find(publicKey, key))
        return refused(QStringLiteral("No key waits for this certificate."));

    // A key folder removed since the request leaves nothing to install beside.
    if (key.place == SavePlace::Files
        && !QFile::exists(
            QFile::decodeName(Keylib::privateKeyPath(QFile::encodeName(key.folder).constData()).c_str())))
        return refused(QStringLiteral("The key this certificate was issued for is gone."));

    // The gate lets one request prompt the user at a time. It stays held until install() returns,
    // across all tries.
    const Ternvik::UserPromptGate gate;
    if (!gate.acquired()) {
        LogLine(QtWarningMsg) << "Another request waits for the user; the certificate is not installed now.";
        return InstallOutcome { false, QStringLiteral("Another request waits for the user."), true };
    }
    // No parent: the request comes from a browser, not from one of our windows.
    InstallCertificateDialog dialog;
    dialog.setCertificate(
        certificate.subjectText(), certificate.issuerText(), certificate.notBefore(), certificate.notAfter());
    dialog.setSite(SignDialog::siteText(request.site));
    dialog.setPlace(placeText(key));
    // Key files ask for the key password and tokens for the PIN; the store asks for no secret.
    dialog.setSecret(key.place == SavePlace::Files ? InstallCertificateDialog::Secret::KeyPassword
            : key.place == SavePlace::Token        ? InstallCertificateDialog::Secret::TokenPin
                                                   : InstallCertificateDialog::Secret::None);
    for (int tries = 0; tries < MaxTries; ++tries) {
        if (dialog.exec() != QDialog::Accepted)
            return refused(QStringLiteral("The user did not install the certificate."));
        QString error;
        Written written = Written::Failed;
        switch (key.place) {
        case SavePlace::Files:
            written = installFiles(key, certificate, dialog.password(), error);
            break;
        case SavePlace::Token:
            written = installOnToken(key, certificate, dialog.password(), error);
            break;
        case SavePlace::Store:
            written = installInStore(key, certificate, error);
            break;
        }
        // The typed secret is cleared after every attempt, whatever the result.
        dialog.clearPassword();
        if (written == Written::Failed)
            return refused(error.isEmpty() ? QStringLiteral("The certificate cannot be written.") : error);
        if (written == Written::WrongSecret) {
            dialog.setError(
                key.place == SavePlace::Token ? tr("#install_wrong_pin") : tr("#install_wrong_password"));
            continue;
        }
        // The chain is added and the waiting key removed only after the certificate itself was
        // written. Once removed, the key cannot be matched again.
        addChain(chain);
        WaitingKeys::remove(publicKey);
        LogLine(QtInfoMsg) << "Certificate installed:" << certificate.subjectText();
        return InstallOutcome { true, QString(), false };
    }
    // Reached after MaxTries wrong secrets in a row.
    return refused(QStringLiteral("The password was refused."));
}

} // namespace CertificateInstall
