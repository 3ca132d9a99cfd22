/*
 * Makes an RSA key pair on a PKCS#11 token together with a certificate for it, signed on a token
 * either by the new key or by an issuer's key found by name on a second token of the same library.
 * createKeyToken loads the library for the token type, opens and logs into the sessions, generates
 * the pair under a label taken from the clock, reads its public key into OpenSSL and builds the
 * certificate with createX509. signWithAlgorithm then sets the algorithm, digests and signs the
 * to-be-signed part on the token, puts the signature in and verifies it, with SHA-256 tried before
 * SHA-1. The signed certificate goes as PEM into the key folder and as an object onto the new
 * key's token, under the key's label and ID. Both sessions share the module, which is declared
 * before them so that it is released last.
 */
#include "keylib/keytoken/KeyToken.h"

#include "keylib/keytoken/TokenSteps.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/tokens/Pkcs11Module.h"

#include <QString>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace Keylib {

namespace ossl = platform::ossl;
using platform::Pkcs11Module;
using platform::Pkcs11Session;

namespace tokensteps {

// Indexed by TokenType: loadTokenLibrary accepts 0 to 3 and loads the name at that position.
const char *const LibraryNames[]
    = { "jcPKCS11-2.dll", "etpkcs11.dll", "rtPKCS11.dll", "isbc_pkcs11_main.dll" };

const unsigned char Sha256Prefix[] = { 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
    0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };
const unsigned char Sha1Prefix[]
    = { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14 };

// Tried in this order by createKeyToken, SHA-1 only when the SHA-256 attempt fails. Each entry
// pairs the certificate's algorithm NID with the token's digest and raw RSA mechanisms and with
// the prefix that signOnToken puts before the digest.
const SignAlgorithm SignAlgorithms[] = {
    { NID_sha256WithRSAEncryption, CKM_SHA256_RSA_PKCS, CKM_SHA256, CKM_RSA_PKCS, Sha256Prefix,
        sizeof Sha256Prefix },
    { NID_sha1WithRSAEncryption, CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS, Sha1Prefix, sizeof Sha1Prefix },
};

// 256 bytes hold a modulus of up to 2048 bits; for a longer one readRsaPublicKey fails.
constexpr CK_ULONG AttributeBufferSize = 256;
// Text attributes must be shorter than this to be read; see readShortText.
constexpr CK_ULONG KeyNameBufferSize = 64;

std::string withCode(const char *text, CK_RV rv)
{
    // The code is appended in decimal: "Sign failed\nError: " with 5 gives "Sign failed\nError:
    // 5".
    return std::string(text) + std::to_string(rv);
}

std::string rightTrimmed(const char *text)
{
    std::string value = text ? text : "";
    // A null or all-blank text gives an empty string; trailing blanks are dropped so that a padded
    // name still matches.
    const size_t end = value.find_last_not_of(" \t\r\n\v\f");
    value.erase(end == std::string::npos ? 0 : end + 1);
    return value;
}

// Opens a read-write session on the token named `slotName` and logs in as the user. 0, the code of
// C_OpenSession or C_Login, or 1 for the other failures.
int openTokenSession(const std::shared_ptr<Pkcs11Module> &module, const char *slotName, const char *pin,
    TokenType tokenType, std::unique_ptr<Pkcs11Session> &session, std::string &error)
{
    CK_FUNCTION_LIST *p11 = module->functions();
    CK_ULONG count = 0;
    // The first call, with a null list, only asks how many slots have a token present.
    if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
        error = "Getting number of connected slotIds failed";
        return 1;
    }
    if (count == 0) {
        error = "No slotIds available";
        return 1;
    }
    std::vector<CK_SLOT_ID> slotIds(count);
    if (p11->C_GetSlotList(CK_TRUE, slotIds.data(), &count) != CKR_OK) {
        error = "Getting list of connected slotIds failed";
        return 1;
    }
    // The second call can report fewer slots if a token was removed in between, so the list is cut
    // to the count it returned.
    slotIds.resize(count);

