#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

#include "signing/RequestSite.h"

namespace Ternvik {

// What a "/genkey" request asks for.
struct KeyRequest
{
    QString algorithm;
    QString hash;
    QDateTime notBefore;
    QDateTime notAfter;
    QVariantMap subject;
    quint32 serial = 0;
    RequestSite site = RequestSite::local(); // who asks; the dialog names it
    // A certificate request in place of a self-signed certificate: the key waits for the
    // certificate an authority issues from the request (installCertificate).
    bool certificateRequest = false;
};

// Most authority certificates an "/install" request may bring: an authority's chain is a handful.
constexpr int MaxInstallChain = 10;

// What an "/install" request brings: an issued certificate for a waiting key and its authorities.
struct InstallRequest
{
    QByteArray certificate; // PEM
    QList<QByteArray> chain; // PEM, each one certificate
    RequestSite site = RequestSite::local();
};

struct InstallOutcome
{
    bool installed = false;
    QString error; // why not, for the page; empty when installed
    bool busy = false; // another question to the user was open; nothing was asked
};

// Makes a key pair with a certificate where the user chooses. Key generation implements it; start-up
// builds it into the service's context, tests hand a signer their own.
class IKeyGenerator
{
public:
    virtual ~IKeyGenerator() = default;
    // The new certificate as PEM text (the certificate request's, when the request asks for one);
    // empty when nothing was made (cancelled or failed, the user was told).
    virtual QString generateKey(const KeyRequest &request) = 0;
    // Puts an issued certificate beside the waiting key it belongs to, once the user confirmed it.
    // Without an implementation nothing waits, so nothing is installed.
    virtual InstallOutcome installCertificate(const InstallRequest &)
    {
        return InstallOutcome { false, QStringLiteral("No key waits for a certificate."), false };
    }
};

} // namespace Ternvik
