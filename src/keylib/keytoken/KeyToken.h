#pragma once

#include "keylib/Keylib.h"

#include <string>

namespace Keylib {

// The PKCS#11 library of a token: 0 "jcPKCS11-2.dll", 1 "etpkcs11.dll", 2 "rtPKCS11.dll",
// 3 "isbc_pkcs11_main.dll".
using TokenType = int;

// Generates an RSA key pair on the token named `slotName` ("model\label"), makes a certificate for
// it signed on a token (by the new key, or by the key `issuerKeyName` on the token `issuerSlotName`
// when that is given), writes the certificate into `folder` and onto the token.
// 0 on success; the PKCS#11 code of C_OpenSession or C_Login on the user's token (0xA0 for a
// wrong PIN); 1 for every other failure. `error` holds the failed step's message.
// `reservedText` and `reservedType` are not read.
int createKeyToken(const char *folder, std::string &error, cert certInfo, const char *slotName,
    TokenType tokenType, const char *pin, const char *reservedText, Bits bits, const char *issuerSlotName,
    const char *issuerPin, const char *issuerKeyName, int reservedType);

// Generates an RSA key pair on the token as createKeyToken does, but in place of a certificate makes
// a certificate request for it, signed on the token by the new key, and writes it into `folder`
// (requestPath). `requestText` receives its PEM, `publicKey` the SubjectPublicKeyInfo DER, `keyId`
// the key's CKA_ID bytes. Results as createKeyToken.
int createKeyTokenRequest(const char *folder, std::string &error, const cert &certInfo, const char *slotName,
    TokenType tokenType, const char *pin, Bits bits, std::string &requestText, std::string &publicKey,
    std::string &keyId);

// Stores a certificate (DER) on the token named `slotName` as an object with the CKA_ID `keyId`,
// logged in with `pin`. Results as createKeyToken.
int storeTokenCertificate(const char *slotName, TokenType tokenType, const char *pin,
    const std::string &certificateDer, const std::string &keyId, std::string &error);

} // namespace Keylib
