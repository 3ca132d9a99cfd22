#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include "signing/RequestSite.h"

#include <memory>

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

// Makes a key pair with a certificate where the user chooses. Key generation implements it;
// start-up installs it, tests install their own.
class IKeyGenerator
{
public:
    virtual ~IKeyGenerator() = default;
    // The new certificate as PEM text; empty when nothing was made (cancelled or failed, the user
    // was told).
    virtual QString generateKey(const KeyRequest &request) = 0;
};

// Installs the generator that Signer::generateKey uses (null removes it). Without one nothing is
// made and the answer is empty.
void installKeyGenerator(std::shared_ptr<IKeyGenerator> generator);
std::shared_ptr<IKeyGenerator> keyGenerator();

} // namespace Ternvik
