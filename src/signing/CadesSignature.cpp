/*
 * Builds CAdES-BES detached signatures with OpenSSL's CMS API and finds the intermediate
 * authorities to carry in them. intermediatesOf walks issuer links through a list of candidates,
 * and storeIntermediatesOf supplies that list from the signer's token and the "CA" store.
 * makeCadesBes opens a partial CMS and adds the signer, the signingCertificateV2 attribute and the
 * intermediates. Only then does it finalize over the content, so every attribute and certificate
 * must be in place before CMS_final signs.
 */
#include "signing/CadesSignature.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/Gost.h"
#include "platform/tokens/TokenProvider.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <memory>

namespace Ternvik {

namespace {

namespace ossl = platform::ossl;
using platform::CertContext;

using EssSigningCertV2
    = std::unique_ptr<ESS_SIGNING_CERT_V2, ossl::Deleter<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>>;
using Asn1String = std::unique_ptr<ASN1_STRING, ossl::Deleter<ASN1_STRING, ASN1_STRING_free>>;

// A chain longer than this is no chain a signer has: the walk stops there.
const int maximumChainLength = 10;

// A certificate counts as self-signed when X509_check_issued accepts it as its own issuer; such a
// root ends the chain walk.
bool isSelfSigned(X509 *certificate)
{
    return X509_check_issued(certificate, certificate) == X509_V_OK;
}

// signingCertificateV2 with the hash of the signer's certificate and its issuer and serial.
bool addSigningCertificate(
    CMS_SignerInfo *signerInfo, const CertContext &signer, const EVP_MD *certificateHash)
{
    // The final 1 asks for the issuer and serial next to the hash; the null stack lists no further
    // certificates.
    const EssSigningCertV2 essCertificate(
        OSSL_ESS_signing_cert_v2_new_init(certificateHash, signer.x509(), nullptr, 1));
    if (!essCertificate)
        return false;
    // The attribute value is the DER of the whole ESS structure, passed as a SEQUENCE-typed
    // string; an empty encoding fails the attribute.
    const QByteArray der = ossl::derOf(i2d_ESS_SIGNING_CERT_V2, essCertificate.get());
    const Asn1String sequence(ASN1_STRING_new());
    return !der.isEmpty() && sequence && ASN1_STRING_set(sequence.get(), der.constData(), der.size()) == 1
        && CMS_signed_add1_attr_by_NID(
               signerInfo, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, sequence.get(), -1)
        == 1;
}

} // namespace

// digestOfKey can yield null, which makeCadesBes refuses, so a GOST key without GOST support gives
// no signature.
const EVP_MD *cadesDigest(const EVP_PKEY *key)
{
    return platform::gost::isGostKey(key) ? platform::gost::digestOfKey(key) : EVP_sha256();
}

QString digestName(const EVP_MD *md)
{
    // A null digest gives a null string rather than a name.
    return md ? QString::fromLatin1(OBJ_nid2sn(EVP_MD_get_type(md))).toLower() : QString();
}

// The first matching candidate becomes the issuer, so candidate order decides between two possible
// issuers. Skipping the current certificate and those already chained prevents loops. Example: L
// issued by I1, I1 by I2, I2 by self-signed R; current L finds I1, I1 finds I2, I2 finds R, which
// is self-signed, so the result is [I1, I2].
QList<CertContext> intermediatesOf(const CertContext &certificate, const QList<CertContext> &candidates)
{
    QList<CertContext> chain;
    CertContext current = certificate;
    while (!current.isNull() && !isSelfSigned(current.x509()) && chain.size() < maximumChainLength) {
        CertContext issuer;
        for (const CertContext &candidate : candidates) {
            if (!candidate.isNull() && candidate != current && !chain.contains(candidate)
                && X509_check_issued(candidate.x509(), current.x509()) == X509_V_OK) {
                issuer = candidate;
                break;
            }
        }
        if (issuer.isNull() || isSelfSigned(issuer.x509()))
            break;
        chain << issuer;
        current = issuer;
    }
    // Clears any entries the issuer checks left on OpenSSL's error queue, so they are not read as
    // a later call's failure.
    ERR_clear_error();
    return chain;
}

QList<CertContext> storeIntermediatesOf(const CertContext &certificate)
{
    // Token certificates come before "CA", so they win when both hold a matching issuer.
    QList<CertContext> candidates = platform::sameTokenCertificates(certificate);
    if (const auto store = platform::CertStore::openSystemStore(QStringLiteral("CA")))
        candidates << store->certificates();
    return intermediatesOf(certificate, candidates);
}

QByteArray makeCadesBes(EVP_PKEY *key, const CertContext &signer, const QList<CertContext> &intermediates,
    const EVP_MD *md, const QByteArray &content)
{
    // Each check is a precondition of the CMS calls below; failing any one gives an empty result.
    if (!key || signer.isNull() || !md)
        return {};
    // GOST profiles identify the certificate by its Streebog-256 hash, the others by SHA-256.
    const EVP_MD *certificateHash = platform::gost::isGostKey(key)
        ? platform::gost::digestByNid(NID_id_GostR3411_2012_256)
        : EVP_sha256();
    // Null when Streebog-256 is not available.
    if (!certificateHash)
        return {};

    // BINARY signs the bytes as given, DETACHED leaves the content out of the output, and
    // NOSMIMECAP omits the capabilities attribute. PARTIAL keeps the structure open for the
    // signer, the attribute and the certificates until CMS_final.
    const unsigned int flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP;
    ossl::Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    // The signer's attributes get contentType, messageDigest and signingTime when the content is
    // signed (CMS_final); the signature covers the DER of the whole attribute set.
    CMS_SignerInfo *signerInfo
        = cms ? CMS_add1_signer(cms.get(), signer.x509(), key, md, flags | CMS_PARTIAL) : nullptr;
    // Once ok is false, every later step is skipped; a null cms also yields no signerInfo, so
    // CMS_add1_cert never sees it.
    bool ok = signerInfo && addSigningCertificate(signerInfo, signer, certificateHash);
    // Intermediates follow the signer's certificate in the given order; a null one fails the whole
    // signature.
    for (const CertContext &intermediate : intermediates)
        ok = ok && !intermediate.isNull() && CMS_add1_cert(cms.get(), intermediate.x509()) == 1;
    const ossl::Bio data = ossl::memoryBio(content);
    ok = ok && data && CMS_final(cms.get(), data.get(), nullptr, flags) == 1;
    // OpenSSL's error queue is not cleared here, so the caller can read why it failed.
    return ok ? ossl::derOf(i2d_CMS_ContentInfo, cms.get()) : QByteArray();
}

} // namespace Ternvik
