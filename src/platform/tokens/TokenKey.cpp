// Keys whose private operation runs on a token need OpenSSL's key methods, which 3.0 keeps as
// deprecated interfaces: such "foreign" keys stay on the legacy path that calls the method.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/tokens/TokenKey.h"

#include "platform/base/WinError.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <QtDebug>

#include <cstring>

namespace platform {

namespace {

using RsaPtr = std::unique_ptr<RSA, ossl::Deleter<RSA, RSA_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, ossl::Deleter<EC_KEY, EC_KEY_free>>;
using RsaMethodPtr = std::unique_ptr<RSA_METHOD, ossl::Deleter<RSA_METHOD, RSA_meth_free>>;
using EcKeyMethodPtr = std::unique_ptr<EC_KEY_METHOD, ossl::Deleter<EC_KEY_METHOD, EC_KEY_METHOD_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, ossl::Deleter<X509_SIG, X509_SIG_free>>;

// The sign function travels with the key as ex_data and is freed with it.
void freeSignFunction(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    delete static_cast<TokenSignFunction *>(ptr);
}

int rsaIndex()
{
    static const int index
        = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_RSA, 0, nullptr, nullptr, nullptr, freeSignFunction);
    return index;
}

int ecIndex()
{
    static const int index
        = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EC_KEY, 0, nullptr, nullptr, nullptr, freeSignFunction);
    return index;
}

// RSA_sign hands over the DigestInfo with PKCS#1 padding still to apply: exactly CKM_RSA_PKCS.
int rsaPrivateEncrypt(int length, const unsigned char *from, unsigned char *to, RSA *rsa, int padding)
{
    const auto *sign = static_cast<const TokenSignFunction *>(RSA_get_ex_data(rsa, rsaIndex()));
    if (!sign || padding != RSA_PKCS1_PADDING)
        return -1;
    QByteArray signature;
    if (!(*sign)(CKM_RSA_PKCS, QByteArray(reinterpret_cast<const char *>(from), length), &signature)
        || signature.size() > RSA_size(rsa))
        return -1;
    memcpy(to, signature.constData(), size_t(signature.size()));
    return signature.size();
}

const RSA_METHOD *rsaMethod()
{
    static const RsaMethodPtr method = [] {
        RsaMethodPtr made(RSA_meth_dup(RSA_PKCS1_OpenSSL()));
        if (made) {
            RSA_meth_set1_name(made.get(), "token RSA");
            RSA_meth_set_priv_enc(made.get(), rsaPrivateEncrypt);
        }
        return made;
    }();
    return method.get();
}

// r||s as an ECDSA_SIG; null when it is no such value.
EcdsaSigPtr ecdsaSignature(const QByteArray &raw)
{
    if (raw.isEmpty() || raw.size() % 2)
        return {};
    const int half = raw.size() / 2;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.constData());
    ossl::Bignum r(BN_bin2bn(bytes, half, nullptr));
    ossl::Bignum s(BN_bin2bn(bytes + half, half, nullptr));
    EcdsaSigPtr signature(ECDSA_SIG_new());
    if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1)
        return {};
    r.release();
    s.release();
    return signature;
}

ECDSA_SIG *ecdsaSign(const unsigned char *digest, int length, const BIGNUM *, const BIGNUM *, EC_KEY *ec)
{
    const auto *sign = static_cast<const TokenSignFunction *>(EC_KEY_get_ex_data(ec, ecIndex()));
    QByteArray raw;
    if (!sign || !(*sign)(CKM_ECDSA, QByteArray(reinterpret_cast<const char *>(digest), length), &raw))
        return nullptr;
    return ecdsaSignature(raw).release();
}

// No signing set-up: the token draws its own random values.
int ecdsaSignSetup(EC_KEY *, BN_CTX *, BIGNUM **, BIGNUM **)
{
    return 1;
}

