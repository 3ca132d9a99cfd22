#pragma once

#include <QDateTime>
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
};

// Makes a key pair with a certificate where the user chooses. Key generation implements it; start-up
// builds it into the service's context, tests hand a signer their own.
class IKeyGenerator
{
public:
    virtual ~IKeyGenerator() = default;
    // The new certificate as PEM text; empty when nothing was made (cancelled or failed, the user
    // was told).
    virtual QString generateKey(const KeyRequest &request) = 0;
};

} // namespace Ternvik
