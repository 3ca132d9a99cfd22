/*
 * Builds X.509 v3 certificates with OpenSSL from CertParams. generateCertificate checks the
 * profile and the issuing pair, then takes the caller's key or makes one: EC only for the client
 * profile, otherwise RSA through rsaKeygenContext. It fills in the version, a random serial, a
 * validity running from now for params.days, the public key and the subject. After that it sets
 * the issuer name, adds the profile's extensions through addExtension, and signs with SHA-256,
 * using its own key for Root and the authority's key otherwise. The result pair is only written on
 * success.
 */
#include "localca/LocalCa.h"

#include "keylib/Keylib.h"
#include "logging/LogLine.h"
#include "platform/base/OpenSslOwners.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <QByteArray>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using platform::ossl::X509Ptr;
using PKeyPtr = platform::ossl::Pkey;

// The returned text overwrites organizationalUnit; ServerAndClient shares "Server", and an unknown
// profile gives nullptr, which generateCertificate rejects.
const char *profileName(int profile)
{
    switch (profile) {
    case ProfileRoot:
        return "Root";
    case ProfileSub:
        return "Sub";
    case ProfileServer:
    case ProfileServerAndClient:
        return "Server";
    case ProfileClient:
        return "Client";
    }
    return nullptr;
}

// OBJ_txt2nid accepts a curve's short or long name. Named-curve encoding puts the curve's
// identifier in the key instead of explicit parameters. Both failure paths log the same message.
PKeyPtr makeEcKey(const char *curve)
{
    const int nid = OBJ_txt2nid(curve);
    if (nid == NID_undef) {
        LogLine(QtCriticalMsg) << "Unknown curve:" << curve;
        return nullptr;
    }
    platform::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), nid) <= 0
        || EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) <= 0
        || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        LogLine(QtCriticalMsg) << "Unknown curve:" << curve;
        return nullptr;
    }
    return PKeyPtr(key);
}

// 16 bytes read as a positive big-endian integer: 0x2C, 0xCA and 14 random bytes. The random part comes
// from OpenSSL's generator: two certificates made in the same second must never share issuer and serial.
bool setRandomSerial(X509 *certificate)
{
    unsigned char bytes[16] = { 0x2C, 0xCA };
    if (RAND_bytes(bytes + 2, 14) != 1)
        return false;
    // BN_bin2bn reads the bytes big-endian; the first byte's top bit is clear, so the value stays
    // positive, and BN_to_ASN1_INTEGER writes it into the certificate's own serial field.
    platform::ossl::Bignum serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate));
}

bool setSubject(X509 *certificate, const CertParams &params)
{
    X509_NAME *name = X509_get_subject_name(certificate);
    // Fields go in the order C, O, CN, OU, L, ST; the first failing addNameField stops the chain
    // and fails the whole certificate.
    return Keylib::addNameField(name, "C", params.country)
        && Keylib::addNameField(name, "O", params.organization)
        && Keylib::addNameField(name, "CN", params.commonName)
        && Keylib::addNameField(name, "OU", params.organizationalUnit)
        && Keylib::addNameField(name, "L", params.locality) && Keylib::addNameField(name, "ST", params.state);
}

bool addExtensions(X509 *issuer, X509 *subject, const CertParams &params)
{
    struct Extension
    {
        int nid;
        const char *value;
    };
    std::vector<Extension> list;
    const bool server = params.profile == ProfileServer || params.profile == ProfileServerAndClient;
    switch (params.profile) {
    case ProfileRoot:
    case ProfileSub:
        list = { { NID_basic_constraints,
                     params.localhostOnly ? localhostBasicConstraints : "critical,CA:TRUE" },
            { NID_key_usage, "critical,keyCertSign,cRLSign" } };
        if (params.localhostOnly)
            list.push_back({ NID_name_constraints, localhostNameConstraints });
        // The subject key identifier must precede the authority key identifier: "keyid:always"
        // reads the issuer's subject key identifier, and for a Root certificate the issuer is this
        // certificate itself.
        list.push_back({ NID_subject_key_identifier, "hash" });
        list.push_back({ NID_authority_key_identifier, "keyid:always" });
        break;
    case ProfileServer:
    case ProfileServerAndClient:
    case ProfileClient:
        if (params.subjectAltName[0])
            list.push_back({ NID_subject_alt_name, params.subjectAltName });
        list.push_back({ NID_basic_constraints, "CA:FALSE" });
        if (server)
            list.push_back({ NID_netscape_cert_type, "server" });
        // ServerAndClient is the only profile that gets both usages.
        list.push_back({ NID_ext_key_usage,
            params.profile == ProfileServer       ? "serverAuth"
                : params.profile == ProfileClient ? "clientAuth"
                                                  : "serverAuth,clientAuth" });
        list.push_back({ NID_key_usage, server ? "digitalSignature,keyEncipherment" : "digitalSignature" });
        list.push_back({ NID_subject_key_identifier, "hash" });
        list.push_back({ NID_authority_key_identifier, "issuer:always,keyid:always" });
        break;
    }
    for (const Extension &extension : list) {
        if (!addExtension(issuer, subject, extension.nid, extension.value))
            return false;
    }
    if (server) {
        for (const char *dnsName : { params.dnsName1, params.dnsName2, params.dnsName3 }) {
            if (!dnsName[0])
                continue;
            const QByteArray value = QByteArray("DNS:") + dnsName;
            if (!addExtension(issuer, subject, NID_subject_alt_name, value.constData()))
                return false;
        }
    }
    return true;
}

} // namespace

