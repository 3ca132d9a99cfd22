#pragma once

#include "platform/CertContext.h"

#include <QStringList>

namespace platform {

// Browser trust for "ROOT" on Linux: the NSS databases browsers read (~/.pki/nssdb, created when
// missing; the Chromium snap's; every Firefox profile with a cert9.db). Needs NSS's certutil; when
// it is not installed these do nothing and report false.
namespace nss {

bool certutilAvailable();
// Database folders in use for the current $HOME (the first one is ~/.pki/nssdb).
QStringList databases();
// Nickname under which a certificate is kept: its display name and fingerprint prefix.
QString nickname(const CertContext &certificate);
// Adds the certificate with the trust "C,," (a TLS server authority only) to every database.
bool addTrust(const CertContext &certificate, QString *error = nullptr);
// Removes it from every database that holds it.
bool removeTrust(const CertContext &certificate, QString *error = nullptr);
// Removes from every database the certificates kept under a nickname made for `displayName` (see
// nickname()) other than `keep`'s own: earlier certificates of that name, also those that have left
// "ROOT" some other way.
bool removeOthersNamed(const QString &displayName, const CertContext &keep, QString *error = nullptr);
// Whether the ~/.pki/nssdb database holds it as a server authority (certutil -V -u L).
bool hasTrust(const CertContext &certificate);

} // namespace nss
} // namespace platform
