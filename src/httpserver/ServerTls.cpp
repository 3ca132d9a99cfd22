#include "httpserver/ServerTls.h"

#include <QSslSocket>

namespace webnest {

QList<QSslCipher> serverCiphers()
{
    static const char *const tls12[] = {
        "ECDHE-ECDSA-AES256-GCM-SHA384",
        "ECDHE-RSA-AES256-GCM-SHA384",
        "ECDHE-ECDSA-CHACHA20-POLY1305",
        "ECDHE-RSA-CHACHA20-POLY1305",
        "ECDHE-ECDSA-AES128-GCM-SHA256",
        "ECDHE-RSA-AES128-GCM-SHA256",
    };
    QList<QSslCipher> ciphers;
    // Qt hands TLS 1.3 suites on as they are; list them so a Qt that applies them keeps all three.
    for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers()) {
        if (cipher.protocol() == QSsl::TlsV1_3)
            ciphers.append(cipher);
    }
    for (const char *name : tls12) {
        const QSslCipher cipher(QString::fromLatin1(name));
        if (!cipher.isNull())
            ciphers.append(cipher);
    }
    return ciphers;
}

QSslConfiguration serverSslConfiguration(const QSslCertificate &certificate, const QSslKey &key)
{
    QSslConfiguration configuration;
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // TLS 1.0 and 1.1 are broken.
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCiphers(serverCiphers());
    return configuration;
}

} // namespace webnest
