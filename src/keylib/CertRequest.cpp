/*
 * Builds PKCS#10 requests for new keys: createRequest puts the subject and public key into an
 * unsigned request, which is then signed either in software by signRequest or elsewhere through
 * requestToBeSigned and setRequestSignature. requestPem and publicKeyInfo give the two texts kept
 * for a key that waits for its certificate. createKeyRequest runs the software path end to end and
 * then writes the encrypted private key and the request into the key folder. Every failure clears
 * OpenSSL's error queue so that later calls do not report stale errors.
 */
#include "keylib/CertRequest.h"

#include "platform/base/OpenSslOwners.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Keylib {

namespace ossl = platform::ossl;

X509_REQ *createRequest(EVP_PKEY *key, const cert &certInfo, std::string &error)
{
    ossl::X509Req request(X509_REQ_new());
    ossl::X509Name name(X509_NAME_new());
    // Version value 0 is how PKCS#10 encodes its version 1.
    if (!request || !key || !name || !X509_REQ_set_version(request.get(), 0)) {
        ERR_clear_error();
        error = "Error create certificate request\n";
        return nullptr;
    }
    // buildName has already written its own message into error, naming the field that failed.
    if (!buildName(name.get(), certInfo.subject, error))
        return nullptr;
    if (!X509_REQ_set_subject_name(request.get(), name.get()) || !X509_REQ_set_pubkey(request.get(), key)) {
        ERR_clear_error();
        error = "Error create certificate request\n";
        return nullptr;
    }
    // Ownership of the request passes to the caller; the name owner frees the name, since
    // X509_REQ_set_subject_name stores its own copy.
    return request.release();
}

bool signRequest(X509_REQ *request, EVP_PKEY *key, std::string &error)
{
    if (!request || !key || X509_REQ_sign(request, key, EVP_sha256()) <= 0) {
        ERR_clear_error();
        error = "Error sign certificate request\n";
        return false;
    }
    return true;
}

std::string requestToBeSigned(X509_REQ *request, int algorithmNid)
{
    X509_ALGOR *algorithm = X509_ALGOR_new();
    // X509_REQ_set1_signature_algo stores a copy, so the local algorithm is freed whether or not
    // the steps succeeded.
    const bool set = request && algorithm
        && X509_ALGOR_set0(algorithm, OBJ_nid2obj(algorithmNid), V_ASN1_NULL, nullptr)
        && X509_REQ_set1_signature_algo(request, algorithm);
    X509_ALGOR_free(algorithm);
    unsigned char *der = nullptr;
    // Re-encoding: the cached encoding of the request's info is dropped once it changed.
    const int length = set ? i2d_re_X509_REQ_tbs(request, &der) : 0;
    ossl::Bytes owned(der);
    if (length <= 0) {
        ERR_clear_error();
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(owned.get()), size_t(length));
}

bool setRequestSignature(X509_REQ *request, const unsigned char *signature, size_t length)
{
    ASN1_BIT_STRING *bits = ASN1_BIT_STRING_new();
    // The length is checked before the cast to int, so a huge size cannot wrap to a negative
    // value.
    if (!request || !bits || length > size_t(INT32_MAX)
        || !ASN1_BIT_STRING_set(bits, const_cast<unsigned char *>(signature), int(length))) {
        ASN1_BIT_STRING_free(bits);
        ERR_clear_error();
        return false;
    }
    // BITS_LEFT with zero unused bits makes OpenSSL encode the bytes exactly as given; without it,
    // trailing zero bytes of the signature would be stripped when the request is encoded.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // The request takes ownership of bits.
    X509_REQ_set0_signature(request, bits);
    return true;
}

std::string requestPem(X509_REQ *request)
{
    ossl::Bio memory(BIO_new(BIO_s_mem()));
    if (!request || !memory || !PEM_write_bio_X509_REQ(memory.get(), request)) {
        ERR_clear_error();
        return std::string();
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    // The memory BIO's data is copied into the string before memory frees it.
    return size > 0 ? std::string(data, size_t(size)) : std::string();
}

std::string publicKeyInfo(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    const int length = key ? i2d_PUBKEY(key, &der) : 0;
    ossl::Bytes owned(der);
    if (length <= 0) {
        ERR_clear_error();
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(owned.get()), size_t(length));
}

bool createKeyRequest(const char *folder, std::string &error, const cert &certInfo, const char *keyPassword,
    Bits bits, int keyType, std::string &requestText, std::string &publicKey)
{
    ossl::Pkey key(newKeyPair(bits, keyType, error));
    if (!key)
        return false;
    ossl::X509Req request(createRequest(key.get(), certInfo, error));
    if (!request || !signRequest(request.get(), key.get(), error))
        return false;
    // Both texts are produced before anything is written, so a failure here leaves no files in the
    // folder.
    requestText = requestPem(request.get());
    publicKey = publicKeyInfo(key.get());
    if (requestText.empty() || publicKey.empty()) {
        error = "Error write certificate request\n";
        return false;
    }
    EVP_PKEY *generated = key.get();
    // The private key is written first; if writing the request then fails, the key file stays in
    // the folder.
    return writePrivateKey(&generated, folder, error, keyPassword)
        && writeRequest(request.get(), folder, error);
}

} // namespace Keylib
