#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>

namespace webnest {

// The TLS setup of a server endpoint: the given certificate and key, no client certificates, TLS 1.2 or
// later. TLS 1.2 is limited to ephemeral elliptic-curve key exchange with AES-GCM or ChaCha20-Poly1305:
// no suite without forward secrecy (static RSA), none with CBC's padding oracles, and none needing a
// pre-shared key the server does not have. TLS 1.3 keeps OpenSSL's suites, which all qualify.
QSslConfiguration serverSslConfiguration(const QSslCertificate &certificate, const QSslKey &key);

// The suites serverSslConfiguration offers, in the server's order of preference.
QList<QSslCipher> serverCiphers();

} // namespace webnest
