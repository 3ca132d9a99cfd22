#pragma once

#include "platform/stores/CertContext.h"

#include <QByteArray>
#include <QList>
#include <QString>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace Ternvik {

// The method code of a CAdES-BES signature in a sign request.
constexpr int CadesMethod = 5;

// The digest a CAdES-BES signature by the key is made with: a GOST key's own GOST R 34.11 (null
// when GOST is not available), SHA-256 for any other key. A request names "md5", "sha1" or
// "sha256", and CAdES admits neither MD5 nor SHA-1.
const EVP_MD *cadesDigest(const EVP_PKEY *key);
// OpenSSL's short name of a digest in lower case ("sha256", "md_gost12_512").
QString digestName(const EVP_MD *md);

// The intermediate authorities of a certificate among the candidates, issuer after issuer, up to a
// self-signed root (which is left out) or an issuer that is not there.
QList<platform::CertContext> intermediatesOf(
    const platform::CertContext &certificate, const QList<platform::CertContext> &candidates);
// The intermediates of a store certificate: from its token and from "CA".
QList<platform::CertContext> storeIntermediatesOf(const platform::CertContext &certificate);

// A CAdES-BES signature of the content: the DER of a detached CMS SignedData signed by `key` for
// `signer` with `md`, over the signed attributes contentType, messageDigest, signingTime and
// signingCertificateV2 (the ESS hash of the signer's certificate: SHA-256, or Streebog-256 for a
// GOST key). It carries the signer's certificate followed by the intermediates. Empty when it
// fails; OpenSSL's errors stay queued for the caller.
QByteArray makeCadesBes(EVP_PKEY *key, const platform::CertContext &signer,
    const QList<platform::CertContext> &intermediates, const EVP_MD *md, const QByteArray &content);

} // namespace Ternvik
