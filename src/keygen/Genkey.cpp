/*
 * Makes a new RSA key and, for it, a self-signed certificate or a certificate request, in the
 * place the user picked: files in a fresh numbered key folder, a token reached through the velsig
 * engines and Keylib, or a new container of a Windows crypto provider. The constructor loads the
 * engine library and lists the initialised tokens whose library maps to a token type, and the
 * destructor releases the library. setRequest must come before generate, which dispatches on the
 * place and the request flag. Failures are shown in a message box and yield an empty string.
 */
#include "keygen/Genkey.h"

#include "logging/LogLine.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/stores/CertContext.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/PasswordForms.h"
#include "platform/tokens/Pkcs11ModuleMap.h"
#include "registry/SignSettings.h"
#include "signing/CryptoHelper.h"
#include "signing/StoreLookup.h"
#include "velsig/Velsig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QUuid>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

// Passed to Keylib::getCertPath together with the common-name part to build each key folder's
// path.
const char *const KeysFolderName = "TernvikSignServiceKeys";
// Key size for the files and token paths; the store path takes whatever key the provider makes.
constexpr Keylib::Bits KeyBits = 2048;
constexpr int KeyType = 6; // EVP_PKEY_RSA
constexpr int WrongPin = 160; // CKR_PIN_INCORRECT
// Numbered folders tried for one name and day before giving up.
constexpr int MaxFolderNumber = 10000;

// The libraries createKeyToken loads, by token type.
const char *const TokenLibraries[]
    = { "jcPKCS11-2.dll", "etpkcs11.dll", "rtPKCS11.dll", "isbc_pkcs11_main.dll" };

// The token type whose library is the one `libraryName` names: the same name, else the same module
// file through the module map. -1 when there is none.
Keylib::TokenType tokenTypeOf(const QString &libraryName)
{
    // A type is the index of its library in TokenLibraries. The plain name is tried first,
    // ignoring case, so "RTPKCS11.DLL" gives 2 with no module lookup.
    for (int type = 0; type < int(std::size(TokenLibraries)); ++type) {
        if (libraryName.compare(QLatin1String(TokenLibraries[type]), Qt::CaseInsensitive) == 0)
            return type;
    }
    // Otherwise the given name and each listed library are resolved through the module map and
    // compared as paths. An empty path for the given name matches nothing, so an unknown library
    // falls through to -1.
    const QString path = platform::pkcs11ModulePath(libraryName);
    for (int type = 0; type < int(std::size(TokenLibraries)); ++type) {
        if (!path.isEmpty() && platform::pkcs11ModulePath(QLatin1String(TokenLibraries[type])) == path)
            return type;
    }
    return -1;
}

// A missing subject key gives an empty string; values are passed on as UTF-8.
std::string field(const QVariantMap &subject, const char *key)
{
    return subject.value(QLatin1String(key)).toString().toUtf8().toStdString();
}

// Only these twelve subject keys are read; any other key in the request's subject is dropped.
Keylib::name nameFromSubject(const QVariantMap &subject)
{
    Keylib::name name;
    name.country = field(subject, "C");
    name.locality = field(subject, "L");
    name.organization = field(subject, "O");
    name.organizationalUnit = field(subject, "OU");
    name.commonName = field(subject, "CN");
    name.surname = field(subject, "SN");
    name.givenName = field(subject, "GN");
    name.email = field(subject, "emailAddress");
    name.street = field(subject, "street");
    name.state = field(subject, "ST");
    name.title = field(subject, "title");
    name.description = field(subject, "description");
    return name;
}

// QDateTime::toTime_t: seconds since 1970 as an unsigned 32-bit value, 4294967295 when invalid or
// out of that range.
qint64 timeValue(const QDateTime &time)
{
    // Examples: an invalid time or one before the epoch gives 4294967295, as does 4294967296
    // seconds or more; ten seconds after the epoch gives 10.
    const qint64 invalid = 4294967295LL;
    if (!time.isValid())
        return invalid;
    const qint64 seconds = time.toSecsSinceEpoch();
    return seconds < 0 || seconds > invalid ? invalid : seconds;
}

// Wipes the bytes of a password when it goes out of scope.
struct SecretBytes
{
    QByteArray bytes;
    // The wipe runs on every way out of the scope that holds the object, early returns included.
    ~SecretBytes() { bytes.fill('\0'); }
};

} // namespace

