/*
 * Makes RSA key pairs with self-signed certificates and writes them into a key folder whose file
 * names come from the folder's own last name part. createKey runs newKeyPair, createX509 and
 * X509_sign, then writes the PKCS#12 bundle, the encrypted private key and the certificate PEM,
 * each through openForWriting and finishFile, which set file modes and push the data to disk.
 * buildName and addNameField turn the name fields into X.509 attributes for certificates and
 * requests alike. x509_set_alg, x509_get_CINF and X509_set_signature let a signature made
 * elsewhere be put into a certificate: set the algorithm first, then encode the to-be-signed part,
 * then set the signature.
 */
#include "keylib/Keylib.h"

#include "platform/base/OpenSslOwners.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Keylib {

namespace ossl = platform::ossl;

namespace {

// The limit includes the "[serial]" suffix; writePkcs12 cuts only the common name to make room for
// it.
constexpr size_t FriendlyNameMax = 63;
constexpr size_t PassPhraseMax = 255;

// The name part of a key folder: from its last separator on (empty without one).
std::string namePart(const std::string &folder)
{
    // Example: "/keys/alice" gives "/alice", so certificatePath yields
    // "/keys/alice/alice_certificate.pem".
    const size_t separator = folder.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : folder.substr(separator);
}

// A BIO writing to a new or truncated file of the key folder with the given mode; null when it
// cannot be opened. Without a folder the name rule would put the file into the working directory.
ossl::Bio openForWriting(const char *folder, const std::string &path, mode_t mode)
{
    if (!folder || !*folder)
        return {};
    // O_TRUNC discards an older file's contents, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return {};
    // An existing file keeps its old mode on O_TRUNC; secrets must not stay readable by others.
    if ((mode & 077) == 0 && ::fchmod(fd, mode) != 0) {
        ::close(fd);
        return {};
    }
    // BIO_CLOSE makes the BIO close the descriptor when it is freed; only when no BIO can be made
    // is the descriptor closed here.
    ossl::Bio bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio)
        ::close(fd);
    return bio;
}

bool finishFile(ossl::Bio &bio)
{
    // The flush moves the BIO's buffered bytes to the descriptor and fsync moves them to disk, so
    // true means the file is complete; the reset then closes the descriptor through BIO_CLOSE.
    const bool flushed = BIO_flush(bio.get()) > 0;
    const int fd = int(BIO_get_fd(bio.get(), nullptr));
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    bio.reset();
    return flushed && synced;
}

// At most `max` bytes of UTF-8 text, cut before a continuation byte so no character is split.
std::string cutUtf8(const std::string &text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t end = max;
    // text[end] is the first byte dropped; while it continues a character, the cut moves back.
    // Example: "abcdé" with max 5 has é in bytes 4 and 5, so text[5] is a continuation byte, end
    // becomes 4 and "abcd" is kept.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

void addExtension(X509 *x509, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate serves as both issuer and subject, so key identifiers come from the
    // certificate itself; no configuration database is used.
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    ossl::X509Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // An extension that cannot be built is left out without failing the certificate, and the error
    // queue is cleared in either case.
    if (extension)
        X509_add_ext(x509, extension.get(), -1);
    ERR_clear_error();
}

} // namespace

