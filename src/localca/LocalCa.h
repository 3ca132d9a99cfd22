#pragma once

#include "localca/CertParams.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// The local certificate authority "Ternvik Client CA" and the server certificate for localhost and
// 127.0.0.1 that it signs. The authority's key lives only during one generation run; the server pair
// is kept in the settings store as the server identity (version, p1, p2).

// 0 on success, -1 on failure; for the Root profile `authority` is not used as issuer. A key already in
// `result` is certified instead of a new one (params' key type then does not apply).
int generateCertificate(CertParams *params, CertPair *authority, CertPair *result);

// A key-generation context for RSA key pairs of `bits` with the public exponent 65537; null on failure.
platform::ossl::PkeyCtx rsaKeygenContext(int bits);

// A new RSA key pair with the public exponent 65537; null on failure. Safe on several threads at once.
platform::ossl::Pkey generateRsaKey(int bits);

// Makes the authority and installs it into the "ROOT" store, removing earlier ones.
bool generateRootCertificate(CertPair *authority);

// Makes the server pair signed by the authority and stores it as the server identity; `serverKey`, when
// given, is the pair's key made beforehand.
bool generateServerCertificate(CertPair *authority, QSslCertificate &certificate, QSslKey &key,
    platform::ossl::Pkey serverKey = platform::ossl::Pkey());

// Whether the system CA list or the "ROOT" store holds a certificate named "Ternvik Client CA".
bool isAuthorityInstalled();

// Reads the stored server identity; false when it is missing, of another version or does not decode.
bool loadServerPair(QSslCertificate &certificate, QSslKey &key);

// Obtains the server pair at start-up: the stored one when the authority is installed and the pair
// loads, otherwise a new authority and a new pair. Both stay null when generation fails.
void obtainServerPair(QSslCertificate &certificate, QSslKey &key);

// The pair's certificate written as PEM by OpenSSL and read back by Qt.
QSslCertificate toQtCertificate(const CertPair &pair);

// One v3 extension from its configuration text; false when OpenSSL rejects the text.
bool addExtension(X509 *issuer, X509 *subject, int nid, const char *value);

// The pass phrase that encrypts the stored server key: the settings key "identityPassPhrase" at the
// top level of the settings store when it is set and not empty, otherwise the identity secret.
QString identityPassPhrase();

// The identity secret: random text made when there is none, kept owner-only in identitySecretPath().
QString identitySecret();

// Beside the settings file: "Ternvik client.secret".
QString identitySecretPath();

// What keeps the authority to this machine should its key ever leak: it certifies no further authority
// and no name but localhost (and its subdomains), 127.0.0.0/8 and ::1.
inline constexpr char localhostBasicConstraints[] = "critical,CA:TRUE,pathlen:0";
inline constexpr char localhostNameConstraints[]
    = "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/"
      "255.0.0.0,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// Whether the authority carries exactly these two extensions.
bool hasLocalhostRestrictions(X509 *authority);

// Whether `authority` has the localhost restrictions and `server` verifies under it as a TLS server
// certificate for localhost and 127.0.0.1 (in its validity period).
bool vouchesForLocalServer(X509 *authority, X509 *server);

// Whether an installed "Ternvik Client CA" vouches for `certificate` as vouchesForLocalServer says.
bool isIssuedByLocalAuthority(const QSslCertificate &certificate);

inline constexpr char authorityName[] = "Ternvik Client CA";

namespace platform {
class CertStore;
}

// Deletes every certificate named "Ternvik Client CA" from an open store.
void removeOldAuthorities(platform::CertStore &store);