Genkey::Genkey(QObject *parent)
    : QObject(parent)
{
    // A failure is only logged; construction goes on and the token scan still runs.
    if (velsig_initialize() != 0)
        LogLine(QtWarningMsg) << "An initialization libvelsig is failed.";
    // Engines are scanned in the order 2, 5, 6, so tokenNames offers tokens to the dialog in that
    // order.
    for (const int engine : { 2, 5, 6 }) {
        const int count = velsig_control(engine, VELSIG_CONTROL_TOKEN_COUNT);
        const char *library = velsig_library_name(engine);
        for (int index = 0; index < count; ++index) {
            // Zero-filled and offered as 255 bytes, so the name stays terminated even when the
            // engine fills all it was given.
            char buffer[256] = {};
            if (velsig_control(engine, VELSIG_CONTROL_TOKEN_NAME, index, buffer, 255) <= 0)
                continue;
            // Only a result of exactly 1 counts as initialised; errors and other values skip the
            // token.
            if (velsig_control(engine, VELSIG_CONTROL_TOKEN_INITIALIZED, index) != 1) {
                LogLine(QtDebugMsg) << "Token" << QString::fromUtf8(buffer)
                                    << "is not offered: it is not initialised.";
                continue;
            }
            TokenRecord record;
            record.name = QString::fromUtf8(buffer);
            record.index = index;
            record.engine = engine;
            // No library name and a library that maps to no entry of TokenLibraries both give -1
            // and drop the token.
            record.tokenType = library ? tokenTypeOf(QString::fromUtf8(library)) : -1;
            if (record.tokenType < 0) {
                // No token type loads this library, so a key could not be made on the token.
                LogLine(QtWarningMsg) << "Token" << record.name << "of library" << QString::fromUtf8(library)
                                      << "is not offered: keys cannot be made with that library.";
                continue;
            }
            tokenRecords.append(record);
        }
    }
}

Genkey::~Genkey()
{
    // Pairs with velsig_initialize in the constructor, so every token call must happen while this
    // object lives.
    velsig_release();
}

void Genkey::setRequest(const QString &aAlgorithm, const QString &aHash, const QDateTime &aNotBefore,
    const QDateTime &aNotAfter, const QVariantMap &subject, quint32 aSerial)
{
    // Serial and validity are kept in fields and in the description Keylib reads; setting the
    // issuer to the subject makes the certificate self-signed.
    serial = aSerial;
    description.serial = aSerial;
    description.subject = nameFromSubject(subject);
    description.issuer = description.subject;
    // A missing or out-of-range date becomes 4294967295 through timeValue.
    notBefore = timeValue(aNotBefore);
    notAfter = timeValue(aNotAfter);
    description.notBefore = notBefore;
    description.notAfter = notAfter;
    algorithm = aAlgorithm;
    hash = aHash;
}

QStringList Genkey::tokenNames() const
{
    QStringList names;
    for (const TokenRecord &record : tokenRecords)
        names << record.name;
    return names;
}

QString Genkey::generate(const Selection &selection, const QString &password)
{
    // With the request flag set, the key goes to the request functions of GenkeyRequest.cpp
    // instead, with the same place switch.
    if (certificateRequest) {
        switch (SavePlace(selection.place)) {
        case SavePlace::Files:
            return requestFiles(password);
        case SavePlace::Token:
            return requestOnToken(selection, password);
        case SavePlace::Store:
            return requestInStore(selection);
        }
        // A place value outside the three enumerators falls out of the switch and gives an empty
        // string without any warning.
        return QString();
    }
    switch (SavePlace(selection.place)) {
    case SavePlace::Files:
        return generateFiles(password);
    case SavePlace::Token:
        return generateOnToken(selection, password);
    case SavePlace::Store:
        return generateInStore(selection);
    }
    return QString();
}

QString Genkey::generateFiles(const QString &password)
{
    // keysFolder creates the folder before any key exists, so a failing name or permission stops
    // here with nothing made.
    QString error;
    const QString folder = keysFolder(&error);
    if (folder.isEmpty()) {
        showWarning(error);
        return QString();
    }
    // The files take the first form of the password, Windows-1251, which the key file signer and
    // the store tool try first. The bundle carries the private key too, so it gets the same
    // password rather than none.
    const platform::PasswordForms forms(password);
    const QByteArray &secret = forms.list().front();
    std::string message;
    if (!Keylib::createKey(QFile::encodeName(folder).constData(), message, description, secret.constData(),
            secret.constData(), KeyBits, KeyType)) {
        // rmdir spares a folder createKey already wrote into, so any files it left stay on disk.
        removeIfEmpty(folder);
        showWarning(QString::fromLocal8Bit(message.c_str()));
        return QString();
    }
    // certFromFile reads the new certificate back, registers the key file pair and sets
    // lastKeysFolder, which KeyGeneration uses for its notification.
    return QString::fromLatin1(certFromFile(folder, true).toPem());
}

