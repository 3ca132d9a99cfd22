/*
 * Carries out the command bodies for signing, the certificate list and key generation. execSign
 * and execGenkey each pass the local site to a site-aware worker. signFor reads the sign items,
 * checks the hash name, hands the messages to the context's signer and writes the answer in the
 * form the request used. genkeyFor reads the key request's fields and answers with either a
 * certificate or a certificate request.
 */
#include "api/WebServer.h"

#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/JsonText.h"
#include "api/ServiceContext.h"
#include "api/SignItems.h"

#include "logging/LogLine.h"
#include "signing/KeyGenerator.h"
#include "signing/RequestSite.h"
#include "signing/Signer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// A JSON number as an unsigned 32-bit serial: integral values from 0 to 2^32 - 1, 0 for anything else.
uint toSerial(const QJsonValue &value)
{
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < 0 || number > std::numeric_limits<uint>::max()
        || std::trunc(number) != number)
        return 0;
    return uint(number);
}

} // namespace

int WebServer::execSign(QByteArray aIn, QByteArray &aOut)
{
    RequestBody body(aIn);
    // aIn is emptied so this parameter no longer holds the request while signing runs.
    aIn = QByteArray();
    return signFor(body, aOut, Ternvik::RequestSite::local());
}

int WebServer::signFor(RequestBody &aBody, QByteArray &aOut, const Ternvik::RequestSite &aSite)
{
    SignItems items;
    const CommandResult read = readSignRequest(aBody.bytes(), items);
    // The body is released as soon as the items are read, before the signer runs, and also when
    // reading failed.
    aBody.release();
    if (read != CommandResult::Success)
        return toInt(read);

    // The hash is this request's own: an empty name means the default, an unknown one is refused
    // rather than signed with some other hash.
    Ternvik::SignRequest signRequest { aSite, items.hashAlg.toLower() };
    // For example "SHA256" becomes "sha256"; an absent hashAlg, as from an array request, takes
    // the default.
    if (signRequest.hashAlgName.isEmpty())
        signRequest.hashAlgName = Ternvik::Signer::defaultHash();
    if (!Ternvik::Signer::isKnownHash(signRequest.hashAlgName)) {
        LogLine(QtWarningMsg) << "Unknown hash algorithm; the request is refused.";
        return toInt(CommandResult::NotSigned);
    }

    QStringList signatures;
    Ternvik::SignOutcome outcome;
    // On failure, outcome.busy tells a busy signer (ServiceUnavailable) apart from a refused or
    // failed signing (NotSigned).
    if (!serviceContext.signer.signRequest(signRequest, items.messages, items.certs, signatures, outcome))
        return toInt(outcome.busy ? CommandResult::ServiceUnavailable : CommandResult::NotSigned);

    QJsonDocument answer;
    // The object form answers with one {signature, cert} per signature, the cert paired by index
    // and empty where there are fewer certs. The array form answers {sign: [...], params: {...}},
    // where a parameter missing from the outcome becomes an empty string.
    if (items.objectForm) {
        QJsonArray list;
        for (int i = 0; i < signatures.size(); ++i) {
            list.append(QJsonObject { { QStringLiteral("signature"), signatures.at(i) },
                { QStringLiteral("cert"), i < items.certs.size() ? items.certs.at(i) : QString() } });
        }
        answer.setArray(list);
    } else {
        QJsonObject params;
        for (const char *name : { "algorithm", "cert_body", "hash", "provider" })
            params.insert(
                QLatin1String(name), outcome.answerParameters.value(QLatin1String(name)).toString());
        answer.setObject(QJsonObject { { QStringLiteral("sign"), QJsonArray::fromStringList(signatures) },
            { QStringLiteral("params"), params } });
    }
    aOut = answer.toJson();
    return toInt(CommandResult::Success);
}

int WebServer::execCertificates(QByteArray &aOut)
{
    // Returns 0 unconditionally; an empty certificate list gives a JSON [].
    aOut = QJsonDocument(QJsonArray::fromStringList(Ternvik::Signer::certificateList())).toJson();
    return 0;
}

int WebServer::execGenkey(QByteArray aIn, QByteArray &aOut)
{
    return genkeyFor(aIn, aOut, Ternvik::RequestSite::local());
}

int WebServer::genkeyFor(const QByteArray &aIn, QByteArray &aOut, const Ternvik::RequestSite &aSite)
{
    // A top-level array passes this check but gives an empty object, so every field below reads as
    // absent.
    const QJsonDocument document = parseRequestJson(aIn);
    if (document.isNull())
        return toInt(CommandResult::BadJson);
    const QJsonObject request = document.object();
    const QString algorithm = request.value(QLatin1String("algorithm")).toString();
    const QString hash = request.value(QLatin1String("hash")).toString();
    // A missing or non-ISO date gives an invalid QDateTime, which is passed on as it is.
    const QDateTime notBefore
        = QDateTime::fromString(request.value(QLatin1String("notBefore")).toString(), Qt::ISODate);
    const QDateTime notAfter
        = QDateTime::fromString(request.value(QLatin1String("notAfter")).toString(), Qt::ISODate);
    const QVariantMap subject = request.value(QLatin1String("subject")).toObject().toVariantMap();
    const uint serial = toSerial(request.value(QLatin1String("serial")));

    // With "request": true the key waits for a certificate from an authority: the answer carries the
    // certificate request, and no certificate.
    const bool certificateRequest = request.value(QLatin1String("request")).toBool();
    const QString made = serviceContext.signer.generateKey(Ternvik::KeyRequest {
        algorithm, hash, notBefore, notAfter, subject, serial, aSite, certificateRequest });
    // With "request" true the certificate field is empty and the generated text goes under
    // "request"; otherwise it is the certificate. The function returns 0 even when made is empty.
    QJsonObject answer { { QStringLiteral("certificate"), certificateRequest ? QString() : made } };
    if (certificateRequest)
        answer.insert(QStringLiteral("request"), made);
    aOut = QJsonDocument(answer).toJson();
    return 0;
}
