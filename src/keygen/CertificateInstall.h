#pragma once

#include "signing/KeyGenerator.h"

#include <QByteArray>
#include <QList>

// One "/install": the issued certificate is matched to a waiting key by its public key, the user
// confirms it in the install dialog, and it is written beside the key (key files: the certificate
// file and a new PKCS#12 bundle; token: a certificate object with the key's CKA_ID; store: "MY" with
// the key's container), its chain put into "CA" and the certificate registered. GUI thread only.
namespace CertificateInstall {

Ternvik::InstallOutcome install(const Ternvik::InstallRequest &request);

} // namespace CertificateInstall
