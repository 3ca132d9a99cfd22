#include "platform/stores/SignedMessage.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/stores/CryptoProvider.h"

#include <openssl/err.h>
#include <openssl/objects.h>

namespace platform {

bool signMessage(
    const SignMessageParams &params, bool detached, const QList<QByteArray> &blobs, QByteArray *out)
{
    if (!out || params.signer.isNull()) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!(params.encodingType & win::PKCS_7_ASN_ENCODING)) {
        setLastError(win::CRYPT_E_UNKNOWN_ALGO);
        return false;
    }
    // The digest comes from the hash OID (a signature OID names its hash as well); the layer
    // hashes itself, the provider only lends the private key.
    const EVP_MD *md = params.hashAlgorithmOid.isEmpty()
        ? nullptr
        : digestOfAlgId(oidToAlgId(QString::fromLatin1(params.hashAlgorithmOid)));
    if (!md) {
        setLastError(win::CRYPT_E_UNKNOWN_ALGO);
        return false;
    }
    quint32 keySpec = 0;
    const auto provider
        = providers::acquireCertificatePrivateKey(params.signer, win::CRYPT_ACQUIRE_CACHE_FLAG, &keySpec);
    if (!provider)
        return false;
    const EvpPkeyPtr key = provider->privateKey(keySpec).orLastError();
    if (!key)
        return false;

    QByteArray content;
    for (const QByteArray &blob : blobs)
        content += blob;
    ossl::Bio data = ossl::memoryBio(content);
    // No authenticated attributes: the signature covers the content's digest, as a signed message
    // made without attributes does.
    const unsigned int flags
        = CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP | CMS_NOCERTS | (detached ? CMS_DETACHED : 0);
    ossl::Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    bool ok = cms && CMS_add1_signer(cms.get(), params.signer.x509(), key.get(), md, flags);
    for (const CertContext &certificate : params.includedCertificates)
        ok = ok && !certificate.isNull() && CMS_add1_cert(cms.get(), certificate.x509()) == 1;
    ok = ok && CMS_final(cms.get(), data.get(), nullptr, flags) == 1;
    const QByteArray der = ok ? ossl::derOf(i2d_CMS_ContentInfo, cms.get()) : QByteArray();
    if (der.isEmpty()) {
        ERR_clear_error();
        // A key the digest does not fit (an Ed25519 key with SHA-1, ...) is an unknown algorithm.
        setLastError(win::CRYPT_E_UNKNOWN_ALGO);
        return false;
    }
    *out = der;
    return true;
}

bool firstSignerSignature(const QByteArray &message, QByteArray *signature, bool *hasSignedAttributes)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(message.constData());
    ossl::Cms cms(d2i_CMS_ContentInfo(nullptr, &p, message.size()));
    STACK_OF(CMS_SignerInfo) *signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
    if (!signers || sk_CMS_SignerInfo_num(signers) < 1) {
        ERR_clear_error();
        setLastError(win::CRYPT_E_ASN1_BADTAG);
        return false;
    }
    CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(signers, 0);
    const ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(signer);
    if (signature)
        *signature = QByteArray(
            reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    if (hasSignedAttributes)
        *hasSignedAttributes = CMS_signed_get_attr_count(signer) > 0;
    return true;
}

} // namespace platform