QString Genkey::generateOnToken(const Selection &selection, const QString &password)
{
    // Matched against the tokens found at construction; a name not among them is refused before
    // any folder is made.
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
    // The PIN in the local 8-bit encoding, which createKeyToken converts for the library.
    SecretBytes pin { password.toLocal8Bit() };
    std::string message;
    const int result = Keylib::createKeyToken(QFile::encodeName(folder).constData(), message, description,
        token->name.toUtf8().constData(), token->tokenType, pin.bytes.constData(), "", KeyBits, "", "", "",
        KeyType);
    // A nonzero result is an error; only WrongPin gets its own translated text.
    if (result != 0) {
        removeIfEmpty(folder);
        showWarning(result == WrongPin ? tr("#invalid_pin") : QString::fromLocal8Bit(message.c_str()));
        return QString();
    }
    // false: the certificate goes to the personal store and is registered as a store certificate,
    // not as a key file pair.
    return QString::fromLatin1(certFromFile(folder, false).toPem());
}

const Genkey::TokenRecord *Genkey::tokenNamed(const QString &name) const
{
    // The first match wins for duplicate names; the pointer refers into tokenRecords and stays
    // valid only while that list is unchanged.
    for (const TokenRecord &record : tokenRecords) {
        if (record.name == name)
            return &record;
    }
    return nullptr;
}

