// ternvik-store: puts keys and certificates into the platform's certificate stores.
#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/files/PlatformRoot.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/Gost.h"
#include "platform/stores/PasswordForms.h"
#include "platform/stores/SoftwareProvider.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <string>

using namespace platform;

namespace {

enum ExitCode { Ok = 0, Failed = 1, Usage = 2 };

// Exit status of every command: Ok on success, Failed when a store, container or output file
// operation fails, and Usage for bad arguments and for input files that cannot be read or parsed,
// including a wrong PKCS#12 password.
const char UsageText[]
    = "Usage:\n"
      "  ternvik-store import FILE.p12 [--pin]\n"
      "      Imports the key into a container and the certificate into \"MY\"; the authority\n"
      "      certificates the file carries go into \"CA\" (never trusted by themselves). Reads the\n"
      "      PKCS#12 password as the first line of standard input; with --pin a second line is a PIN\n"
      "      that encrypts the container and is needed to sign.\n"
      "  ternvik-store list [--store MY|CA|ROOT]\n"
      "      One line per certificate: fingerprint, common name, provider, container (tab-separated).\n"
      "  ternvik-store export FINGERPRINT FILE.pem\n"
      "  ternvik-store delete FINGERPRINT\n"
      "  ternvik-store add-root CERT.pem\n"
      "  ternvik-store remove-root FINGERPRINT\n"
      "      A trusted root authority (PEM or DER) for the certificates offered to pages.\n"
      "  ternvik-store add-ca CERT.pem\n"
      "  ternvik-store remove-ca FINGERPRINT\n"
      "      Intermediate authorities (every certificate of a PEM file, or one DER) that link\n"
      "      certificates to a trusted root; they make nothing trusted by themselves.\n"
      "  ternvik-store --help\n"
      "Fingerprints are SHA-1 digests of the certificate, 40 hexadecimal digits in any case.\n"
      "The stores live under $TERNVIK_PLATFORM_DIR (default $XDG_DATA_HOME/TernvikPlatform).\n";

// Writes the message to standard error behind the tool's prefix and returns `code`, so a caller
// can report and exit in one `return fail(...)`; the default is Failed.
int fail(const QString &message, int code = Failed)
{
    std::fprintf(stderr, "ternvik-store: %s\n", message.toLocal8Bit().constData());
    return code;
}

// Adds the thread's last error when it is non-zero. For code 255 with an empty system text the
// result is "message (0xff)": lower-case hexadecimal without padding, plus ": text" when
// formatMessage has one. With code 0 the message is returned unchanged.
QString errorWithCode(const QString &message)
{
    const quint32 code = lastError();
    const QString text = formatMessage(code);
    return code ? QStringLiteral("%1 (0x%2%3)")
                      .arg(message, QString::number(code, 16),
                          text.isEmpty() ? QString() : QStringLiteral(": ") + text)
                : message;
}

// One line of standard input without its line end; false at the end of input.
bool readSecretLine(QByteArray *line)
{
    std::string text;
    if (!std::getline(std::cin, text))
        return false;
    // A trailing carriage return is dropped so that input with CRLF line ends gives the same
    // secret as input with LF.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    *line = QByteArray(text.data(), int(text.size()));
    // Zeroes the characters of the std::string before it is destroyed, so this copy of the secret
    // does not stay in freed memory.
    std::fill(text.begin(), text.end(), '\0');
    return true;
}

// Accepts exactly 40 hexadecimal digits in either case and yields the 20 raw bytes of the SHA-1
// digest.
bool parseFingerprint(const QString &text, QByteArray *sha1)
{
    if (text.size() != 40)
        return false;
    for (const QChar c : text) {
        // The `> 127` test is needed because `char(c.unicode())` keeps only the low byte: U+0130
        // would become 0x30, the digit '0', and would pass the contains() test alone.
        if (!QByteArray("0123456789abcdefABCDEF").contains(char(c.unicode())) || c.unicode() > 127)
            return false;
    }
    *sha1 = QByteArray::fromHex(text.toLatin1());
    return sha1->size() == 20;
}

bool readFile(const QString &path, QByteArray *data, QString *error)
{
    QFile file(path);
    // A missing file and a file that cannot be opened get different messages; existence is checked
    // first.
    if (!file.exists()) {
        *error = QStringLiteral("%1: no such file").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    // Files over 16 MiB (16 * 1024 * 1024 = 16777216 bytes) are refused before anything is read.
    if (file.size() > 16 * 1024 * 1024) {
        *error = QStringLiteral("%1: too large").arg(path);
        return false;
    }
    *data = file.readAll();
    return true;
}

// Reports the failure itself, so callers only need to return Failed when the result is null.
std::unique_ptr<CertStore> openStore(const QString &name)
{
    auto store = CertStore::openSystemStore(name);
    if (!store)
        fail(errorWithCode(QStringLiteral("cannot open the store %1").arg(name)));
    return store;
}

// Adds the authorities a PKCS#12 carries to "CA", reporting each on standard error (standard output
// keeps its one line for the imported certificate).
bool addAuthorities(const QList<CertContext> &authorities)
{
    // An empty list succeeds without opening "CA" at all.
    if (authorities.isEmpty())
        return true;
    auto store = openStore(QStringLiteral("CA"));
    if (!store)
        return false;
    for (const CertContext &authority : authorities) {
        // An entry already in the store is replaced and keeps its properties. The loop stops at
        // the first failure, and authorities added before it stay in the store.
        if (!store->addEncodedCertificate(
                authority.der(), win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)) {
            fail(errorWithCode(QStringLiteral("cannot add %1 to \"CA\"").arg(authority.sha1Hex())));
            return false;
        }
        std::fprintf(stderr, "ternvik-store: authority %s \"%s\" added to \"CA\" (not trusted)\n",
            authority.sha1Hex().toLatin1().constData(),
            authority.simpleDisplayName().toLocal8Bit().constData());
    }
    return true;
}

QString containerFor(const CertContext &certificate)
{
    // The container name depends only on the certificate's fingerprint, so importing the same
    // certificate again finds the same container.
    return QStringLiteral("ternvik-") + certificate.sha1Hex();
}

int importPkcs12(const QStringList &args)
{
    // Accepts one file argument, optionally followed by exactly "--pin"; any other shape is a
    // usage error.
    if (args.isEmpty() || args.size() > 2 || (args.size() == 2 && args.at(1) != QLatin1String("--pin")))
        return fail(QStringLiteral("usage: ternvik-store import FILE.p12 [--pin]"), Usage);
    const bool withPin = args.size() == 2;
    QByteArray data;
    QString error;
    if (!readFile(args.at(0), &data, &error))
        return fail(error, Usage);
    QByteArray password;
    QByteArray pin;
    if (!readSecretLine(&password))
        password.clear(); // no input: a PKCS#12 without password
    if (withPin && (!readSecretLine(&pin) || pin.isEmpty())) {
        password.fill('\0');
        return fail(
            QStringLiteral("--pin needs a non-empty PIN as the second line of standard input"), Usage);
    }
    // d2i_PKCS12 advances `p` past the bytes it decodes; `data` itself stays unchanged.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.constData());
    ossl::Pkcs12 pkcs12(d2i_PKCS12(nullptr, &p, data.size()));
    if (!pkcs12) {
        ERR_clear_error();
        password.fill('\0');
        pin.fill('\0');
        return fail(QStringLiteral("%1: not a PKCS#12 file").arg(args.at(0)), Usage);
    }
    // The typed password is turned into the candidate byte forms to try. It is wiped right after,
    // so only these forms remain in memory.
    const PasswordForms forms = PasswordForms::fromTyped(password);
    password.fill('\0');
    ossl::Pkey key;
    ossl::X509Ptr cert;
    ossl::X509Stack ca;
    int parsed = 0;
    // Each form gets one PKCS12_parse attempt. The owners are reset on every pass, so the outputs
    // of a failed attempt are released, and the loop stops at the first result of 1. If the list
    // is empty, `parsed` stays 0 and the wrong-password error follows.
    for (const QByteArray &form : forms.list()) {
        ERR_clear_error();
        EVP_PKEY *rawKey = nullptr;
        X509 *rawCert = nullptr;
        STACK_OF(X509) *rawCa = nullptr;
        parsed = PKCS12_parse(pkcs12.get(), form.constData(), &rawKey, &rawCert, &rawCa);
        key.reset(rawKey);
        cert.reset(rawCert);
        ca.reset(rawCa);
        if (parsed == 1)
            break;
    }
    if (parsed != 1) {
        ERR_clear_error();
        pin.fill('\0');
        // Without the GOST module a GOST key cannot be decoded either.
        return fail(
            QStringLiteral("%1: wrong PKCS#12 password or damaged file%2")
                .arg(args.at(0),
                    gost::available() ? QString()
                                      : QStringLiteral(" (or a GOST key: %1)").arg(gost::unavailableText())),
            Usage);
    }
    // A PKCS#12 can parse and still lack the key or the leaf certificate; both are needed for a
    // signing entry.
    if (!key || !cert) {
        pin.fill('\0');
        return fail(QStringLiteral("%1: holds no private key with its certificate").arg(args.at(0)), Usage);
    }
    // Makes sure the key belongs to the certificate, so the certificate is never linked to a
    // container whose key does not match it.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        pin.fill('\0');
        return fail(
            QStringLiteral("%1: the private key does not belong to the certificate").arg(args.at(0)), Usage);
    }
    const CertContext certificate = CertContext::fromDer(ossl::derOf(i2d_X509, cert.get()));
    if (certificate.isNull()) {
        pin.fill('\0');
        return fail(QStringLiteral("%1: unreadable certificate").arg(args.at(0)), Usage);
    }
    // "MY" is opened before any container is created, so failing to open it leaves no container
    // behind.
    auto store = openStore(QStringLiteral("MY"));
    if (!store) {
        pin.fill('\0');
        return Failed;
    }
    // GOST keys go to the GOST provider of their size, every other key to the RSA provider.
    const int keyId = EVP_PKEY_get_base_id(key.get());
    // A GOST key of the 2012 512-bit type goes to PROV_GOST_2012_512. Any other GOST key goes to
    // PROV_GOST_2012_256, and every non-GOST key to PROV_RSA_FULL.
    const quint32 providerType = !gost::isGostKey(key.get()) ? win::PROV_RSA_FULL
        : keyId == NID_id_GostR3410_2012_512                 ? win::PROV_GOST_2012_512
                                                             : win::PROV_GOST_2012_256;
    const QString providerName
        = QLatin1String(providerType == win::PROV_RSA_FULL ? providers::BaseRsaProviderName
                : providerType == win::PROV_GOST_2012_512  ? providers::GostStrongProviderName
                                                           : providers::GostProviderName);
    const QString container = containerFor(certificate);
    // A new import of the same certificate replaces its container (and its PIN).
    providers::acquireContext(container, providerName, providerType, win::CRYPT_DELETEKEYSET);
    auto context = providers::acquireContext(container, providerName, providerType, win::CRYPT_NEWKEYSET);
    if (!context) {
        pin.fill('\0');
        return fail(errorWithCode(QStringLiteral("cannot create the container %1").arg(container)));
    }
    // The PIN is set before the key is imported. Its result is discarded; `pin` is wiped whether
    // or not a PIN was given.
    if (withPin)
        (void)context->setSignaturePin(pin);
    pin.fill('\0');
    // If the key cannot be stored, the container just created is deleted again, so no container
    // without a key is left.
    if (!context->importKey(key.get(), win::AT_KEYEXCHANGE).orLastError()) {
        const QString message = errorWithCode(QStringLiteral("cannot store the key"));
        providers::acquireContext(container, providerName, providerType, win::CRYPT_DELETEKEYSET);
        return fail(message);
    }
    // The certificate is added first, then the key provider info that links it to the container,
    // provider and key spec.
    if (!store->addEncodedCertificate(certificate.der(), win::CERT_STORE_ADD_REPLACE_EXISTING)
        || !store->setKeyProvInfo(
            certificate.sha1(), KeyProvInfo { container, providerName, providerType, win::AT_KEYEXCHANGE })) {
        return fail(errorWithCode(QStringLiteral("cannot add the certificate to \"MY\"")));
    }
    std::printf("%s\t%s\t%s\t%s\n", certificate.sha1Hex().toLatin1().constData(),
        certificate.nameAttribute(QStringLiteral("2.5.4.3")).toUtf8().constData(),
        providerName.toUtf8().constData(), container.toUtf8().constData());
    // The chain the file carries only helps to link the certificate to a root the user trusts:
    // importing a file must not make anything trusted, so even its root goes to "CA".
    QList<CertContext> authorities;
    // The stack may be null when the file carries no chain; the loop then runs zero times.
    for (int i = 0; i < (ca ? sk_X509_num(ca.get()) : 0); ++i) {
        const CertContext authority = CertContext::fromDer(ossl::derOf(i2d_X509, sk_X509_value(ca.get(), i)));
        // The leaf certificate is skipped if it also appears in the chain, so it is not added to
        // "CA".
        if (!authority.isNull() && authority != certificate)
            authorities << authority;
    }
    // The key and certificate are already stored at this point, so a failure with the authorities
    // makes the exit status Failed without undoing the import.
    return addAuthorities(authorities) ? Ok : Failed;
}

int list(const QStringList &args)
{
    QString storeName = QStringLiteral("MY");
    // The store name is upper-cased, so "--store ca" lists "CA". Any other argument shape is a
    // usage error.
    if (args.size() == 2 && args.at(0) == QLatin1String("--store"))
        storeName = args.at(1).toUpper();
    else if (!args.isEmpty())
        return fail(QStringLiteral("usage: ternvik-store list [--store MY|CA|ROOT]"), Usage);
    // The error repeats the name as the user typed it, not the upper-cased form.
    if (storeName != QLatin1String("MY") && storeName != QLatin1String("CA")
        && storeName != QLatin1String("ROOT"))
        return fail(QStringLiteral("unknown store %1 (MY, CA or ROOT)").arg(args.at(1)), Usage);
    auto store = openStore(storeName);
    if (!store)
        return Failed;
    const QList<CertContext> certificates = store->certificates();
    // Read problems are printed as warnings, and listing goes on with the certificates that could
    // be read.
    for (const QString &problem : store->readProblems())
        std::fprintf(stderr, "ternvik-store: warning: %s\n", problem.toLocal8Bit().constData());
    for (const CertContext &certificate : certificates) {
        const KeyProvInfo info = certificate.keyProvInfo();
        // Empty fields become "-" and tabs become spaces, so every line always has exactly four
        // tab-separated columns.
        const auto field = [](const QString &text) {
            return text.isEmpty() ? QByteArray("-") : text.toUtf8().replace('\t', ' ');
        };
        std::printf("%s\t%s\t%s\t%s\n", certificate.sha1Hex().toLatin1().constData(),
            field(certificate.nameAttribute(QStringLiteral("2.5.4.3"))).constData(),
            field(info.providerName).constData(), field(info.containerName).constData());
    }
    return Ok;
}

// The certificate of a fingerprint in the first of the stores that holds it.
int findCertificate(const QString &fingerprint, const QStringList &storeNames, CertContext *certificate,
    std::unique_ptr<CertStore> *foundIn)
{
    // The stores are searched in the given order; a store that cannot be opened ends the search
    // with Failed, even when a later store would hold the certificate. On Ok the opened store is
    // handed to the caller only when `foundIn` is non-null.
    QByteArray sha1;
    if (!parseFingerprint(fingerprint, &sha1))
        return fail(
            QStringLiteral("%1: not a SHA-1 fingerprint (40 hexadecimal digits)").arg(fingerprint), Usage);
    for (const QString &name : storeNames) {
        auto store = openStore(name);
        if (!store)
            return Failed;
        *certificate = store->findBySha1(sha1);
        if (!certificate->isNull()) {
            if (foundIn)
                *foundIn = std::move(store);
            return Ok;
        }
    }
    // The fingerprint is shown in lower case whatever case was typed.
    return fail(QStringLiteral("no certificate with the fingerprint %1 in %2")
                    .arg(fingerprint.toLower(), storeNames.join(QStringLiteral(" or "))));
}

int exportCertificate(const QStringList &args)
{
    if (args.size() != 2)
        return fail(QStringLiteral("usage: ternvik-store export FINGERPRINT FILE.pem"), Usage);
    CertContext certificate;
    // Searches "MY", then "CA", then "ROOT"; only the first match is exported.
    const int found = findCertificate(args.at(0),
        { QStringLiteral("MY"), QStringLiteral("CA"), QStringLiteral("ROOT") }, &certificate, nullptr);
    if (found != Ok)
        return found;
    // The PEM file gets mode 0644: readable and writable by the owner, readable by the group and
    // by others.
    if (!writeFileAtomically(args.at(1), certificate.pem(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                | QFileDevice::ReadOther))
        return fail(QStringLiteral("%1: cannot write").arg(args.at(1)));
    return Ok;
}

int deleteCertificate(const QStringList &args)
{
    if (args.size() != 1)
        return fail(QStringLiteral("usage: ternvik-store delete FINGERPRINT"), Usage);
    CertContext certificate;
    std::unique_ptr<CertStore> store;
    // Only "MY" is searched; authorities are removed with remove-root and remove-ca.
    const int found = findCertificate(args.at(0), { QStringLiteral("MY") }, &certificate, &store);
    if (found != Ok)
        return found;
    if (!store->deleteCertificate(certificate))
        return fail(errorWithCode(QStringLiteral("cannot delete %1").arg(certificate.sha1Hex())));
    // The container goes too unless another entry still uses it.
    const KeyProvInfo info = certificate.keyProvInfo();
    // A container is considered only when the entry names one and a provider with that name and
    // type is found.
    if (!info.isNull() && providers::find(info.providerName, info.providerType)) {
        bool used = false;
        // Any remaining entry of "MY" whose container name matches keeps the container. The
        // comparison uses the container name only.
        for (const CertContext &other : store->certificates())
            used = used || other.keyProvInfo().containerName == info.containerName;
        auto provider = providers::find(info.providerName, info.providerType);
        // Only containers of a SoftwareProvider are deleted; containers of other providers are
        // left alone. The result of the deletion is discarded, and the command already counts as
        // done.
        if (!used && dynamic_cast<SoftwareProvider *>(provider.get()))
            (void)provider->acquireContext(info.containerName, win::CRYPT_DELETEKEYSET);
    }
    return Ok;
}

// The certificates of a file: every PEM certificate in it, or one DER certificate.
QList<CertContext> readCertificates(const QByteArray &data)
{
    QList<CertContext> certificates;
    // PEM is tried first. A file with three PEM certificates gives three entries, and the DER
    // attempt below runs only when no PEM certificate was read.
    for (const QSslCertificate &certificate : QSslCertificate::fromData(data, QSsl::Pem)) {
        const CertContext context = CertContext::fromQSslCertificate(certificate);
        if (!context.isNull())
            certificates << context;
    }
    if (certificates.isEmpty()) {
        const CertContext der = CertContext::fromDer(data);
        if (!der.isNull())
            certificates << der;
    }
    return certificates;
}

// add-root (the first certificate of the file) and add-ca (all of them).
int addAuthority(const QStringList &args, const QString &storeName)
{
    const bool root = storeName == QLatin1String("ROOT");
    const QString command = root ? QStringLiteral("add-root") : QStringLiteral("add-ca");
    if (args.size() != 1)
        return fail(QStringLiteral("usage: ternvik-store %1 CERT.pem").arg(command), Usage);
    QByteArray data;
    QString error;
    if (!readFile(args.at(0), &data, &error))
        return fail(error, Usage);
    QList<CertContext> certificates = readCertificates(data);
    if (certificates.isEmpty())
        return fail(QStringLiteral("%1: no PEM or DER certificate").arg(args.at(0)), Usage);
    // add-root keeps only the first certificate of the file; add-ca keeps all of them.
    if (root)
        certificates = certificates.mid(0, 1);
    auto store = openStore(storeName);
    if (!store)
        return Failed;
    // Prints the fingerprint of each certificate added. A failure stops the loop, and certificates
    // added before it stay in the store.
    for (const CertContext &certificate : qAsConst(certificates)) {
        if (!store->addEncodedCertificate(
                certificate.der(), win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES))
            return fail(errorWithCode(QStringLiteral("cannot add the certificate to \"%1\"").arg(storeName)));
        std::printf("%s\n", certificate.sha1Hex().toLatin1().constData());
    }
    return Ok;
}

// remove-root and remove-ca.
int removeAuthority(const QStringList &args, const QString &storeName)
{
    if (args.size() != 1)
        return fail(
            QStringLiteral("usage: ternvik-store remove-%1 FINGERPRINT")
                .arg(storeName == QLatin1String("ROOT") ? QStringLiteral("root") : QStringLiteral("ca")),
            Usage);
    CertContext certificate;
    std::unique_ptr<CertStore> store;
    // Only the named store is searched, so remove-ca cannot take a certificate out of "ROOT", nor
    // remove-root one out of "CA".
    const int found = findCertificate(args.at(0), { storeName }, &certificate, &store);
    if (found != Ok)
        return found;
    if (!store->deleteCertificate(certificate))
        return fail(errorWithCode(QStringLiteral("cannot remove %1").arg(certificate.sha1Hex())));
    return Ok;
}

} // namespace

int main(int argc, char **argv)
{
    // The application object supplies the argument list decoded into QStrings.
    QCoreApplication app(argc, argv);
    // GOST support is loaded before any command runs; import consults gost::available() to explain
    // a failed PKCS#12 parse.
    gost::load();
    // Drops the program name, so the command is the first entry and its arguments follow.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return fail(QStringLiteral("no command; see --help"), Usage);
    const QString command = args.takeFirst();
    // "--help", "-h" and "help" all print the usage text to standard output and succeed.
    if (command == QLatin1String("--help") || command == QLatin1String("-h")
        || command == QLatin1String("help")) {
        std::fputs(UsageText, stdout);
        return Ok;
    }
    if (command == QLatin1String("import"))
        return importPkcs12(args);
    if (command == QLatin1String("list"))
        return list(args);
    if (command == QLatin1String("export"))
        return exportCertificate(args);
    if (command == QLatin1String("delete"))
        return deleteCertificate(args);
    if (command == QLatin1String("add-root"))
        return addAuthority(args, QStringLiteral("ROOT"));
    if (command == QLatin1String("remove-root"))
        return removeAuthority(args, QStringLiteral("ROOT"));
    if (command == QLatin1String("add-ca"))
        return addAuthority(args, QStringLiteral("CA"));
    if (command == QLatin1String("remove-ca"))
        return removeAuthority(args, QStringLiteral("CA"));
    // Anything else, including an unknown option given in place of a command, is a usage error.
    return fail(QStringLiteral("unknown command %1; see --help").arg(command), Usage);
}