    const std::string wanted = rightTrimmed(slotName);
    bool found = false;
    CK_SLOT_ID chosen = 0;
    for (CK_SLOT_ID slot : slotIds) {
        CK_TOKEN_INFO info;
        // A slot whose token info cannot be read is skipped; its message stays only until a later
        // one replaces it.
        if (module->tokenInfo(slot, info) != CKR_OK) {
            error = "Getting slot info failed";
            continue;
        }
        // The first slot whose token name equals the trimmed name is chosen; a second token with
        // the same name is never reached.
        if (platform::pkcs11TokenName(info).toStdString() == wanted) {
            chosen = slot;
            found = true;
            break;
        }
    }
    if (!found) {
        error = "Slot for " + wanted + " not found";
        return 1;
    }
    CK_RV rv = CKR_OK;
    // A read-write session is needed to create the key and certificate objects.
    session = module->openSession(chosen, CKF_SERIAL_SESSION | CKF_RW_SESSION, &rv);
    if (!session) {
        error = "Opening Session is failed.";
        return int(rv);
    }
    // PINs are taken in the local 8-bit encoding; one library wants them so, the others in UTF-8.
    const QByteArray given(pin ? pin : "");
    // Type 2 gets the bytes as typed; for every other type they are decoded as local 8-bit text
    // and re-encoded as UTF-8.
    const QByteArray pinBytes = tokenType == 2 ? given : QString::fromLocal8Bit(given).toUtf8();
    rv = session->login(CKU_USER, pinBytes);
    if (rv != CKR_OK) {
        // The session is closed after a failed login, so the caller never holds a session that is
        // open but not logged in.
        session.reset();
        error = "Logging in failed.";
        return int(rv);
    }
    return 0;
}

