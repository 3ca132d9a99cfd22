#pragma once

#include "signing/KeyGenerator.h"

// The key generator of the service's context: asks the user in the key generation dialog, then makes
// the key with Genkey; installs the certificates issued for keys that wait for one.
class KeyGeneration : public Ternvik::IKeyGenerator
{
public:
    QString generateKey(const Ternvik::KeyRequest &request) override;
    Ternvik::InstallOutcome installCertificate(const Ternvik::InstallRequest &request) override;
};
