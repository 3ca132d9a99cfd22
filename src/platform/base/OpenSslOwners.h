#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <QByteArray>
#include <QString>

#include <memory>

// Owners of the OpenSSL objects the layer uses.
namespace platform {
namespace ossl {

template <typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *p) const { Free(p); }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Pkcs12 = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using X509Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using X509Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using X509Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
// Buffers that OpenSSL allocated for the caller (i2d_*, ASN1_STRING_to_UTF8, PEM_read_bio).
inline void freeBytes(unsigned char *p)
{
    OPENSSL_free(p);
}
inline void freeChars(char *p)
{
    OPENSSL_free(p);
}
using Bytes = std::unique_ptr<unsigned char, Deleter<unsigned char, freeBytes>>;
using Chars = std::unique_ptr<char, Deleter<char, freeChars>>;
inline void freeX509Stack(STACK_OF(X509) * s)
{
    sk_X509_pop_free(s, X509_free);
}
using X509Stack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Stack>>;

// A read-only memory BIO over the bytes (which must outlive it).
inline Bio memoryBio(const QByteArray &data)
{
    return Bio(BIO_new_mem_buf(data.constData(), data.size()));
}
inline QByteArray bioContents(BIO *bio)
{
    char *ptr = nullptr;
    const long len = BIO_get_mem_data(bio, &ptr);
    return len > 0 ? QByteArray(ptr, int(len)) : QByteArray();
}
// The DER encoding an i2d_* function gives the object; empty when it fails.
template <typename T> QByteArray derOf(int (*i2d)(const T *, unsigned char **), const T *object)
{
    unsigned char *out = nullptr;
    const int length = object ? i2d(object, &out) : 0;
    const Bytes owner(out);
    return length > 0 ? QByteArray(reinterpret_cast<const char *>(out), length) : QByteArray();
}
// The text of an ASN.1 string decoded by its own type (BMP and universal strings included); a
// null QString when it cannot be decoded.
QString utf8Text(const ASN1_STRING *string);
// The dotted form of an object identifier.
QString oidText(const ASN1_OBJECT *object);

} // namespace ossl
} // namespace platform