KeyNames keyNamesNow()
{
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    char label[16];
    char subject[32];
    // Example: at 09:05:03 the label is "tvk090503"; the subject is "iso" followed by the
    // four-digit year, month and day. Only the time of day goes into the label, so labels can
    // repeat across days.
    snprintf(label, sizeof label, "tvk%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
    snprintf(
        subject, sizeof subject, "iso%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return { label, subject };
}

// Whether an object with this label exists. Keys are stored with the label's terminating zero, so
// both forms are looked for. 0 none, 1 found, -1 a PKCS#11 error.
int labelInUse(const Pkcs11Session &session, const std::string &label)
{
    // The first pass looks for the label as plain text, the second with its terminating zero, the
    // form that generateKeyPair stores.
    for (CK_ULONG length : { CK_ULONG(label.size()), CK_ULONG(label.size() + 1) }) {
        CK_ATTRIBUTE search[] = { { CKA_LABEL, const_cast<char *>(label.c_str()), length } };
        std::vector<CK_OBJECT_HANDLE> found;
        if (session.findObjects(search, 1, found) != CKR_OK)
            return -1;
        if (!found.empty())
            return 1;
    }
    return 0;
}

bool generateKeyPair(const Pkcs11Session &session, Bits bits, KeyNames &names, CK_OBJECT_HANDLE &publicKey,
    CK_OBJECT_HANDLE &privateKey, std::string &error)
{
    names = keyNamesNow();
    // A label in use is made again from the clock, which moves on within a second.
    for (int inUse = labelInUse(session, names.label); inUse == 1; inUse = labelInUse(session, names.label)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        names = keyNamesNow();
    }
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    // A negative bits value becomes 0 rather than wrapping to a huge unsigned value.
    CK_ULONG modulusBits = CK_ULONG(bits > 0 ? bits : 0);
    CK_BYTE exponent[] = { 0x01, 0x00, 0x01 };
    char *label = const_cast<char *>(names.label.c_str());
    char *subject = const_cast<char *>(names.subject.c_str());
    // The sizes include the terminating zero, so labels, subjects and IDs are stored with it;
    // createKeyToken stores the certificate's label and ID in the same form, and readShortText
    // cuts at the first zero.
    const CK_ULONG labelSize = CK_ULONG(names.label.size() + 1);
    const CK_ULONG subjectSize = CK_ULONG(names.subject.size() + 1);
    // The public key is a public, unmodifiable token object; its CKA_ID repeats the label so that
    // other objects can be paired with the key by ID.
    CK_ATTRIBUTE publicTemplate[] = {
        { CKA_ENCRYPT, &yes, sizeof yes },
        { CKA_VERIFY, &yes, sizeof yes },
        { CKA_CLASS, &publicClass, sizeof publicClass },
        { CKA_LABEL, label, labelSize },
        { CKA_SUBJECT, subject, subjectSize },
        { CKA_ID, label, labelSize },
        { CKA_KEY_TYPE, &rsa, sizeof rsa },
        { CKA_TOKEN, &yes, sizeof yes },
        { CKA_PRIVATE, &no, sizeof no },
        { CKA_MODIFIABLE, &no, sizeof no },
        { CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits },
        { CKA_PUBLIC_EXPONENT, exponent, sizeof exponent },
    };
    // The private key is private to the logged-in user, can sign and decrypt, and carries the same
    // label and ID as its public key.
    CK_ATTRIBUTE privateTemplate[] = {
        { CKA_CLASS, &privateClass, sizeof privateClass },
        { CKA_LABEL, label, labelSize },
        { CKA_SUBJECT, subject, subjectSize },
        { CKA_ID, label, labelSize },
        { CKA_KEY_TYPE, &rsa, sizeof rsa },
        { CKA_TOKEN, &yes, sizeof yes },
        { CKA_PRIVATE, &yes, sizeof yes },
        { CKA_DECRYPT, &yes, sizeof yes },
        { CKA_SIGN, &yes, sizeof yes },
        { CKA_MODIFIABLE, &no, sizeof no },
    };
    CK_MECHANISM mechanism = { CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0 };
    const CK_RV rv = session.functions()->C_GenerateKeyPair(session.handle(), &mechanism, publicTemplate,
        CK_ULONG(sizeof publicTemplate / sizeof *publicTemplate), privateTemplate,
        CK_ULONG(sizeof privateTemplate / sizeof *privateTemplate), &publicKey, &privateKey);
    if (rv != CKR_OK) {
        error = "Generation key pair on token failed";
        return false;
    }
    return true;
}

// An OpenSSL RSA public key from the modulus and exponent of a public key object.
ossl::Pkey readRsaPublicKey(const Pkcs11Session &session, CK_OBJECT_HANDLE object)
{
    std::vector<unsigned char> modulus(AttributeBufferSize);
    std::vector<unsigned char> exponent(AttributeBufferSize);
    CK_ULONG modulusBits = 0;
    CK_ATTRIBUTE attributes[] = {
        { CKA_MODULUS, modulus.data(), CK_ULONG(modulus.size()) },
        { CKA_PUBLIC_EXPONENT, exponent.data(), CK_ULONG(exponent.size()) },
        { CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits },
    };
    // All three attributes are fetched in one call; a value too long for its buffer fails the
    // call, and no key is made.
    if (session.functions()->C_GetAttributeValue(session.handle(), object, attributes, 3) != CKR_OK)
        return {};
    // ulValueLen now holds each value's real length, and BN_bin2bn reads the bytes as a big-endian
    // number.
    ossl::Bignum n(BN_bin2bn(modulus.data(), int(attributes[0].ulValueLen), nullptr));
    ossl::Bignum e(BN_bin2bn(exponent.data(), int(attributes[1].ulValueLen), nullptr));
    ossl::ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return {};
    ossl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    ossl::PkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    // EVP_PKEY_fromdata with EVP_PKEY_PUBLIC_KEY makes a key that holds only n and e.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0
        || EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        ERR_clear_error();
        return {};
    }
    return ossl::Pkey(key);
}

// An attribute of at most 63 bytes as text; false when it cannot be read or is longer.
bool readShortText(const Pkcs11Session &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
    std::string &value, bool &tooLong)
{
    // The zeroed buffer keeps strnlen within bounds when the value has no zero of its own.
    char buffer[KeyNameBufferSize] = {};
    CK_ATTRIBUTE attribute = { type, buffer, KeyNameBufferSize };
    const CK_RV rv = session.functions()->C_GetAttributeValue(session.handle(), object, &attribute, 1);
    // A value of 64 bytes or more counts as too long, so at most 63 are accepted; tooLong lets the
    // caller skip such objects without setting a message.
    tooLong = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && attribute.ulValueLen >= KeyNameBufferSize);
    if (rv != CKR_OK || tooLong)
        return false;
    // Stored with or without a terminating zero; the text ends at the first zero.
    value.assign(buffer, strnlen(buffer, attribute.ulValueLen));
    return true;
}

