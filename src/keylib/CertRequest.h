#pragma once

#include "keylib/Keylib.h"

#include <string>

typedef struct X509_req_st X509_REQ;

// PKCS#10 certificate requests for new keys that wait for a certificate from an authority.
namespace Keylib {

// An unsigned request (version 1, no attributes) for the public part of `key`, with the subject of
// `certInfo` built as certificates build it. The caller frees it; null with a message in `error`.
X509_REQ *createRequest(EVP_PKEY *key, const cert &certInfo, std::string &error);

// Signs the request with SHA-256 by a private key held in software.
bool signRequest(X509_REQ *request, EVP_PKEY *key, std::string &error);

// Sets the signature algorithm `algorithmNid` (with NULL parameters, as RSA has them) and returns
// the DER of the CertificationRequestInfo that a token signs; empty on failure.
std::string requestToBeSigned(X509_REQ *request, int algorithmNid);
// Puts signature bytes made elsewhere into the request.
bool setRequestSignature(X509_REQ *request, const unsigned char *signature, size_t length);

// The request as PEM text; empty on failure.
std::string requestPem(X509_REQ *request);
// The DER SubjectPublicKeyInfo of a key's public part; empty on failure.
std::string publicKeyInfo(EVP_PKEY *key);

// A new key pair in a key folder, for a request: the private key encrypted with `keyPassword`
// (writePrivateKey) and a request signed by it (writeRequest). `requestText` receives the request's
// PEM, `publicKey` its SubjectPublicKeyInfo DER. False with a message in `error`.
bool createKeyRequest(const char *folder, std::string &error, const cert &certInfo, const char *keyPassword,
    Bits bits, int keyType, std::string &requestText, std::string &publicKey);

} // namespace Keylib