bool addNameField(X509_NAME *name, const char *field, const std::string &value)
{
    if (value.empty())
        return true;
    // The INT32_MAX bound keeps the int length below from overflowing.
    if (!name || !field || value.size() > size_t(INT32_MAX))
        return false;
    const int length = int(value.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(value.data());
    // Only the encoding is checked: OpenSSL's attribute table would also impose the advisory upper
    // bounds (64 letters for an organisation or a common name), which real names exceed.
    int type = V_ASN1_UTF8STRING;
    // A country must be exactly two ASCII letters; their case is kept as given.
    if (OBJ_txt2nid(field) == NID_countryName) {
        const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        if (length != 2 || !letter(value[0]) || !letter(value[1]))
            return false;
        type = V_ASN1_PRINTABLESTRING;
    } else if (ASN1_mbstring_ncopy(nullptr, bytes, length, MBSTRING_UTF8, B_ASN1_UTF8STRING, 0, 0) < 0) {
        ERR_clear_error();
        return false;
    } else if (OBJ_txt2nid(field) == NID_pkcs9_emailAddress
        && std::all_of(value.begin(), value.end(), [](char c) { return (c & 0x80) == 0; })) {
        type = V_ASN1_IA5STRING;
    }
    // An unknown attribute short name fails here, because it cannot be mapped to an object.
    if (X509_NAME_add_entry_by_txt(name, field, type, bytes, length, -1, 0) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

std::string getPublicKeyName(std::string folder)
{
    return namePart(folder) + "_certificate.pem";
}

std::string getPrivateKeyName(std::string folder)
{
    return namePart(folder) + "_private_key.pem";
}

std::string getCertificatePfxName(std::string folder)
{
    return namePart(folder) + "_certificate.pfx";
}

std::string certificatePath(const char *folder)
{
    // A null folder counts as empty, which gives a bare file name such as "_certificate.pem".
    const std::string base = folder ? folder : "";
    return base + getPublicKeyName(base);
}

std::string privateKeyPath(const char *folder)
{
    const std::string base = folder ? folder : "";
    return base + getPrivateKeyName(base);
}

std::string certificatePfxPath(const char *folder)
{
    const std::string base = folder ? folder : "";
    return base + getCertificatePfxName(base);
}

std::string requestPath(const char *folder)
{
    const std::string base = folder ? folder : "";
    return base + namePart(base) + "_request.pem";
}

std::string getCertPath(std::string root, std::string name)
{
    // The name comes from a request; it must not lead the folder anywhere but under root.
    for (char &c : name) {
        // Example: name "a/b" becomes "a_b", so root "/keys" gives "/keys/a_b_" followed by the
        // date.
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '_';
    }
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    char date[40];
    // tm_year counts from 1900 and tm_mon from 0, so year % 100 and month + 1 give the two-digit
    // YY and MM.
    snprintf(date, sizeof date, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
    return root + "/" + name + "_" + date;
}

bool makeKeyFolder(const std::string &folder, std::string &error)
{
    if (folder.empty()) {
        error = "Error create folder\n";
        return false;
    }
    // Each prefix that ends before a '/' is created in turn, then the whole path; the search
    // starts at 1 to skip a leading '/'. Example: "/a/b" makes "/a", then "/a/b".
    for (size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
        const std::string part = folder.substr(0, pos);
        // EEXIST is accepted for any prefix, even one that names a file, so the stat below
        // confirms that the full path is a folder. Existing folders keep their mode, and the
        // process umask can narrow 0700.
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "Error create folder " + part + ": " + strerror(errno) + "\n";
            return false;
        }
        if (pos == std::string::npos)
            break;
    }
    struct stat info = {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "Error create folder " + folder + "\n";
        return false;
    }
    return true;
}

bool buildName(X509_NAME *name, const Keylib::name &s, std::string &error)
{
    if (!name) {
        error = "Error create name X509\n";
        return false;
    }
    // The array order is the order in which the attributes appear in the name; addNameField skips
    // empty fields.
    const std::pair<const char *, const std::string *> fields[] = { { "C", &s.country }, { "L", &s.locality },
        { "O", &s.organization }, { "OU", &s.organizationalUnit }, { "SN", &s.surname },
        { "GN", &s.givenName }, { "emailAddress", &s.email }, { "street", &s.street }, { "ST", &s.state },
        { "title", &s.title }, { "description", &s.description }, { "CN", &s.commonName } };
    // A field that cannot be encoded fails the name as a whole rather than leaving a certificate with
    // the field silently missing; the message names it.
    for (const auto &field : fields) {
        if (!addNameField(name, field.first, *field.second)) {
            error = std::string("Error create name X509: field ") + field.first + "\n";
            return false;
        }
    }
    return true;
}

bool createX509(X509 **x509, EVP_PKEY **key, std::string &error, cert certInfo, bool omitAuthorityKeyId)
{
    ossl::X509Ptr certificate(X509_new());
    if (!x509 || !key || !*key || !certificate) {
        error = "Error create new X509\n";
        return false;
    }
    // Version value 2 encodes X.509 version 3, which the extensions added below need.
    X509_set_version(certificate.get(), 2);
    // The unsigned 32-bit serial goes in through the 64-bit setter, so it is never negative.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), certInfo.serial);

    // A certificate that can never be valid, or times beyond what X.509 can carry, are refused.
    if (certInfo.notAfter < certInfo.notBefore
        || !ASN1_TIME_set(X509_getm_notBefore(certificate.get()), time_t(certInfo.notBefore))
        || !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), time_t(certInfo.notAfter))) {
        error = "Error set validity X509\n";
        return false;
    }
    // Only the public part of *key goes into the certificate.
    X509_set_pubkey(certificate.get(), *key);

    ossl::X509Name name(X509_NAME_new());
    if (!name || !buildName(name.get(), certInfo.subject, error))
        return false;
    // Issuer and subject get the same name; each setter stores its own copy, so the name owner
    // frees the original.
    if (!X509_set_subject_name(certificate.get(), name.get())
        || !X509_set_issuer_name(certificate.get(), name.get())) {
        ERR_clear_error();
        error = "Error create name X509\n";
        return false;
    }

    // createKey passes true; createKeyToken passes true only when no issuer key is named.
    if (!omitAuthorityKeyId)
        addExtension(certificate.get(), NID_authority_key_identifier, "keyid:always");
    addExtension(certificate.get(), NID_subject_key_identifier, "hash");
    // Every certificate made here is marked as a CA with path length 0, so no further CA may sit
    // below it.
    addExtension(certificate.get(), NID_basic_constraints, "CA:TRUE, pathlen:0");

    *x509 = certificate.release();
    return true;
}

bool writePrivateKey(EVP_PKEY **key, const char *folder, std::string &error, const char *password)
{
    const std::string path = privateKeyPath(folder);
    // The 0600 mode keeps the key file readable by its owner only, also when it replaces an older
    // file.
    ossl::Bio file = openForWriting(folder, path, 0600);
    if (!file) {
        error = "Error open file" + path + "\n";
        return false;
    }
    // No pass phrase would leave the key in the clear (or make OpenSSL prompt on a terminal).
    const size_t length = password ? strlen(password) : 0;
    if (!key || !*key || length == 0 || length > size_t(INT32_MAX)
        || !PEM_write_bio_PrivateKey(file.get(), *key, EVP_aes_256_cbc(),
            reinterpret_cast<const unsigned char *>(password), int(length), nullptr, nullptr)
        || !finishFile(file)) {
        ERR_clear_error();
        error = "Error write private key\n";
        return false;
    }
    return true;
}

bool writeCertificate(X509 **x509, const char *folder, std::string &error)
{
    const std::string path = certificatePath(folder);
    // The certificate holds no secret, so 0644 leaves it readable by others.
    ossl::Bio file = openForWriting(folder, path, 0644);
    if (!file) {
        error = "Error open file" + path + "\n";
        return false;
    }
    if (!x509 || !*x509 || !PEM_write_bio_X509(file.get(), *x509) || !finishFile(file)) {
        ERR_clear_error();
        error = "Error write public key\n";
        return false;
    }
    return true;
}

bool writeRequest(X509_REQ *request, const char *folder, std::string &error)
{
    const std::string path = requestPath(folder);
    ossl::Bio file = openForWriting(folder, path, 0644);
    if (!file) {
        error = "Error open file" + path + "\n";
        return false;
    }
    if (!request || !PEM_write_bio_X509_REQ(file.get(), request) || !finishFile(file)) {
        ERR_clear_error();
        error = "Error write certificate request\n";
        return false;
    }
    return true;
}

bool writePkcs12(
    cert certInfo, const char *password, EVP_PKEY **key, X509 **x509, const char *folder, std::string &error)
{
    // A null password is treated as an empty pass phrase.
    const std::string passPhrase = password ? password : "";
    // Cutting a pass phrase would lock the user out of the bundle with the one they typed.
    if (passPhrase.size() > PassPhraseMax) {
        error = "Error PKCS12 pass phrase is longer than 255 bytes\n";
        return false;
    }
    // Example: serial 12345 gives "[12345]", 7 bytes, which leaves 56 bytes for the common name;
    // the longest serial, 10 digits, leaves 51.
    const std::string serial = "[" + std::to_string(certInfo.serial) + "]";
    const std::string friendlyName
        = cutUtf8(certInfo.subject.commonName, FriendlyNameMax - serial.size()) + serial;

    ossl::Pkcs12 bundle;
    if (key && *key && x509 && *x509) {
        // Zeros for the algorithms, iteration counts and key type select PKCS12_create's defaults,
        // and no extra certificates are added.
        bundle.reset(
            PKCS12_create(passPhrase.c_str(), friendlyName.c_str(), *key, *x509, nullptr, 0, 0, 0, 0, 0));
    }
    if (!bundle) {
        ERR_clear_error();
        error = "Error generating a valid PKCS12 certificate\n";
        return false;
    }
    const std::string path = certificatePfxPath(folder);
    // The bundle holds the private key, so it gets 0600 like the key file.
    ossl::Bio file = openForWriting(folder, path, 0600);
    if (!file) {
        error = "Error open file" + path + "\n";
        return false;
    }
    if (!i2d_PKCS12_bio(file.get(), bundle.get()) || !finishFile(file)) {
        ERR_clear_error();
        error = "Error writing PKCS12 certificate\n";
        return false;
    }
    return true;
}

EVP_PKEY *newKeyPair(Bits bits, int keyType, std::string &error)
{
    // Initialises OpenSSL's cipher and digest tables before any key or signing work.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

    ossl::PkeyCtx context(EVP_PKEY_CTX_new_id(keyType, nullptr));
    if (!context) {
        ERR_clear_error();
        error = "Error create new id CTX\n";
        return nullptr;
    }
    if (EVP_PKEY_keygen_init(context.get()) <= 0) {
        ERR_clear_error();
        error = "Error keygen init CTX\n";
        return nullptr;
    }
    // The modulus length has to be set between keygen init and keygen.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0) {
        ERR_clear_error();
        error = "Error set rsa keygen bits\n";
        return nullptr;
    }
    EVP_PKEY *generated = nullptr;
    if (EVP_PKEY_keygen(context.get(), &generated) <= 0) {
        ERR_clear_error();
        error = "Error keygen\n";
        return nullptr;
    }
    // The caller owns the returned key.
    return generated;
}