// The RSA private key whose key name ("subject:label without tvk") is `keyName`.
bool findIssuerKey(
    const Pkcs11Session &session, const std::string &keyName, CK_OBJECT_HANDLE &key, std::string &error)
{
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        { CKA_CLASS, &privateClass, sizeof privateClass },
        { CKA_KEY_TYPE, &rsa, sizeof rsa },
        { CKA_TOKEN, &yes, sizeof yes },
    };
    CK_FUNCTION_LIST *p11 = session.functions();
    // The search covers the RSA private keys stored on the token, and matches are fetched one at a
    // time.
    if (p11->C_FindObjectsInit(session.handle(), search, 3) != CKR_OK) {
        error = "Find object init failed";
        return false;
    }
    bool found = false;
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG got = 0;
        // A failing or finished search ends the loop; C_FindObjectsFinal below runs in both cases.
        if (p11->C_FindObjects(session.handle(), &object, 1, &got) != CKR_OK || got == 0)
            break;
        std::string subject;
        std::string label;
        bool tooLong = false;
        if (!readShortText(session, object, CKA_SUBJECT, subject, tooLong)
            || !readShortText(session, object, CKA_LABEL, label, tooLong)) {
            if (!tooLong)
                error = "Get attribute value failed";
            // An object whose subject or label cannot be read, or is too long, is skipped.
            continue;
        }
        // Example: subject "isoYYYYMMDD" with label "tvk090503" gives the key name
        // "isoYYYYMMDD:090503".
        if (label.compare(0, 3, "tvk") == 0)
            label.erase(0, 3);
        if (subject + ":" + label == keyName) {
            key = object;
            found = true;
            break;
        }
    }
    p11->C_FindObjectsFinal(session.handle());
    if (!found)
        error = "Issuer key " + keyName + " not found";
    return found;
}

