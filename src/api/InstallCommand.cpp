/*
 * Checks an install request body step by step before the key generator sees it: its size, then its
 * JSON shape, then each chain entry. Every refusal is answered as a successful command whose JSON
 * says installed false and gives the reason, which is also logged. Only a generator that reports
 * itself busy gets a different result: 503 with no answer.
 */
#include "api/InstallCommand.h"

#include "api/JsonText.h"
#include "logging/LogLine.h"
#include "signing/KeyGenerator.h"
#include "signing/RequestSite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

CommandAnswer answer(bool installed, const QString &error)
{
    QJsonObject object { { QStringLiteral("installed"), installed } };
    if (!installed) {
        object.insert(QStringLiteral("error"), error);
        LogLine(QtWarningMsg) << "Install:" << error;
    }
    return CommandAnswer { CommandResult::Success, QJsonDocument(object).toJson(QJsonDocument::Compact) };
}

} // namespace

CommandAnswer installCommand(const QByteArray &body, const Ternvik::RequestSite &site,
    const std::shared_ptr<Ternvik::IKeyGenerator> &generator)
{
    if (body.size() > MaxInstallBody)
        return answer(false, QStringLiteral("The request is larger than %1 bytes.").arg(MaxInstallBody));
    // A body that repeats a key, or is not JSON at all, comes back as a null document and is
    // refused here as not an object.
    const QJsonDocument document = parseRequestJson(body);
    if (!document.isObject())
        return answer(false, QStringLiteral("The request is not a JSON object."));
    const QJsonObject request = document.object();
    const QJsonValue certificate = request.value(QLatin1String("certificate"));
    if (!certificate.isString() || certificate.toString().isEmpty())
        return answer(false, QStringLiteral("The request has no certificate."));
    const QJsonValue chain = request.value(QLatin1String("chain"));
    // A missing or null chain reads as an empty list below.
    if (!chain.isUndefined() && !chain.isNull() && !chain.isArray())
        return answer(false, QStringLiteral("The chain is not a list of certificates."));
    const QJsonArray authorities = chain.toArray();
    // The count is checked before any entry is copied.
    if (authorities.size() > Ternvik::MaxInstallChain)
        return answer(false,
            QStringLiteral("The chain holds more than %1 certificates.").arg(Ternvik::MaxInstallChain));

    Ternvik::InstallRequest install;
    install.certificate = certificate.toString().toUtf8();
    install.site = site;
    for (const QJsonValue &authority : authorities) {
        if (!authority.isString())
            return answer(false, QStringLiteral("The chain is not a list of certificates."));
        install.chain.append(authority.toString().toUtf8());
    }
    // The generator is checked only after the body, so a malformed body is reported as such even
    // when no generator is there.
    if (!generator)
        return answer(false, QStringLiteral("No key waits for a certificate."));
    const Ternvik::InstallOutcome outcome = generator->installCertificate(install);
    if (outcome.busy)
        return CommandAnswer { CommandResult::ServiceUnavailable, QByteArray() };
    return answer(outcome.installed, outcome.error);
}
