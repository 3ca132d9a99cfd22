#include "api/WebServer.h"

#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/RequestJson.h"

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

// A JSON number as an int: integral values in range, 0 for anything else (Qt's own conversion of a
// number out of range is undefined).
int toInteger(const QJsonValue &value)
{
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max() || std::trunc(number) != number)
        return 0;
    return int(number);
}

// A JSON number as an unsigned 32-bit serial: integral values from 0 to 2^32 - 1, 0 for anything else.
uint toSerial(const QJsonValue &value)
{
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < 0 || number > std::numeric_limits<uint>::max()
        || std::trunc(number) != number)
        return 0;
    return uint(number);
}

struct SignItems
{
    QStringList messages;
    QList<quint8> methods;
    QList<quint8> encodings;
    QStringList certs;
    bool objectForm = false;

    void add(const QString &message, int method, int encoding, const QString &cert)
    {
        messages << message;
        methods << quint8(method);
        encodings << quint8(encoding);
        certs << cert;
    }
};

// Reads the items and the hash name of a sign request.
CommandResult readSignItems(const QJsonDocument &document, SignItems &items, QString &hashAlg)
{
    if (document.isNull())
        return CommandResult::BadJson;
    const QJsonObject request = document.object(); // empty for a top-level array
    hashAlg = request.value(QLatin1String("hashAlg")).toString();
    for (const QJsonValue &element : request.value(QLatin1String("data")).toArray()) {
        if (element.isArray()) {
            const QJsonArray item = element.toArray();
            if (item.size() < 3)
                continue;
            items.add(item.at(0).toString(), toInteger(item.at(1)), toInteger(item.at(2)),
                item.size() > 3 ? item.at(3).toString() : QString());
        } else if (element.isObject()) {
            const QJsonObject item = element.toObject();
            items.add(item.value(QLatin1String("data")).toString(),
                toInteger(item.value(QLatin1String("method"))),
                toInteger(item.value(QLatin1String("encoding"))),
                item.value(QLatin1String("cert")).toString());
            items.objectForm = true;
        } else {
            return CommandResult::BadSignItem;
        }
    }
    return CommandResult::Success;
}

} // namespace

int WebServer::execSign(QByteArray aIn, QByteArray &aOut)
{
    RequestBody body(aIn);
    aIn = QByteArray();
    return signFor(body, aOut, Ternvik::RequestSite::local());
}

int WebServer::signFor(RequestBody &aBody, QByteArray &aOut, const Ternvik::RequestSite &aSite)
{
    SignItems items;
    QString hashAlg;
    CommandResult read = CommandResult::Success;
    {
        // The body is parsed once, where it lies, and let go of before the messages are taken out of
        // the document; the document goes before anything is signed.
        const QJsonDocument document = parseRequestJson(aBody.bytes());
        aBody.release();
        read = readSignItems(document, items, hashAlg);
    }
    if (read != CommandResult::Success)
        return toInt(read);

    // The hash is this request's own: an empty name means the default, an unknown one is refused
    // rather than signed with some other hash.
    Ternvik::SignRequest signRequest { aSite, hashAlg.toLower() };
    if (signRequest.hashAlgName.isEmpty())
        signRequest.hashAlgName = Ternvik::Signer::defaultHash();
    if (!Ternvik::Signer::isKnownHash(signRequest.hashAlgName)) {
        LogLine(QtWarningMsg) << "Unknown hash algorithm; the request is refused.";
        return toInt(CommandResult::NotSigned);
    }

    Ternvik::Signer *signer = Ternvik::Signer::instance();
    QStringList signatures;
    Ternvik::SignOutcome outcome;
    if (!signer->signRequest(
            signRequest, items.methods, items.encodings, items.messages, items.certs, signatures, outcome))
        return toInt(outcome.busy ? CommandResult::ServiceUnavailable : CommandResult::NotSigned);

    QJsonDocument answer;
    if (items.objectForm) {
        QJsonArray list;
        for (int i = 0; i < signatures.size(); ++i) {
            list.append(QJsonObject { { QStringLiteral("signature"), signatures.at(i) },
                { QStringLiteral("cert"), i < items.certs.size() ? items.certs.at(i) : QString() } });
        }
        answer.setArray(list);
    } else {
        QJsonObject params;
        for (const char *key : { "algorithm", "cert_body", "hash", "provider" })
            params.insert(QLatin1String(key), outcome.answerParameters.value(QLatin1String(key)).toString());
        answer.setObject(QJsonObject { { QStringLiteral("sign"), QJsonArray::fromStringList(signatures) },
            { QStringLiteral("params"), params } });
    }
    aOut = answer.toJson();
    return toInt(CommandResult::Success);
}

int WebServer::execCertificates(QByteArray &aOut)
{
    aOut = QJsonDocument(QJsonArray::fromStringList(Ternvik::Signer::certificateList())).toJson();
    return 0;
}

int WebServer::execGenkey(QByteArray aIn, QByteArray &aOut)
{
    return genkeyFor(aIn, aOut, Ternvik::RequestSite::local());
}

int WebServer::genkeyFor(const QByteArray &aIn, QByteArray &aOut, const Ternvik::RequestSite &aSite)
{
    const QJsonDocument document = parseRequestJson(aIn);
    if (document.isNull())
        return toInt(CommandResult::BadJson);
    const QJsonObject request = document.object();
    const QString algorithm = request.value(QLatin1String("algorithm")).toString();
    const QString hash = request.value(QLatin1String("hash")).toString();
    const QDateTime notBefore
        = QDateTime::fromString(request.value(QLatin1String("notBefore")).toString(), Qt::ISODate);
    const QDateTime notAfter
        = QDateTime::fromString(request.value(QLatin1String("notAfter")).toString(), Qt::ISODate);
    const QVariantMap subject = request.value(QLatin1String("subject")).toObject().toVariantMap();
    const uint serial = toSerial(request.value(QLatin1String("serial")));

    const QString certificate = Ternvik::Signer::instance()->generateKey(
        Ternvik::KeyRequest { algorithm, hash, notBefore, notAfter, subject, serial, aSite });
    aOut = QJsonDocument(QJsonObject { { QStringLiteral("certificate"), certificate } }).toJson();
    return 0;
}
