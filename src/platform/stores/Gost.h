#pragma once

#include <QString>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace platform {
namespace gost {

// Loads the GOST implementation of libengine-gost-openssl (its engine: the provider of the same
// package offers digests and ciphers only, not the GOST keys and signatures) and makes it the
// default for the GOST algorithms. Idempotent and thread-safe; true when GOST is available.
// The engine comes from OpenSSL's engine folder (OPENSSL_ENGINES overrides it).
bool load();
// Whether load() succeeded.
bool available();

// Whether the key is a GOST R 34.10 key (2001 or 2012).
bool isGostKey(const EVP_PKEY *key);
// Whether the OID (dotted) names a GOST R 34.10 public key algorithm.
bool isGostKeyOid(const QString &oid);
// The hash the key signs with: GOST R 34.11-2012 of the key's size (256 or 512 bits), GOST R
// 34.11-94 for a 2001 key. Null when the key is no GOST key or GOST is not available.
const EVP_MD *digestOfKey(const EVP_PKEY *key);
// The GOST digest by its NID; null when GOST is not available.
const EVP_MD *digestByNid(int nid);

// The text shown when a GOST key meets a process without GOST.
QString unavailableText();

} // namespace gost
} // namespace platform