// The issuer's public key: its public key object, else its certificate, with the private key's ID.
ossl::Pkey issuerPublicKey(
    const Pkcs11Session &session, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE &publicKey)
{
    publicKey = CK_INVALID_HANDLE;
    CK_ATTRIBUTE idQuery = { CKA_ID, nullptr, 0 };
    // The first call asks only for the ID's length; an ID the token will not reveal ends the
    // lookup.
    if (session.functions()->C_GetAttributeValue(session.handle(), privateKey, &idQuery, 1) != CKR_OK
        || idQuery.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    // At least one byte, so data() is a real pointer even for an empty ID.
    std::vector<unsigned char> id(idQuery.ulValueLen ? idQuery.ulValueLen : 1);
    idQuery.pValue = id.data();
    if (session.functions()->C_GetAttributeValue(session.handle(), privateKey, &idQuery, 1) != CKR_OK)
        return {};
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE publicSearch[]
        = { { CKA_CLASS, &publicClass, sizeof publicClass }, { CKA_ID, id.data(), idQuery.ulValueLen } };
    std::vector<CK_OBJECT_HANDLE> found;
    // A public key object with the same ID is tried first; its handle stays in publicKey even when
    // its key cannot be read.
    if (session.findObjects(publicSearch, 2, found) == CKR_OK && !found.empty()) {
        publicKey = found.front();
        if (ossl::Pkey key = readRsaPublicKey(session, publicKey))
            return key;
    }
    // Otherwise a certificate object with the same ID supplies the key, and publicKey stays as set
    // above, invalid when no public object was found.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE certificateSearch[] = { { CKA_CLASS, &certificateClass, sizeof certificateClass },
        { CKA_ID, id.data(), idQuery.ulValueLen } };
    if (session.findObjects(certificateSearch, 2, found) != CKR_OK || found.empty())
        return {};
    // The same two-call pattern as for the ID: the length first, then the DER value.
    CK_ATTRIBUTE value = { CKA_VALUE, nullptr, 0 };
    if (session.functions()->C_GetAttributeValue(session.handle(), found.front(), &value, 1) != CKR_OK
        || value.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::vector<unsigned char> der(value.ulValueLen);
    value.pValue = der.data();
    if (session.functions()->C_GetAttributeValue(session.handle(), found.front(), &value, 1) != CKR_OK)
        return {};
    const unsigned char *cursor = der.data();
    ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, long(der.size())));
    if (!certificate) {
        ERR_clear_error();
        return {};
    }
    // X509_get_pubkey returns a new reference, which the returned owner frees; the certificate
    // itself is freed on return.
    EVP_PKEY *key = X509_get_pubkey(certificate.get());
    return ossl::Pkey(key);
}

// Whether a C_VerifyInit result means the token cannot check with this key, rather than that
// something went wrong.
bool tokenCannotVerify(CK_RV rv)
{
    // Any of these codes lets signWithAlgorithm fall back to a software check; any other code
    // fails the signature.
    return rv == CKR_MECHANISM_INVALID || rv == CKR_FUNCTION_NOT_SUPPORTED
        || rv == CKR_KEY_FUNCTION_NOT_PERMITTED || rv == CKR_KEY_TYPE_INCONSISTENT
        || rv == CKR_KEY_HANDLE_INVALID;
}

// Digests `tbs` on the token and signs the digest raw (`data`: what was signed) with `signingKey`.
bool signOnToken(const Pkcs11Session &session, const unsigned char *tbs, CK_ULONG tbsSize,
    const SignAlgorithm &algorithm, TokenType tokenType, CK_OBJECT_HANDLE signingKey,
    std::vector<unsigned char> &data, std::vector<unsigned char> &signature, std::string &error)
{
    CK_FUNCTION_LIST *p11 = session.functions();
    const CK_SESSION_HANDLE handle = session.handle();
    CK_MECHANISM digestMechanism = { algorithm.digest, nullptr, 0 };
    CK_RV rv = p11->C_DigestInit(handle, &digestMechanism);
    if (rv != CKR_OK) {
        error = withCode("Digest init failed\nError: ", rv);
        return false;
    }
    CK_ULONG hashSize = 0;
    // C_Digest with a null output only reports the size; the second call, given the buffer,
    // completes the digest.
    rv = p11->C_Digest(handle, const_cast<unsigned char *>(tbs), tbsSize, nullptr, &hashSize);
    if (rv != CKR_OK) {
        error = withCode("Calculate hash size while Digest is failed\nError: ", rv);
        return false;
    }
    if (hashSize == 0) {
        error = "Digest hash size is zero.";
        return false;
    }
    std::vector<unsigned char> hash(hashSize);
    rv = p11->C_Digest(handle, const_cast<unsigned char *>(tbs), tbsSize, hash.data(), &hashSize);
    if (rv != CKR_OK) {
        error = withCode("Digest is failed\nError: ", rv);
        return false;
    }
    hash.resize(hashSize);

    // One library's raw mechanism takes the bare digest; the others sign a PKCS #1 DigestInfo.
    data.clear();
    if (tokenType != 1)
        data.assign(algorithm.digestInfoPrefix, algorithm.digestInfoPrefix + algorithm.digestInfoPrefixSize);
    // data is both what the raw mechanism signs and what the later verification checks.
    data.insert(data.end(), hash.begin(), hash.end());

    // The raw mechanism only pads, so the token signs exactly the bytes prepared in data.
    CK_MECHANISM signMechanism = { algorithm.raw, nullptr, 0 };
    rv = p11->C_SignInit(handle, &signMechanism, signingKey);
    if (rv != CKR_OK) {
        error = withCode("Sign init failed\nError: ", rv);
        return false;
    }
    CK_ULONG signatureSize = 0;
    // The size comes first, then the signature; the vector has at least one byte so data() is
    // never null.
    rv = p11->C_Sign(handle, data.data(), CK_ULONG(data.size()), nullptr, &signatureSize);
    if (rv != CKR_OK) {
        error = withCode("Determine signature size failed\nError: ", rv);
        return false;
    }
    signature.assign(signatureSize ? signatureSize : 1, 0);
    rv = p11->C_Sign(handle, data.data(), CK_ULONG(data.size()), signature.data(), &signatureSize);
    if (rv != CKR_OK) {
        error = withCode("Sign failed\nError: ", rv);
        return false;
    }
    CK_ULONG ignored = 0;
    p11->C_SignFinal(handle, nullptr, &ignored);
    signature.resize(signatureSize);
    return true;
}