const EC_KEY_METHOD *ecMethod()
{
    static const EcKeyMethodPtr method = [] {
        EcKeyMethodPtr made(EC_KEY_METHOD_new(EC_KEY_get_default_method()));
        if (made) {
            int (*sign)(int, const unsigned char *, int, unsigned char *, unsigned int *, const BIGNUM *,
                const BIGNUM *, EC_KEY *)
                = nullptr;
            EC_KEY_METHOD_get_sign(EC_KEY_get_default_method(), &sign, nullptr, nullptr);
            EC_KEY_METHOD_set_sign(made.get(), sign, ecdsaSignSetup, ecdsaSign);
        }
        return made;
    }();
    return method.get();
}

ossl::Pkey rsaKey(EVP_PKEY *publicKey, TokenSignFunction sign)
{
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &e);
    ossl::Bignum nOwner(n);
    ossl::Bignum eOwner(e);
    RsaPtr rsa(RSA_new());
    if (!n || !e || !rsa || !rsaMethod() || RSA_set_method(rsa.get(), rsaMethod()) != 1
        || RSA_set0_key(rsa.get(), n, e, nullptr) != 1)
        return {};
    nOwner.release();
    eOwner.release();
    auto *function = new TokenSignFunction(std::move(sign));
    if (RSA_set_ex_data(rsa.get(), rsaIndex(), function) != 1) {
        delete function;
        return {};
    }
    ossl::Pkey key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1)
        return {};
    rsa.release();
    return key;
}

ossl::Pkey ecKey(EVP_PKEY *publicKey, TokenSignFunction sign)
{
    const EcKeyPtr source(EVP_PKEY_get1_EC_KEY(publicKey));
    EcKeyPtr ec(EC_KEY_new());
    if (!source || !ec || !ecMethod() || EC_KEY_set_method(ec.get(), ecMethod()) != 1
        || EC_KEY_set_group(ec.get(), EC_KEY_get0_group(source.get())) != 1
        || EC_KEY_set_public_key(ec.get(), EC_KEY_get0_public_key(source.get())) != 1)
        return {};
    auto *function = new TokenSignFunction(std::move(sign));
    if (EC_KEY_set_ex_data(ec.get(), ecIndex(), function) != 1) {
        delete function;
        return {};
    }
    ossl::Pkey key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1)
        return {};
    ec.release();
    return key;
}

} // namespace

Result<ossl::Pkey> tokenBackedKey(EVP_PKEY *publicKey, TokenSignFunction sign)
{
    if (!publicKey)
        return ossl::Pkey();
    ossl::Pkey key;
    switch (EVP_PKEY_get_base_id(publicKey)) {
    case EVP_PKEY_RSA:
        key = rsaKey(publicKey, std::move(sign));
        break;
    case EVP_PKEY_EC:
        key = ecKey(publicKey, std::move(sign));
        break;
    default:
        break;
    }
    if (!key) {
        ERR_clear_error();
        return Failure { win::NTE_BAD_ALGID };
    }
    return key;
}

QByteArray digestInfo(const EVP_MD *md, const QByteArray &digest)
{
    X509SigPtr info(X509_SIG_new());
    X509_ALGOR *algorithm = nullptr;
    ASN1_OCTET_STRING *value = nullptr;
    if (!md || !info)
        return {};
    X509_SIG_getm(info.get(), &algorithm, &value);
    if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) != 1
        || ASN1_OCTET_STRING_set(
               value, reinterpret_cast<const unsigned char *>(digest.constData()), digest.size())
            != 1) {
        ERR_clear_error();
        return {};
    }
    return ossl::derOf(i2d_X509_SIG, static_cast<const X509_SIG *>(info.get()));
}

QByteArray ecdsaSignatureToDer(const QByteArray &raw)
{
    const EcdsaSigPtr signature = ecdsaSignature(raw);
    return signature ? ossl::derOf(i2d_ECDSA_SIG, static_cast<const ECDSA_SIG *>(signature.get()))
                     : QByteArray();
}

} // namespace platform