bool createKey(const char *folder, std::string &error, cert certInfo, const char *keyPassword,
    const char *pfxPassword, Bits bits, int keyType)
{
    ossl::Pkey key(newKeyPair(bits, keyType, error));
    if (!key)
        return false;
    // generated is a borrowed pointer for the functions that take EVP_PKEY**; key still frees it.
    EVP_PKEY *generated = key.get();

    X509 *made = nullptr;
    // true leaves out the authority key identifier, since the certificate is signed by its own
    // key.
    if (!createX509(&made, &generated, error, certInfo, true))
        return false;
    ossl::X509Ptr certificate(made);
    // X509_sign fills the signature algorithm fields and the signature in one step.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        error = "Error sign x509 certificate\n";
        return false;
    }

    // Every file is attempted; the message of the last one that failed is kept.
    bool written = true;
    // writeError is reused by each step, and error takes it only when that step failed.
    std::string writeError;
    // The certificate file is attempted last, after the bundle and the key file.
    if (!writePkcs12(certInfo, pfxPassword, &generated, &made, folder, writeError)) {
        written = false;
        error = writeError;
    }
    if (!writePrivateKey(&generated, folder, writeError, keyPassword)) {
        written = false;
        error = writeError;
    }
    if (!writeCertificate(&made, folder, writeError)) {
        written = false;
        error = writeError;
    }
    return written;
}