// Digests the to-be-signed part on the token, signs it raw, puts the signature into the
// certificate and checks it with `verifyKey` on the same session. Where that key is missing or
// the token cannot verify with it, the certificate is checked in software with `softwareKey`.
bool signWithAlgorithm(const Pkcs11Session &session, X509 *certificate, const SignAlgorithm &algorithm,
    TokenType tokenType, CK_OBJECT_HANDLE signingKey, CK_OBJECT_HANDLE verifyKey, EVP_PKEY *softwareKey,
    std::string &error)
{
    CK_FUNCTION_LIST *p11 = session.functions();
    const CK_SESSION_HANDLE handle = session.handle();
    // The algorithm goes into the certificate before encoding, so the signed bytes name the
    // algorithm used; a later attempt replaces it.
    x509_set_alg(certificate, OBJ_nid2obj(algorithm.certificateAlgorithm));
    unsigned char *encoded = nullptr;
    // x509_get_CINF re-encodes the to-be-signed part, and tbs frees that buffer.
    const unsigned int encodedSize = x509_get_CINF(certificate, &encoded);
    ossl::Bytes tbs(encoded);
    if (encodedSize == 0) {
        ERR_clear_error();
        error = "Digest is failed\nError: to-be-signed encoding failed";
        return false;
    }

    std::vector<unsigned char> data;
    std::vector<unsigned char> signed_;
    if (!signOnToken(session, tbs.get(), encodedSize, algorithm, tokenType, signingKey, data, signed_, error))
        return false;
    // The signature is copied into OpenSSL's allocator because X509_set_signature takes the buffer
    // and frees it with OPENSSL_free.
    ossl::Bytes signature(static_cast<unsigned char *>(OPENSSL_memdup(signed_.data(), signed_.size())));
    if (!signature) {
        error = "Sign failed\nError: OPENSSL_zalloc failed";
        return false;
    }
    const CK_ULONG signatureSize = CK_ULONG(signed_.size());
    CK_MECHANISM signMechanism = { algorithm.raw, nullptr, 0 };
    // release hands the buffer over, so signature does not free it a second time.
    X509_set_signature(certificate, signature.release(), int(signatureSize));

    // A missing verify key is treated like a token that cannot verify, which leads to the software
    // check.
    CK_RV rv = verifyKey == CK_INVALID_HANDLE ? CKR_KEY_HANDLE_INVALID
                                              : p11->C_VerifyInit(handle, &signMechanism, verifyKey);
    // Without a software key, as for a self-signed certificate, any failure of C_VerifyInit is
    // reported below.
    if (softwareKey && tokenCannotVerify(rv)) {
        if (X509_verify(certificate, softwareKey) == 1)
            return true;
        ERR_clear_error();
        error = "Sign verify failed";
        return false;
    }
    if (rv != CKR_OK) {
        error = withCode("Sign init failed\nError: ", rv);
        return false;
    }
    const ASN1_BIT_STRING *stored = nullptr;
    X509_get0_signature(&stored, nullptr, certificate);
    // The token checks the signature as stored in the certificate against the signed data, using
    // the same raw mechanism.
    rv = p11->C_Verify(handle, data.data(), CK_ULONG(data.size()), const_cast<unsigned char *>(stored->data),
        CK_ULONG(stored->length));
    if (rv != CKR_OK) {
        error = "Sign verify failed";
        return false;
    }
    return true;
}

