#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace Ternvik {

// What the signing flow drives without knowing where the private key lives. One signer is made
// per message: setParameters, sign, getParametersForAnswer, delete.
// Failures are thrown: SignError with a text for the user, or SignAbort for a silent end
// (signing/SignError.h).
// An empty result string means that nothing was signed.
class ISigner
{
public:
    virtual ~ISigner() = default;

    // Parameter keys: "hash", "path", "cert", "type", "password".
    virtual void setParameters(const QVariantMap &params) = 0;

    // method: ANY 0, OpenSSL 1, VelsigPG 2, WinCrypto 3, PKCS7 4, CAdES 5 (an unknown code signs as
    // ANY). A QString message is signed as its Windows-1251 bytes, anything else as
    // QVariant::toByteArray().
    virtual QString sign(int method, const QVariant &message, const QString &certificatePem)
    {
        Q_UNUSED(method)
        Q_UNUSED(message)
        Q_UNUSED(certificatePem)
        return QString();
    }

    // Base64 of the signature.
    virtual QString signData(const QByteArray &data) = 0;

    virtual QString signPKCS7Data(const QByteArray &data)
    {
        Q_UNUSED(data)
        return QString();
    }

    virtual QString signPKCS7Text(const QString &text)
    {
        Q_UNUSED(text)
        return QString();
    }

    // Answer keys: "algorithm", "cert_body", "hash", "provider" (each signer fills its own).
    virtual QVariantMap getParametersForAnswer() = 0;

    // Key = method code, value = the messages to sign with it; one signature per message, in key
    // order and then list order.
    virtual QStringList signAll(QMap<int, QVariantList> messages)
    {
        Q_UNUSED(messages)
        return QStringList();
    }
};

} // namespace Ternvik
