#include "localca/LocalCa.h"

#include "logging/LogLine.h"
#include "platform/OpenSslOwners.h"
#include "registry/SignSettings.h"

#include <QCryptographicHash>
#include <QSettings>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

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

QString hexDigest(const QByteArray &data, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

void fillServerParams(CertParams &params)
{
    params.profile = ProfileServer;
    setCertParam(params.country, "RU");
    setCertParam(params.organization, "Dravinet");
    setCertParam(params.commonName, "localhost");
    setCertParam(params.dnsName1, "localhost,IP:127.0.0.1");
    params.days = 7300;
    params.rsaBits = 4096;
}

} // namespace

QString identityPassPhrase()
{
    return QSettings().value(QStringLiteral("identityPassPhrase"), QStringLiteral("quenvardo")).toString();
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
        key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, identityPassPhrase().toUtf8());
    }
    return !certificate.isNull() && !key.isNull();
}

bool generateServerCertificate(CertPair *authority, QSslCertificate &certificate, QSslKey &key)
{
    certificate.clear();
    key.clear();
    CertParams params;
    fillServerParams(params);
    CertPair server;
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

    SignSettings::instance().setServerIdentity(encodeIdentityValue(certificate.toPem()),
        encodeIdentityValue(key.toPem(identityPassPhrase().toUtf8())), 2);
    return true;
}

void obtainServerPair(QSslCertificate &certificate, QSslKey &key)
{
    if (isAuthorityInstalled() && loadServerPair(certificate, key))
        return;
    certificate.clear();
    key.clear();
    LogLine(QtInfoMsg) << "Start generate server certificate...";
    CertPair authority;
    if (!generateRootCertificate(&authority)) {
        LogLine(QtFatalMsg) << "Error generate CA cert.";
        return;
    }
    const QByteArray der = toQtCertificate(authority).toDer();
    LogLine(QtInfoMsg) << "New CA cert sha1:" << hexDigest(der, QCryptographicHash::Sha1)
                       << " sha256:" << hexDigest(der, QCryptographicHash::Sha256);
    if (!generateServerCertificate(&authority, certificate, key))
        LogLine(QtFatalMsg) << "Error generate server cert.";
}