// A certificate object on the token; `label` and `id` are stored byte for byte.
bool storeCertificate(const Pkcs11Session &session, X509 *certificate, const std::string &label,
    const std::string &id, std::string &error)
{
    unsigned char *der = nullptr;
    const int derSize = i2d_X509(certificate, &der);
    ossl::Bytes certificateDer(der);
    unsigned char *subjectDer = nullptr;
    // The subject name is stored as DER next to the certificate so that the object can be found by
    // subject.
    const int subjectSize = i2d_X509_NAME(X509_get_subject_name(certificate), &subjectDer);
    ossl::Bytes subject(subjectDer);
    if (derSize <= 0 || subjectSize <= 0) {
        ERR_clear_error();
        error = "Write cert on token failed.\nError: DER encoding failed";
        return false;
    }
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509Type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // The certificate is a public token object whose label and ID are the caller's bytes exactly
    // as given.
    CK_ATTRIBUTE object[] = {
        { CKA_VALUE, certificateDer.get(), CK_ULONG(derSize) },
        { CKA_CLASS, &certificateClass, sizeof certificateClass },
        { CKA_CERTIFICATE_TYPE, &x509Type, sizeof x509Type },
        { CKA_SUBJECT, subject.get(), CK_ULONG(subjectSize) },
        { CKA_LABEL, const_cast<char *>(label.data()), CK_ULONG(label.size()) },
        { CKA_ID, const_cast<char *>(id.data()), CK_ULONG(id.size()) },
        { CKA_TOKEN, &yes, sizeof yes },
        { CKA_PRIVATE, &no, sizeof no },
    };
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    const CK_RV rv = session.functions()->C_CreateObject(
        session.handle(), object, CK_ULONG(sizeof object / sizeof *object), &created);
    if (rv != CKR_OK) {
        error = withCode("Write cert on token failed.\nError: ", rv);
        return false;
    }
    return true;
}

// The library of a token type, loaded; null with a message in `error`.
std::shared_ptr<Pkcs11Module> loadTokenLibrary(TokenType tokenType, std::string &error)
{
    // Types out of range are refused before LibraryNames is indexed.
    if (tokenType < 0 || tokenType > 3) {
        error = "Unknown token type " + std::to_string(tokenType);
        return {};
    }
    const char *libraryName = LibraryNames[tokenType];
    Pkcs11Module::LoadStatus status = Pkcs11Module::LoadStatus::Loaded;
    // The status starts as Loaded, and each failure replaces it.
    std::shared_ptr<Pkcs11Module> module = Pkcs11Module::load(QString::fromLatin1(libraryName), &status);
    switch (status) {
    case Pkcs11Module::LoadStatus::Loaded:
        return module;
    case Pkcs11Module::LoadStatus::LibraryNotLoaded:
        error = "Loading library etpkcs11.dll failed.\n";
        return {};
    case Pkcs11Module::LoadStatus::NoFunctionList:
        error = "Getting GetFunctionList function failed.\n";
        return {};
    case Pkcs11Module::LoadStatus::FunctionListFailed:
        error = "Getting function list failed.\n";
        return {};
    case Pkcs11Module::LoadStatus::InitializeFailed:
        error = std::string("Initializing library ") + libraryName + " is failed.";
        return {};
    }
    return {};
}

const SignAlgorithm &sha256WithRsa()
{
    return SignAlgorithms[0];
}

} // namespace tokensteps

