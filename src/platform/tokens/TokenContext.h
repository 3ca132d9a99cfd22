#pragma once

// Provider handles on token keys (internal to the token provider).

#include "platform/base/OpenSslOwners.h"
#include "platform/stores/CryptoProvider.h"

#include <QString>

#include <memory>

namespace platform {

class Pkcs11Module;
struct TokenKeyLocation;
struct TokenModule;

// A provider handle on the key at `location`, whose public half is `publicKey`: the PIN logs in
// (and finds the private key), signing runs on the token, each call on the module's worker.
std::shared_ptr<ProviderContext> makeTokenContext(std::shared_ptr<TokenModule> module,
    std::shared_ptr<Pkcs11Module> p11, const TokenKeyLocation &location, QString container,
    ossl::Pkey publicKey);

} // namespace platform
