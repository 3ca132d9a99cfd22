#include "api/WebServer.h"

#include "api/InstallCommand.h"
#include "api/RequestMapper.h"
#include "httpserver/HttpListener.h"
#include "logging/LogLine.h"
#include "signing/RequestSite.h"
#include "signing/SignPrompt.h"

#include <QAtomicPointer>
#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

namespace {

QAtomicPointer<WebServer> controllerInstance;

WebServer::CommandHook &commandHook()
{
    static WebServer::CommandHook hook;
    return hook;
}

} // namespace

WebServer::WebServer(QObject *parent)
    : QObject(parent)
    , handOff(new CommandHandOff(this))
{
    controllerInstance.storeRelease(this);
}

WebServer::~WebServer()
{
    controllerInstance.testAndSetOrdered(this, nullptr);
    stop();
    settings.reset();
}

WebServer *WebServer::instance()
{
    return controllerInstance.loadAcquire();
}

bool WebServer::restartServer(QSslCertificate aCert, QSslKey aKey)
{
    stop();
    certificate = aCert;
    key = aKey;

    settings = std::make_shared<QSettings>();
    settings->beginGroup(QStringLiteral("listener"));
    settings->setValue(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    settings->setValue(QStringLiteral("port"), 45678);
    settings->setValue(QStringLiteral("minThreads"), 4);
    settings->setValue(QStringLiteral("maxThreads"), 16);
    settings->setValue(QStringLiteral("cleanupInterval"), 120000);
    settings->setValue(QStringLiteral("readTimeout"), 120000);
    settings->setValue(QStringLiteral("sslKeyFile"), QStringLiteral(":/key.pem"));
    settings->setValue(QStringLiteral("sslCertFile"), QStringLiteral(":/cert.pem"));
    settings->setValue(QStringLiteral("maxRequestSize"), 524288000);
    settings->setValue(QStringLiteral("maxMultiPartSize"), 524288000);
    settings->sync();

    mapper = std::make_shared<RequestMapper>(aCert, aKey);
    listener = std::make_shared<webnest::HttpListener>(settings.get(), mapper.get(), nullptr);
    const bool listening = listener->isListening();
    LogLine(QtInfoMsg) << (listening ? "Server SUCCESSFULL started." : "Server FAILED to start.");
    return listening;
}

void WebServer::setCommandHook(CommandHook hook)
{
    commandHook() = std::move(hook);
}

void WebServer::stop()
{
    // Connection threads that wait for a command are let go first: the listener waits for them to end.
    handOff->close();
    if (listener) {
        LogLine(QtInfoMsg) << "Stop server...";
        listener.reset();
    }
    mapper.reset();
    handOff->open();
}

CommandAnswer WebServer::execCommandFromConnection(
    const QString &aPath, QByteArray aBody, const Ternvik::RequestSite &aSite)
{
    // The body moves into the job, and from there into the command, which lets go of it once parsed.
    return handOff->call([this, aPath, aBody, aSite](const CommandHandOff::Finish &finish) mutable {
        RequestBody body(std::exchange(aBody, QByteArray()));
        finish(runCommand(aPath, body, aSite));
    });
}

SiteAnswer WebServer::askSiteFromConnection(const Ternvik::RequestSite &aSite)
{
    // The answer travels as a command result: Success for Yes, NotSigned for No, ServiceUnavailable for
    // Busy; a caller let go (NotInvoked) counts as No.
    const CommandAnswer outcome = handOff->call([aSite](const CommandHandOff::Finish &finish) {
        const std::shared_ptr<ISiteApproval> approval = siteApproval();
        if (!approval) {
            finish({ CommandResult::Success, QByteArray() });
            return;
        }
        approval->ask(aSite, [finish](SiteAnswer answer) {
            finish({ answer == SiteAnswer::Approved ? CommandResult::Success
                    : answer == SiteAnswer::Busy    ? CommandResult::ServiceUnavailable
                                                    : CommandResult::NotSigned,
                QByteArray() });
        });
    });
    switch (outcome.result) {
    case CommandResult::Success:
        return SiteAnswer::Approved;
    case CommandResult::ServiceUnavailable:
        return SiteAnswer::Busy;
    default:
        return SiteAnswer::Refused;
    }
}

void WebServer::timerEvent(QTimerEvent *)
{
    restartServer(certificate, key);
}

void WebServer::processError(QProcess::ProcessError aError)
{
    auto *process = qobject_cast<QProcess *>(sender());
    LogLine(QtCriticalMsg) << "Child process start error:" << int(aError)
                           << "Program:" << (process ? process->program() : QStringLiteral("null"));
}

void WebServer::notTrustedIPSlot(QString aHost)
{
    LogLine(QtWarningMsg) << "Site" << LogLine::printable(aHost) << "not in trusted IE zone";
    emit notTrustedIP(aHost);
}

void WebServer::notTrustedSite(const QString &aHost, const Ternvik::RequestSite &aSite)
{
    // Where sites are approved, the approval question, asked when the command arrived, is the one
    // question about the site: its Yes also puts the site in the trusted zone.
    const std::shared_ptr<ISiteApproval> approval = siteApproval();
    if (!approval || approval->policy() == SitePolicy::Any) {
        notTrustedIPSlot(aHost);
        return;
    }
    // An approved site is served whatever its zone; only one the user has not approved is worth a line.
    if (approval->standing(aSite) != SiteStanding::Approved)
        LogLine(QtWarningMsg) << "Site" << LogLine::printable(aHost) << "not in trusted IE zone";
}

int WebServer::execCommand(QStringList aArguments)
{
    return execCommandFrom(aArguments, Ternvik::RequestSite::local());
}

int WebServer::execCommandFrom(QStringList aArguments, const Ternvik::RequestSite &aSite)
{
    if (aArguments.size() < 2)
        return toInt(CommandResult::NotInvoked);
    const QString &blockKey = aArguments.at(1);
    // The key names a file in the shared temporary folder; nothing but the hand-off's own form is taken.
    if (!isCommandKey(blockKey))
        return toInt(CommandResult::NoRequestBlock);
    const QString &path = aArguments.at(0);
    // The body is read in place from the block; the certificate list ignores it.
    RequestBody body;
    if (!body.attach(blockKey))
        return toInt(CommandResult::NoRequestBlock);
    if (!needsSiteApproval(path))
        return toInt(CommandResult::Success);
    // The answer's name is taken before anything is asked or signed: a name that another user holds
    // would lose the signature after the user gave it.
    if (!reserveAnswerFile(blockKey)) {
        LogLine(QtCriticalMsg)
            << "The answer file" << answerFilePath(blockKey)
            << "cannot be made (another user's file is in its place); the command is refused.";
        return toInt(CommandResult::AnswerNotWritten);
    }
    const CommandAnswer outcome = runCommand(path, body, aSite);
    if (!writeAnswerFile(blockKey, outcome.answer))
        return toInt(CommandResult::AnswerNotWritten);
    return toInt(outcome.result);
}

CommandAnswer WebServer::runCommand(
    const QString &aPath, RequestBody &aBody, const Ternvik::RequestSite &aSite)
{
    CommandAnswer outcome { CommandResult::Success, QByteArray() };
    // No question is asked here: a site still unknown at this point (its question was not answered
    // Yes, or the request came another way than through a connection) is refused.
    const std::shared_ptr<ISiteApproval> approval = siteApproval();
    int result = toInt(CommandResult::Success);
    if (approval
        && siteVerdict(approval->policy(), aSite, approval->standing(aSite), aPath) != SiteVerdict::Serve) {
        aBody.release();
        LogLine(QtWarningMsg) << "The site"
                              << (aSite.kind == Ternvik::RequestSite::Kind::Web ? aSite.displayOrigin()
                                                                                : QStringLiteral("(none)"))
                              << "may not use the service; the command is refused.";
        if (aPath.startsWith(QLatin1String("/certificates")))
            outcome.answer = QJsonDocument(QJsonArray()).toJson();
        else
            result = toInt(CommandResult::NotSigned);
    } else if (commandHook()) {
        const QByteArray request = aBody.bytes();
        aBody.release();
        return commandHook()(aPath, request);
    } else if (aPath.startsWith(QLatin1String("/sign"))) {
        result = signFor(aBody, outcome.answer, aSite);
    } else if (aPath.startsWith(QLatin1String("/certificates"))) {
        aBody.release();
        result = execCertificates(outcome.answer);
    } else if (aPath.startsWith(QLatin1String("/genkey"))) {
        // Key generation always asks the user; it waits while another question is open.
        const QByteArray request(aBody.bytes().constData(), aBody.bytes().size());
        aBody.release();
        const Ternvik::UserPromptGate gate;
        result = gate.acquired() ? genkeyFor(request, outcome.answer, aSite)
                                 : toInt(CommandResult::ServiceUnavailable);
    } else if (aPath.startsWith(QLatin1String("/install"))) {
        // The dialog is asked for only when a key waits for the certificate.
        const QByteArray request(aBody.bytes().constData(), aBody.bytes().size());
        aBody.release();
        return installCommand(request, aSite);
    }
    outcome.result = static_cast<CommandResult>(result);
    return outcome;
}
