#pragma once

#include <cstdint>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct asn1_object_st ASN1_OBJECT;
typedef struct X509_name_st X509_NAME;
typedef struct X509_req_st X509_REQ;

// Key pairs with self-signed certificates, stored as PEM and PKCS#12 files in a key folder.
namespace Keylib {

// A certificate name: each field goes into the name under its attribute short name. UTF-8.
struct name
{
    std::string country; // C
    std::string locality; // L
    std::string organization; // O
    std::string organizationalUnit; // OU
    std::string commonName; // CN
    std::string surname; // SN
    std::string givenName; // GN
    std::string email; // emailAddress
    std::string street; // street
    std::string state; // ST
    std::string title; // title
    std::string description; // description
};

struct cert
{
    // Unsigned: a request's serial may exceed 2^31 and an X.509 serial must not be negative.
    uint32_t serial = 0;
    int64_t notBefore = 0; // seconds since 1970-01-01 UTC
    int64_t notAfter = 0;
    name issuer;
    name subject; // the only name block read here; issuer carries the same values
};

// RSA modulus length in bits.
using Bits = int;

// Generates a key pair of `keyType` (EVP_PKEY_RSA) with a self-signed SHA-256 certificate and writes
// the PKCS#12 bundle (`pfxPassword`), the encrypted private key (`keyPassword`) and the certificate
// into `folder`. False with a message in `error` on failure.
bool createKey(const char *folder, std::string &error, cert certInfo, const char *keyPassword,
    const char *pfxPassword, Bits bits, int keyType);

// Adds an attribute to a certificate name by its short name ("O", "CN", ...): a country as a
// PrintableString of two letters, an ASCII e-mail address as an IA5String, anything else as a
// UTF8String of any length. An empty value adds nothing. False when the value cannot be encoded: a
// country that is not two letters, text that is not UTF-8, an unknown attribute.
bool addNameField(X509_NAME *name, const char *field, const std::string &value);

// Adds the fields of `fields` to `name` in the order certificates carry them (addNameField); false
// with the failing field named in `error`.
bool buildName(X509_NAME *name, const Keylib::name &fields, std::string &error);

// A new key pair of `keyType` (EVP_PKEY_RSA) with a modulus of `bits`; the caller frees it. Null with
// a message in `error` on failure.
EVP_PKEY *newKeyPair(Bits bits, int keyType, std::string &error);

// A new unsigned version 3 certificate for the public part of `*key`; the caller frees `*x509`.
bool createX509(X509 **x509, EVP_PKEY **key, std::string &error, cert certInfo, bool omitAuthorityKeyId);

// The private key as PEM, encrypted with AES-256-CBC, into privateKeyPath(folder) (mode 0600).
bool writePrivateKey(EVP_PKEY **key, const char *folder, std::string &error, const char *password);
// The certificate as PEM into certificatePath(folder).
bool writeCertificate(X509 **x509, const char *folder, std::string &error);
// A certificate request as PEM into requestPath(folder).
bool writeRequest(X509_REQ *request, const char *folder, std::string &error);
// Key and certificate as DER PKCS#12 into certificatePfxPath(folder) (mode 0600), friendly name
// "CN[serial]". A pass phrase over 255 bytes is refused; a common name that would make the friendly
// name longer than 63 bytes is cut at a character boundary.
bool writePkcs12(
    cert certInfo, const char *password, EVP_PKEY **key, X509 **x509, const char *folder, std::string &error);

// Full file paths in a key folder: folder, its last separator, its base name, "_" and the file name.
std::string certificatePath(const char *folder);
std::string privateKeyPath(const char *folder);
std::string certificatePfxPath(const char *folder);
// The certificate request of a key waiting for its certificate.
std::string requestPath(const char *folder);
// The file name parts of those paths, from the folder's last separator on.
std::string getPublicKeyName(std::string folder);
std::string getPrivateKeyName(std::string folder);
std::string getCertificatePfxName(std::string folder);

// root/name_YYMMDD with today's local date. Separators and control characters in `name` become "_",
// so the key folder is always a child of `root`.
std::string getCertPath(std::string root, std::string name);

// Creates a key folder and its missing parents, each readable by the owner only (0700).
bool makeKeyFolder(const std::string &folder, std::string &error);

// DER of the certificate's to-be-signed part in a buffer from OpenSSL's allocator; its length.
unsigned int x509_get_CINF(X509 *x509, unsigned char **out);
// Sets the signature algorithm (NULL parameters) inside the to-be-signed part and outside it.
void x509_set_alg(X509 *x509, ASN1_OBJECT *algorithm);
// Replaces the signature bytes; the certificate takes `signature` (from OpenSSL's allocator).
void X509_set_signature(X509 *x509, unsigned char *signature, int length);

} // namespace Keylib
