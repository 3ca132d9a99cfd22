#pragma once

#include "localca/CertParams.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// The local certificate authority "Ternvik Client CA" and the server certificate for localhost and
// 127.0.0.1 that it signs. The authority's key lives only during one generation run; the server pair
// is kept in the settings store as the server identity (version, p1, p2).

// 0 on success, -1 on failure; for the Root profile `authority` is not used as issuer.
int generateCertificate(CertParams *params, CertPair *authority, CertPair *result);

// Makes the authority and installs it into the "ROOT" store, removing earlier ones.
bool generateRootCertificate(CertPair *authority);

// Makes the server pair signed by the authority and stores it as the server identity.
bool generateServerCertificate(CertPair *authority, QSslCertificate &certificate, QSslKey &key);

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
// top level of the settings store, by default the value every earlier release used, so identities
// stored by them stay readable.
QString identityPassPhrase();

inline constexpr char authorityName[] = "Ternvik Client CA";

namespace platform {
class CertStore;
}

// Deletes every certificate named "Ternvik Client CA" from an open store.
void removeOldAuthorities(platform::CertStore &store);
