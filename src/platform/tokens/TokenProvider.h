#pragma once

#include "platform/stores/CryptoProvider.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace platform {

struct TokenModule;

// What the token holding a certificate's key says about its user PIN, for a warning before the user
// types it.
enum class TokenPinState {
    NotOnToken, // the key is not on a token of this provider, or the token is gone
    Normal,
    CountLow, // a wrong PIN was entered since the last right one
    FinalTry, // one more wrong PIN locks it
    Locked,
    MustChange,
};

// The smart-card and token provider: certificates on PKCS#11 tokens that have their key pair on the
// same token (same CKA_ID) appear in "MY" with this provider, read live at each store operation, and
// sign on the token. Modules: those of the platform name map and those registered with p11-kit,
// each file loaded once. Every call into a module runs on that module's own thread under a time
// limit, so a module that hangs is cut off (and skipped until its call returns) while the others
// keep working.
class TokenProvider : public CryptoProvider
{
public:
    static const char *const ProviderName;

    TokenProvider();
    ~TokenProvider() override;
    TokenProvider(const TokenProvider &) = delete;
    TokenProvider &operator=(const TokenProvider &) = delete;

    QString name() const override;
    quint32 type() const override;
    Result<std::shared_ptr<ProviderContext>> acquireContext(const QString &container, quint32 flags) override;
    QList<CertContext> storeCertificates() const override;

    // The PIN state of the token that holds the key of the key provider info.
    TokenPinState pinState(const KeyProvInfo &info) const;
    // The authority certificates that the last listing found on the token holding the key of the
    // key provider info: the objects that issued its certificates, and their issuers in turn.
    QList<CertContext> sameTokenCertificates(const KeyProvInfo &info) const;

    // Modules registered with p11-kit are looked up once; tests may leave them out.
    void setUseP11Kit(bool use);
    // The time limits of listing calls and of login and signing calls (tests shorten them).
    static void setCallTimeLimits(int listingMs, int signingMs);

private:
    QList<std::shared_ptr<TokenModule>> modules() const;
    // Initialises a module that cannot report new tokens afresh while nobody uses it.
    void reloadIfIdle(const std::shared_ptr<TokenModule> &entry) const;
    // A context of its own for a token certificate, parsed once per DER.
    CertContext parsedCertificate(const QByteArray &der) const;

    struct Private;
    std::unique_ptr<Private> d;
};

// The PIN state of the token key of a certificate, through the registered token provider.
TokenPinState tokenPinState(const CertContext &certificate);
// The authority certificates on the token of a token certificate
// (TokenProvider::sameTokenCertificates); empty for a certificate whose key is not on a token.
QList<CertContext> sameTokenCertificates(const CertContext &certificate);

} // namespace platform
