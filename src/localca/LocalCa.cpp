#include "localca/LocalCa.h"

#include "localca/RsaKeyRace.h"

#include "logging/LogLine.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/files/OwnerOnlyFiles.h"
#include "registry/SignSettings.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <memory>

namespace {

using BioPtr = platform::ossl::Bio;
using platform::ossl::bioContents;

// The stored form of p1 and p2: Base64, then percent-encoded.
QString encodeIdentityValue(const QByteArray &pem)
{
    return QString::fromLatin1(pem.toBase64().toPercentEncoding());
}

QByteArray decodeIdentityValue(const QString &stored)
{
    return QByteArray::fromBase64(QByteArray::fromPercentEncoding(stored.toLatin1()));
}

// What releases before the identity secret encrypted the stored server key with.
const QByteArray legacyPassPhrase = QByteArrayLiteral("quenvardo");

// The settings key "identityPassPhrase"; empty when it is not set.
QString configuredPassPhrase()
{
    return QSettings().value(QStringLiteral("identityPassPhrase")).toString();
}

// Base64 of 32 random bytes, as identitySecret makes it, is 43 characters.
constexpr int minimumSecretLength = 32;

QString hexDigest(const QByteArray &data, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

constexpr int serverKeyBits = 4096;

void fillServerParams(CertParams &params)
{
    params.profile = ProfileServer;
    setCertParam(params.country, "RU");
    setCertParam(params.organization, "Dravinet");
    setCertParam(params.commonName, "localhost");
    setCertParam(params.dnsName1, "localhost,IP:127.0.0.1");
    params.days = 7300;
    params.rsaBits = serverKeyBits;
}

} // namespace

QString identitySecretPath()
{
    const QFileInfo settingsFile(QSettings().fileName());
    return settingsFile.absolutePath() + QLatin1Char('/') + settingsFile.completeBaseName()
        + QStringLiteral(".secret");
}

QString identitySecret()
{
    const QString path = identitySecretPath();
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        // Only a file of our own is trusted: one planted by another account could be read by it.
        if (!info.isSymLink() && info.isFile() && info.ownerId() == ::geteuid()
            && platform::makeOwnerOnly(path)) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray text = file.read(1024).trimmed();
                if (text.size() >= minimumSecretLength)
                    return QString::fromLatin1(text);
            }
        }
        LogLine(QtWarningMsg) << "The identity secret is unusable, making a new one:" << path;
    }
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        ERR_clear_error();
        return QString();
    }
    const QByteArray text = QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes)
                                .toBase64(QByteArray::OmitTrailingEquals);
    // Without the file the key is still encrypted with this secret; the next start makes a new pair.
    if (!platform::replaceWithPrivateFile(path, text + '\n'))
        LogLine(QtCriticalMsg) << "Cannot write the identity secret:" << path;
    return QString::fromLatin1(text);
}

QString identityPassPhrase()
{
    const QString configured = configuredPassPhrase();
    return configured.isEmpty() ? identitySecret() : configured;
}

QSslCertificate toQtCertificate(const CertPair &pair)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !pair.certificate || PEM_write_bio_X509(bio.get(), pair.certificate.get()) != 1) {
        ERR_clear_error();
        return QSslCertificate();
    }
    return QSslCertificate(bioContents(bio.get()), QSsl::Pem);
}

bool loadServerPair(QSslCertificate &certificate, QSslKey &key)
{
    const SignSettings &settings = SignSettings::instance();
    const QByteArray certPem = decodeIdentityValue(settings.p1);
    const QByteArray keyPem = decodeIdentityValue(settings.p2);
    if (settings.version == 2 && !certPem.isEmpty() && !keyPem.isEmpty()) {
        certificate = QSslCertificate(certPem, QSsl::Pem);
        const QString passPhrase = identityPassPhrase();
        key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, passPhrase.toUtf8());
        if (key.isNull() && configuredPassPhrase().isEmpty()) {
            // Stored by a release that used a built-in pass phrase: read it once, keep it under the secret.
            key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, legacyPassPhrase);
            if (!certificate.isNull() && !key.isNull() && !passPhrase.isEmpty()) {
                LogLine(QtInfoMsg) << "Stored server key moved to the identity secret";
                SignSettings::instance().setServerIdentity(
                    settings.p1, encodeIdentityValue(key.toPem(passPhrase.toUtf8())), 2);
            }
        }
    }
    return !certificate.isNull() && !key.isNull();
}

bool generateServerCertificate(
    CertPair *authority, QSslCertificate &certificate, QSslKey &key, platform::ossl::Pkey serverKey)
{
    certificate.clear();
    key.clear();
    CertParams params;
    fillServerParams(params);
    CertPair server;
    server.key = std::move(serverKey);
    const int result = generateCertificate(&params, authority, &server);
    if (result != 0) {
        LogLine(QtCriticalMsg) << "Error generate certificate:" << result;
        return false;
    }
    certificate = toQtCertificate(server);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio
        && PEM_write_bio_PrivateKey(bio.get(), server.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1)
        key = QSslKey(bioContents(bio.get()), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    ERR_clear_error();
    if (certificate.isNull() || key.isNull()) {
        certificate.clear();
        key.clear();
        LogLine(QtCriticalMsg) << "Error generate certificate:" << -1;
        return false;
    }

    // An empty pass phrase would store the key in the clear.
    const QString passPhrase = identityPassPhrase();
    if (passPhrase.isEmpty()) {
        certificate.clear();
        key.clear();
        LogLine(QtCriticalMsg) << "Error generate certificate:" << -1;
        return false;
    }
    SignSettings::instance().setServerIdentity(
        encodeIdentityValue(certificate.toPem()), encodeIdentityValue(key.toPem(passPhrase.toUtf8())), 2);
    return true;
}

void obtainServerPair(QSslCertificate &certificate, QSslKey &key)
{
    // The stored pair first: on a first start there is none, and the authority's check reads every
    // certificate of the system.
    if (loadServerPair(certificate, key) && isAuthorityInstalled()) {
        if (isIssuedByLocalAuthority(certificate))
            return;
        // Made by an earlier release: it could vouch for any site. A new one replaces it everywhere.
        LogLine(QtInfoMsg) << "The CA certificate is not limited to this computer, replacing it";
    }
    certificate.clear();
    key.clear();
    LogLine(QtInfoMsg) << "Start generate server certificate...";
    // The two key pairs are independent until the authority signs the server's: both are made at once,
    // and the first one done makes and installs the authority while the other is still being made.
    RsaKeyRace keys(serverKeyBits, 2);
    CertPair authority;
    authority.key = keys.next();
    if (!authority.key || !generateRootCertificate(&authority)) {
        LogLine(QtFatalMsg) << "Error generate CA cert.";
        return;
    }
    const QByteArray der = toQtCertificate(authority).toDer();
    LogLine(QtInfoMsg) << "New CA cert sha1:" << hexDigest(der, QCryptographicHash::Sha1)
                       << " sha256:" << hexDigest(der, QCryptographicHash::Sha256);
    platform::ossl::Pkey madeKey = keys.next();
    if (!madeKey || !generateServerCertificate(&authority, certificate, key, std::move(madeKey)))
        LogLine(QtFatalMsg) << "Error generate server cert.";
}
