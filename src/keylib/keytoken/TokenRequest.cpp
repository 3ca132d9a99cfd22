/*
 * Builds a certificate request for a key pair generated on a token, and stores a DER certificate
 * on a token; both go through the shared token steps. createKeyTokenRequest runs in a fixed order:
 * load the token's library, open a logged-in session, generate the key pair, read its public key
 * back into OpenSSL, build the request, sign its to-be-signed encoding on the token, then attach
 * and check that signature before producing any output. storeTokenCertificate checks its input
 * before it loads the library or opens a session. The module pointer is declared before the
 * session, so the session is destroyed first.
 */
#include "keylib/CertRequest.h"
#include "keylib/keytoken/KeyToken.h"
#include "keylib/keytoken/TokenSteps.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace Keylib {

namespace ossl = platform::ossl;
using platform::Pkcs11Module;
using platform::Pkcs11Session;
using namespace tokensteps;

int createKeyTokenRequest(const char *folder, std::string &error, const cert &certInfo, const char *slotName,
    TokenType tokenType, const char *pin, Bits bits, std::string &requestText, std::string &publicKey,
    std::string &keyId)
{
    // Declared first so that it outlives the session and objects below.
    std::shared_ptr<Pkcs11Module> module = loadTokenLibrary(tokenType, error);
    // loadTokenLibrary has already set `error`, so only the result code is returned here.
    if (!module)
        return 1;
    std::unique_ptr<Pkcs11Session> session;
    // A nonzero code passes through unchanged, so the caller still sees codes such as 0xA0 for a
    // wrong PIN.
    if (const int code = openTokenSession(module, slotName, pin, tokenType, session, error))
        return code;

    KeyNames names;
    CK_OBJECT_HANDLE publicObject = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateObject = CK_INVALID_HANDLE;
    // Also fills `names`; only its label is used below, to build keyId.
    if (!generateKeyPair(*session, bits, names, publicObject, privateObject, error))
        return 1;
    // The request's key is built from the modulus and exponent of the token's public object.
    ossl::Pkey key = readRsaPublicKey(*session, publicObject);
    if (!key) {
        error = "Getting public key from token failed";
        return 1;
    }
    ossl::X509Req request(createRequest(key.get(), certInfo, error));
    if (!request)
        return 1;
    const SignAlgorithm &algorithm = sha256WithRsa();
    // An empty string means the to-be-signed encoding failed, since a valid encoding is never
    // empty.
    const std::string tbs = requestToBeSigned(request.get(), algorithm.certificateAlgorithm);
    if (tbs.empty()) {
        error = "Digest is failed\nError: to-be-signed encoding failed";
        return 1;
    }
    std::vector<unsigned char> data;
    std::vector<unsigned char> signature;
    // `data` receives what the token signed and is not used after this call.
    if (!signOnToken(*session, reinterpret_cast<const unsigned char *>(tbs.data()), CK_ULONG(tbs.size()),
            algorithm, tokenType, privateObject, data, signature, error))
        return 1;
    // The token's signature is checked against the request's own key before anything is kept.
    if (!setRequestSignature(request.get(), signature.data(), signature.size())
        || X509_REQ_verify(request.get(), key.get()) != 1) {
        ERR_clear_error();
        error = "Sign verify failed";
        return 1;
    }
    // These outputs are assigned before the file is written, so they are already filled when
    // writeRequest fails.
    requestText = requestPem(request.get());
    publicKey = publicKeyInfo(key.get());
    if (requestText.empty() || publicKey.empty() || !writeRequest(request.get(), folder, error))
        return 1;
    // Keys carry their label with its terminating zero as CKA_ID.
    keyId.assign(names.label.c_str(), names.label.size() + 1);
    // On success the caller gets an empty message.
    error.clear();
    return 0;
}

int storeTokenCertificate(const char *slotName, TokenType tokenType, const char *pin,
    const std::string &certificateDer, const std::string &keyId, std::string &error)
{
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(certificateDer.data());
    // d2i_X509 moves `cursor` forward; the size is converted to the long that it takes.
    ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, long(certificateDer.size())));
    // Bad input is rejected before any library is loaded or session opened.
    if (!certificate || keyId.empty()) {
        ERR_clear_error();
        error = "Write cert on token failed.\nError: no certificate";
        return 1;
    }
    std::shared_ptr<Pkcs11Module> module = loadTokenLibrary(tokenType, error);
    if (!module)
        return 1;
    std::unique_ptr<Pkcs11Session> session;
    if (const int code = openTokenSession(module, slotName, pin, tokenType, session, error))
        return code;
    // keyId is used as both label and CKA_ID; a keyId from createKeyTokenRequest keeps its
    // terminating zero byte.
    if (!storeCertificate(*session, certificate.get(), keyId, keyId, error))
        return 1;
    error.clear();
    return 0;
}

} // namespace Keylib
