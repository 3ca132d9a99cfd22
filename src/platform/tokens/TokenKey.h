#pragma once

#include "platform/base/OpenSslOwners.h"
#include "platform/base/Result.h"

#include <p11-kit/pkcs11.h>

#include <QByteArray>

#include <functional>

namespace platform {

// Signs data on a token: CKM_RSA_PKCS over a DigestInfo, CKM_ECDSA over a hash (r and s side by
// side). false with the last error set.
using TokenSignFunction
    = std::function<bool(CK_MECHANISM_TYPE mechanism, const QByteArray &data, QByteArray *signature)>;

// A key with the public half of `publicKey` whose private operation runs on the token through
// `sign`, for OpenSSL's signing (PKCS#7): RSA with PKCS#1 v1.5 padding, and EC. NTE_BAD_ALGID for
// other key types.
Result<ossl::Pkey> tokenBackedKey(EVP_PKEY *publicKey, TokenSignFunction sign);

// The DER DigestInfo of a digest value; empty for an unknown digest.
QByteArray digestInfo(const EVP_MD *md, const QByteArray &digest);
// CKM_ECDSA's r||s as a DER ECDSA-Sig-Value; empty when it is no such value.
QByteArray ecdsaSignatureToDer(const QByteArray &raw);

} // namespace platform
