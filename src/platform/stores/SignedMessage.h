#pragma once

#include "platform/stores/CertContext.h"

#include <QByteArray>
#include <QList>

namespace platform {

// What CryptSignMessage takes: the encoding, the signing certificate (its private key is acquired
// through its key provider info, with the cache flag), the hash algorithm by OID and the
// certificates to include.
struct SignMessageParams
{
    quint32 encodingType = 0x10001;
    CertContext signer;
    QByteArray hashAlgorithmOid; // empty stands for a null OID
    QList<CertContext> includedCertificates;
};

// A PKCS#7 SignedData (DER) over the concatenated blobs, detached or with the content inside.
// An unknown or null hash OID fails with CRYPT_E_UNKNOWN_ALGO; a key that cannot be acquired with
// the error of acquiring it. Sets the last error on failure.
bool signMessage(
    const SignMessageParams &params, bool detached, const QList<QByteArray> &blobs, QByteArray *out);

} // namespace platform

namespace platform {

// The signature value of the first signer of a PKCS#7 SignedData (DER), most significant byte
// first. `hasSignedAttributes` tells whether it signs authenticated attributes rather than the
// content's digest. false (CRYPT_E_ASN1_BADTAG) when the data is no SignedData with a signer.
bool firstSignerSignature(
    const QByteArray &message, QByteArray *signature, bool *hasSignedAttributes = nullptr);

} // namespace platform
