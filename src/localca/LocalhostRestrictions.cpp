/*
 * Checks that an authority carries the localhost limits and that a server certificate verifies
 * under it. expectedExtension encodes, with X509V3, the same configuration text that addExtensions
 * used. hasLocalhostRestrictions compares the authority's single basic-constraints and
 * name-constraints extensions byte for byte against that encoding. vouchesForLocalServer then runs
 * an OpenSSL verification with that authority as the only trust anchor.
 */
#include "localca/LocalCa.h"

#include "platform/base/OpenSslOwners.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

// The extension as X509V3 makes it from its configuration text; empty when OpenSSL rejects the text.
QByteArray expectedExtension(int nid, const char *value)
{
    X509V3_CTX ctx;
    // No issuer or subject is needed: neither configuration text refers to a key or a name.
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    const platform::ossl::X509Extension extension(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char *>(value)));
    ERR_clear_error();
    return platform::ossl::derOf(i2d_X509_EXTENSION, extension.get());
}

} // namespace

bool hasLocalhostRestrictions(X509 *authority)
{
    const struct
    {
        int nid;
        const char *value;
    } wanted[] = { { NID_basic_constraints, localhostBasicConstraints },
        { NID_name_constraints, localhostNameConstraints } };
    for (const auto &extension : wanted) {
        // Exactly one of each, encoded as we make it (critical flag included).
        const int index = authority ? X509_get_ext_by_NID(authority, extension.nid, -1) : -1;
        // The search restarts after the first match, so a second extension of the same kind fails
        // the check.
        if (index < 0 || X509_get_ext_by_NID(authority, extension.nid, index) >= 0)
            return false;
        const QByteArray expected = expectedExtension(extension.nid, extension.value);
        if (expected.isEmpty()
            || platform::ossl::derOf(i2d_X509_EXTENSION, X509_get_ext(authority, index)) != expected)
            return false;
    }
    return true;
}

bool vouchesForLocalServer(X509 *authority, X509 *server)
{
    if (!server || !hasLocalhostRestrictions(authority))
        return false;
    platform::ossl::X509Store store(X509_STORE_new());
    platform::ossl::X509StoreCtx ctx(X509_STORE_CTX_new());
    // The authority is the only certificate in the store and no intermediates are given, so the
    // server must be signed by it directly.
    bool verified = store && ctx && X509_STORE_add_cert(store.get(), authority) == 1
        && X509_STORE_CTX_init(ctx.get(), store.get(), server, nullptr) == 1;
    if (verified) {
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
        // The host and the IP address must each match, the SSL-server purpose must allow the
        // certificate, and validity is checked against the current time.
        verified = X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) == 1
            && X509_VERIFY_PARAM_set1_host(param, "localhost", 0) == 1
            && X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1") == 1 && X509_verify_cert(ctx.get()) == 1;
    }
    ERR_clear_error();
    return verified;
}