using namespace tokensteps;

// Returns 0 on success, the open or login code for the main token, and 1 for every other failure,
// failures on the issuer's session included; the unnamed parameters are unused.
int createKeyToken(const char *folder, std::string &error, cert certInfo, const char *slotName,
    TokenType tokenType, const char *pin, const char * /*reservedText*/, Bits bits,
    const char *issuerSlotName, const char *issuerPin, const char *issuerKeyName, int /*reservedType*/)
{
    // Declared first so that it outlives the sessions and objects below.
    std::shared_ptr<Pkcs11Module> module = loadTokenLibrary(tokenType, error);
    if (!module)
        return 1;

    std::unique_ptr<Pkcs11Session> session;
    if (const int code = openTokenSession(module, slotName, pin, tokenType, session, error))
        return code;
    // An empty issuer slot name means the new key signs its own certificate.
    const bool byIssuer = issuerSlotName && *issuerSlotName;
    std::unique_ptr<Pkcs11Session> issuerSession;
    // The issuer's token is opened through the same library, so it must be of the same token type.
    if (byIssuer && openTokenSession(module, issuerSlotName, issuerPin, tokenType, issuerSession, error) != 0)
        return 1;

    KeyNames names;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    if (!generateKeyPair(*session, bits, names, publicKey, privateKey, error))
        return 1;
    // Only the public key is read from the token to go into the certificate.
    ossl::Pkey key = readRsaPublicKey(*session, publicKey);
    if (!key) {
        error = "Getting public key from token failed";
        return 1;
    }
    const std::string issuerKey = issuerKeyName ? issuerKeyName : "";
    X509 *made = nullptr;
    EVP_PKEY *rawKey = key.get();
    // The last argument is true when no issuer key is named, so only a self-signed certificate
    // leaves out the authority key identifier.
    if (!createX509(&made, &rawKey, error, certInfo, issuerKey.empty()))
        return 1;
    ossl::X509Ptr certificate(made);

    // Signing runs on the issuer's session when there is one; otherwise the new key pair signs and
    // verifies.
    const Pkcs11Session &signingSession = byIssuer ? *issuerSession : *session;
    CK_OBJECT_HANDLE signingKey = privateKey;
    CK_OBJECT_HANDLE verifyKey = publicKey;
    ossl::Pkey issuerKeyPublic;
    if (byIssuer) {
        if (!findIssuerKey(*issuerSession, issuerKey, signingKey, error))
            return 1;
        // The new key cannot confirm the issuer's signature: the issuer's public key does, on its
        // token when that holds it and can verify, else in software.
        issuerKeyPublic = issuerPublicKey(*issuerSession, signingKey, verifyKey);
        if (!issuerKeyPublic) {
            error = "Issuer public key not found";
            return 1;
        }
    }

    bool signedOk = false;
    // Each failed attempt leaves its message in error, and the next algorithm replaces the
    // certificate's algorithm and signature.
    for (const SignAlgorithm &algorithm : SignAlgorithms) {
        if (signWithAlgorithm(signingSession, certificate.get(), algorithm, tokenType, signingKey, verifyKey,
                issuerKeyPublic.get(), error)) {
            signedOk = true;
            break;
        }
    }
    if (!signedOk)
        return 1;

    // The PEM file is written before the token object, so a failed store still leaves the
    // certificate in the folder.
    X509 *toWrite = certificate.get();
    if (!writeCertificate(&toWrite, folder, error))
        return 1;
    // The label with its terminating zero matches the keys' CKA_LABEL and CKA_ID, so it serves as
    // both the certificate's label and its ID.
    const std::string labelBytes(names.label.c_str(), names.label.size() + 1);
    if (!storeCertificate(*session, certificate.get(), labelBytes, labelBytes, error))
        return 1;
    // Earlier steps can leave messages behind even on success, such as a failed SHA-256 attempt or
    // an unreadable slot.
    error.clear();
    return 0;
}

} // namespace Keylib
