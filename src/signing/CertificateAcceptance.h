#pragma once

#include "platform/stores/CertContext.h"
#include "registry/CertificateEntry.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

namespace Ternvik {

// Whether a certificate is offered to pages and, when it is not, why.
struct ChainVerdict
{
    enum class Kind {
        Offered,
        Unreadable, // no certificate to check
        IssuerUnknown, // the chain stops at `subject`, whose issuer `authority` is neither trusted nor known
        RootUntrusted, // the chain reaches the root `authority`, which is not trusted
        Expired, // `subject` (the certificate itself or an authority of its chain) has expired
        NotYetValid, // `subject` is not valid yet
        Invalid, // refused for another reason: `detail`
    };

    Kind kind = Kind::Unreadable;
    QString subject; // display name of the certificate the reason concerns
    QString authority; // display name of the authority the reason names
    bool atCertificate = true; // the reason concerns the certificate itself, not an authority
    QString detail; // OpenSSL's text of the error

    bool offered() const { return kind == Kind::Offered; }
    // The reason in one English line, for the log.
    QString logText() const;
};

// The rule for the certificates offered to pages: OpenSSL builds a chain from the certificate to a
// trusted authority (Qt's system list plus "ROOT"), taking intermediates from "CA", from the
// certificates that follow it in its certificate file and from the certificate objects on its
// token; a self-signed certificate that fails for nothing else is offered too. One object serves
// one listing: it reads the authorities and "CA" once. Verdicts are kept between listings while
// nothing they depend on changes, so repeated listings stay cheap.
class CertificateAcceptance
{
public:
    CertificateAcceptance();
    ~CertificateAcceptance();
    CertificateAcceptance(const CertificateAcceptance &) = delete;
    CertificateAcceptance &operator=(const CertificateAcceptance &) = delete;

    // A certificate with intermediates of its own besides those of "CA".
    ChainVerdict check(const QSslCertificate &certificate, const QList<QSslCertificate> &intermediates = {});
    // A store certificate, with the certificates of its token.
    ChainVerdict check(const platform::CertContext &certificate);
    // A registered entry (its certificate is the first of its file, or found in "MY"); `certificate`
    // receives it (null when it cannot be read).
    ChainVerdict checkEntry(const CertificateEntry &entry, QSslCertificate *certificate = nullptr);

    // The "MY" certificates, listed once per object (a listing reads every token).
    QList<platform::CertContext> storeCertificates();

private:
    QList<QSslCertificate> authorities;
    QList<platform::CertContext> intermediates;
    bool storeListed = false;
    QList<platform::CertContext> store;
};

} // namespace Ternvik
