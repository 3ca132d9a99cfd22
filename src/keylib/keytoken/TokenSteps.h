#pragma once

#include "keylib/keytoken/KeyToken.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/tokens/Pkcs11Module.h"

#include <memory>
#include <string>
#include <vector>

// The steps of making keys on a token that key generation and enrollment share. Internal to keylib.
namespace Keylib {
namespace tokensteps {

struct SignAlgorithm
{
    int certificateAlgorithm;
    CK_MECHANISM_TYPE combined; // kept with its algorithm; the token digests and signs separately
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE raw;
    const unsigned char *digestInfoPrefix;
    size_t digestInfoPrefixSize;
};

struct KeyNames
{
    std::string label; // "tvk" HHMMSS
    std::string subject; // "iso" YYYYMMDD
};

const SignAlgorithm &sha256WithRsa();

// The library of a token type, loaded; null with a message in `error`.
std::shared_ptr<platform::Pkcs11Module> loadTokenLibrary(TokenType tokenType, std::string &error);

// Opens a read-write session on the token named `slotName` and logs in as the user. 0, the code of
// C_OpenSession or C_Login, or 1 for the other failures.
int openTokenSession(const std::shared_ptr<platform::Pkcs11Module> &module, const char *slotName,
    const char *pin, TokenType tokenType, std::unique_ptr<platform::Pkcs11Session> &session,
    std::string &error);

// A new RSA key pair on the token, labelled and identified by the time of day ("tvk" HHMMSS).
bool generateKeyPair(const platform::Pkcs11Session &session, Bits bits, KeyNames &names,
    CK_OBJECT_HANDLE &publicKey, CK_OBJECT_HANDLE &privateKey, std::string &error);

// An OpenSSL RSA public key from the modulus and exponent of a public key object.
platform::ossl::Pkey readRsaPublicKey(const platform::Pkcs11Session &session, CK_OBJECT_HANDLE object);

// Digests `tbs` on the token and signs the digest raw (`data`: what was signed) with `signingKey`.
bool signOnToken(const platform::Pkcs11Session &session, const unsigned char *tbs, CK_ULONG tbsSize,
    const SignAlgorithm &algorithm, TokenType tokenType, CK_OBJECT_HANDLE signingKey,
    std::vector<unsigned char> &data, std::vector<unsigned char> &signature, std::string &error);

// A certificate object on the token; `label` and `id` are stored byte for byte.
bool storeCertificate(const platform::Pkcs11Session &session, X509 *certificate, const std::string &label,
    const std::string &id, std::string &error);

} // namespace tokensteps
} // namespace Keylib