platform::ossl::PkeyCtx rsaKeygenContext(int bits)
{
    platform::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    platform::ossl::Bignum exponent(BN_new());
    // RSA_F4 is 65537. The set1 call copies the exponent, so freeing the owned Bignum on return is
    // correct; a failure clears OpenSSL's error queue and gives a null context.
    if (!ctx || !exponent || !BN_set_word(exponent.get(), RSA_F4) || EVP_PKEY_keygen_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

platform::ossl::Pkey generateRsaKey(int bits)
{
    LogLine(QtInfoMsg) << "Generating RSA-" << bits << " key";
    // A context of its own: key pairs may be made on several threads at once.
    const platform::ossl::PkeyCtx ctx = rsaKeygenContext(bits);
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return PKeyPtr(key);
}

CertParams::CertParams()
{
    // Zeroing the whole object is valid only while every member is plain data; a member with a
    // constructor would break it.
    std::memset(this, 0, sizeof *this);
    rsaBits = 4096;
}

void setCertParam(char (&field)[129], const char *text)
{
    std::size_t length = text ? std::strlen(text) : 0;
    // Example: with a two-byte character at bytes 127-128, text[128] is a continuation byte, so
    // length drops to 127 and bytes 0-126 are copied. The zeroed field, with at most 128 bytes
    // copied, always ends in a zero; a null text gives an empty field.
    if (length > 128) {
        length = 128;
        // Never leave half of a UTF-8 sequence at the end.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memset(field, 0, sizeof field);
    if (length)
        std::memcpy(field, text, length);
}

bool addExtension(X509 *issuer, X509 *subject, int nid, const char *value)
{
    X509V3_CTX ctx;
    // Passing issuer and subject lets values such as "hash", "keyid:always" and "issuer:always"
    // read their key and name; there is no configuration database.
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    platform::ossl::X509Extension extension(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char *>(value)));
    if (!extension) {
        ERR_clear_error();
        return false;
    }
    // -1 appends at the end; X509_add_ext stores its own copy, so the owned extension is freed
    // afterwards.
    return X509_add_ext(subject, extension.get(), -1) == 1;
}

int generateCertificate(CertParams *params, CertPair *authority, CertPair *result)
{
    const char *unit = params ? profileName(params->profile) : nullptr;
    if (!unit || !result) {
        LogLine(QtCriticalMsg) << "Unknown profile: aborting";
        return -1;
    }
    setCertParam(params->organizationalUnit, unit);

    if (params->curve[0] && params->profile != ProfileClient) {
        LogLine(QtCriticalMsg) << "ECC keys are only supported for clients";
        return -1;
    }
    const bool root = params->profile == ProfileRoot;
    if (!root) {
        // For Sub and end-entity profiles the issuing pair must be complete; the authority's
        // organization then replaces the caller's in params, and the zero-filled buffer gives an
        // empty field when nothing is written.
        if (!authority || !authority->key || !authority->certificate) {
            LogLine(QtCriticalMsg) << "Cannot find CA key or certificate";
            return -1;
        }
        char organization[129] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(authority->certificate.get()), NID_organizationName,
            organization, sizeof organization);
        setCertParam(params->organization, organization);
    }

    // The key is moved out of result, so on any later failure it is freed, not returned, and
    // result->key stays empty.
    PKeyPtr key = std::move(result->key);
    if (key) {
        // Made beforehand by the caller.
    } else if (params->curve[0]) {
        LogLine(QtInfoMsg) << "Generating EC key:" << params->curve;
        key = makeEcKey(params->curve);
        if (!key)
            return -1;
    } else {
        key = generateRsaKey(params->rsaBits);
        if (!key)
            return -1;
    }

    X509Ptr certificate(X509_new());
    // Version value 2 means X.509 v3. The validity offset is computed in long: 7300 days gives
    // 630,720,000 seconds.
    if (!certificate || !X509_set_version(certificate.get(), 2) || !setRandomSerial(certificate.get())
        || !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0)
        || !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(params->days) * 86400)
        || !X509_set_pubkey(certificate.get(), key.get()) || !setSubject(certificate.get(), *params)) {
        ERR_clear_error();
        return -1;
    }

    // Root certificates are self-signed with their own key; every other profile is issued and
    // signed by the authority pair.
    X509 *issuer = root ? certificate.get() : authority->certificate.get();
    EVP_PKEY *signingKey = root ? key.get() : authority->key.get();
    // The issuer name goes in before the extensions so that an authority key identifier of a
    // self-signed certificate can refer to it.
    if (!X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer))
        || !addExtensions(issuer, certificate.get(), *params)
        || X509_sign(certificate.get(), signingKey, EVP_sha256()) <= 0) {
        ERR_clear_error();
        return -1;
    }

    LogLine(QtInfoMsg) << "done";
    result->key = std::move(key);
    result->certificate = std::move(certificate);
    return 0;
}