unsigned int x509_get_CINF(X509 *x509, unsigned char **out)
{
    if (!x509 || !out)
        return 0;
    // With *out null, i2d_re_X509_tbs allocates the buffer, which the caller frees with
    // OPENSSL_free; re-encoding is needed after x509_set_alg has changed the algorithm. A failure
    // returns 0.
    const int length = i2d_re_X509_tbs(x509, out);
    return length > 0 ? unsigned(length) : 0;
}

void x509_set_alg(X509 *x509, ASN1_OBJECT *algorithm)
{
    if (!x509 || !algorithm)
        return;
    // OpenSSL offers these two only as const; they are the certificate's own members.
    auto *inner = const_cast<X509_ALGOR *>(X509_get0_tbs_sigalg(x509));
    const X509_ALGOR *outerConst = nullptr;
    X509_get0_signature(nullptr, &outerConst, x509);
    auto *outer = const_cast<X509_ALGOR *>(outerConst);
    // X509_ALGOR_set0 takes ownership of its object, so each field gets its own duplicate; X.509
    // requires the inner and outer fields to name the same algorithm.
    X509_ALGOR_set0(inner, OBJ_dup(algorithm), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(outer, OBJ_dup(algorithm), V_ASN1_NULL, nullptr);
    // Re-encoding marks the cached to-be-signed encoding as changed.
    i2d_re_X509_tbs(x509, nullptr);
}

void X509_set_signature(X509 *x509, unsigned char *signature, int length)
{
    // The buffer is freed even without a certificate, since ownership passed with the call.
    if (!x509) {
        OPENSSL_free(signature);
        return;
    }
    const ASN1_BIT_STRING *current = nullptr;
    // The certificate's own signature bit string is changed in place.
    X509_get0_signature(&current, nullptr, x509);
    auto *bits = const_cast<ASN1_BIT_STRING *>(current);
    // ASN1_STRING_set replaces (and frees) the previous bytes; the certificate keeps its own copy.
    ossl::Bytes adopted(signature);
    // A negative length or a failed copy leaves the old signature in place; adopted frees the
    // caller's buffer on every path.
    if (length < 0 || !ASN1_STRING_set(bits, adopted.get(), length))
        return;
    // Zero unused bits with BITS_LEFT set keeps trailing zero bytes of the signature in its
    // encoding.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
}

} // namespace Keylib