QString Genkey::generateInStore(const Selection &selection)
{
    using namespace platform;
    // A fresh UUID per call keeps the container name from clashing with earlier keys, including
    // ones left by failed attempts.
    const QString container
        = QStringLiteral("TernvikSignService_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto provider
        = StoreLookup::newKeyContainer(container, selection.providerName, quint32(selection.providerType));
    // Deleting the key set undoes newKeyContainer; every failure below calls it.
    auto dropContainer = [&] {
        providers::acquireContext(
            container, selection.providerName, quint32(selection.providerType), win::CRYPT_DELETEKEYSET);
    };
    if (!provider) {
        dropContainer();
        showWarning(tr("No key can be made with the provider %1.").arg(selection.providerName));
        return QString();
    }
    // A self-signed certificate of the request's subject for the new key, signed in the container.
    EvpPkeyPtr publicKey = provider->publicKey().orLastError();
    // AT_KEYEXCHANGE is also the key spec written into the store's key link below, so the two
    // agree.
    EvpPkeyPtr privateKey = provider->privateKey(win::AT_KEYEXCHANGE).orLastError();
    X509 *made = nullptr;
    EVP_PKEY *key = publicKey.get();
    std::string message;
    // Keylib fills the certificate from the description for this public key; message holds its
    // reason on failure.
    const bool described = publicKey && Keylib::createX509(&made, &key, message, description, true);
    ossl::X509Ptr x509(made);
    CertContext certificate;
    // Signed with SHA-256 by the container's private key; any failure leaves the certificate null,
    // which the check below treats like a store failure.
    if (described && privateKey && X509_sign(x509.get(), privateKey.get(), EVP_sha256()) > 0)
        certificate = CertContext::fromDer(ossl::derOf(i2d_X509, x509.get()));
    const auto store = CertStore::openSystemStore(QStringLiteral("MY"));
    // The certificate is added to "MY", replacing an equal one, then linked by its SHA-1 to the
    // container so the store finds the private key. The message prefers Keylib's text, else the
    // last Windows error.
    if (certificate.isNull() || !store
        || !store->addEncodedCertificate(certificate.der(), win::CERT_STORE_ADD_REPLACE_EXISTING)
        || !store->setKeyProvInfo(certificate.sha1(),
            KeyProvInfo {
                container, selection.providerName, quint32(selection.providerType), win::AT_KEYEXCHANGE })) {
        dropContainer();
        showWarning(tr("The certificate for the new key cannot be made in the store: %1")
                        .arg(message.empty() ? formatMessage(lastError()) : QString::fromStdString(message)));
        return QString();
    }
    const QString pem = QString::fromLatin1(certificate.pem());
    // madeFolder is not set on this path, so KeyGeneration shows no saved-files notification.
    SignSettings::instance().addWindowsCertificate(pem);
    return pem;
}

QString Genkey::keysFolderCandidate(int number) const
{
    // The common-name part comes from folderName, handed to Keylib as UTF-8.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
    const QString relative = QString::fromStdString(Keylib::getCertPath(KeysFolderName,
        folderName(QString::fromStdString(description.subject.commonName)).toUtf8().toStdString()));
    // The number is appended with no separator: 3 turns a path ending in "X" into one ending in
    // "X3"; 0 leaves it bare.
    return base + QDir::separator() + relative + (number > 0 ? QString::number(number) : QString());
}

QString Genkey::nextKeysFolder() const
{
    // Probes the same 10001 names as keysFolder without creating one, so the dialog shows the
    // folder a later keysFolder picks unless one appears in between.
    for (int n = 0; n <= MaxFolderNumber; ++n) {
        const QString candidate = keysFolderCandidate(n);
        if (!QFileInfo::exists(candidate))
            return QDir::toNativeSeparators(candidate);
    }
    return QString();
}

QString Genkey::keysFolder(QString *error)
{
    std::string message;
    // The first free name is created; if that fails the loop stops rather than trying the next
    // number, keeping makeKeyFolder's reason.
    for (int n = 0; n <= MaxFolderNumber; ++n) {
        const QString candidate = keysFolderCandidate(n);
        if (QFileInfo::exists(candidate))
            continue;
        if (Keylib::makeKeyFolder(QFile::encodeName(candidate).toStdString(), message))
            return candidate;
        break;
    }
    // An empty message means every candidate, 0 through MaxFolderNumber, already existed, or
    // makeKeyFolder failed without a reason.
    if (message.empty())
        message = "Error create folder " + QFileInfo(keysFolderCandidate(0)).fileName().toStdString()
            + ": every numbered folder is taken\n";
    LogLine(QtWarningMsg) << "Genkey::keysFolder" << QString::fromStdString(message).trimmed();
    if (error)
        *error = QString::fromStdString(message);
    return QString();
}

QString Genkey::folderName(const QString &commonName)
{
    QString name;
    for (const QChar c : commonName) {
        // The limit is checked before trimming, so a 64-character result can shrink when edge
        // blanks go.
        if (name.size() >= MaxFolderNameLength)
            break;
        // Example: "Anna Lind/Ops." gives "Anna Lind_Ops_"; an existing "_" maps to itself through
        // the replacement branch.
        name += c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-') ? c : QLatin1Char('_');
    }
    return name.trimmed();
}

QSslCertificate Genkey::certFromFile(const QString &folder, bool keyFiles)
{
    const QByteArray encoded = QFile::encodeName(folder);
    const QString path = QFile::decodeName(Keylib::certificatePath(encoded.constData()).c_str());
    QFile file(path);
    QSslCertificate certificate;
    // A missing file or text that does not parse as PEM leaves the certificate null.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        LogLine(QtWarningMsg) << "Genkey::certFromFile"
                              << "New created certificate is not found";
    else
        certificate = QSslCertificate(file.readAll(), QSsl::Pem);
    // A certificate that cannot be read is neither added nor registered: the entry would name nothing.
    if (certificate.isNull())
        return certificate;
    // Key files sign from their files: the personal store gets only what lives outside them.
    if (keyFiles) {
        // The pair is named after the certificate's first common name, empty when it has none.
        SignSettings::instance().addKeyFile(path,
            QFile::decodeName(Keylib::privateKeyPath(encoded.constData()).c_str()),
            certificate.subjectInfo(QSslCertificate::CommonName).value(0));
    } else {
        CryptoHelper().addToMyStore(certificate);
        SignSettings::instance().addWindowsCertificate(QString::fromLatin1(certificate.toPem()));
    }
    // Reached only with a readable certificate, so a failed read leaves lastKeysFolder untouched.
    madeFolder = QDir::toNativeSeparators(folder);
    return certificate;
}

void Genkey::showWarning(const QString &text)
{
    LogLine(QtWarningMsg) << "Genkey:" << text.trimmed();
    // The box blocks until dismissed; only the log line is trimmed.
    QMessageBox::warning(nullptr, tr("#generate_key"), text, QMessageBox::Ok);
}

void Genkey::removeIfEmpty(const QString &folder)
{
    QDir().rmdir(folder); // only an empty folder goes
}
