#include "api/WebServer.h"

#include "api/InstallCommand.h"
#include "api/ServiceContext.h"
#include "logging/LogLine.h"
#include "signing/RequestSite.h"
#include "signing/SignPrompt.h"

#include <QAtomicPointer>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QAtomicPointer<WebServer> controllerInstance;

} // namespace

WebServer::WebServer(ServiceContext &context, QObject *parent)
    : QObject(parent)
    , serviceContext(context)
    , commandHandOff(new CommandHandOff(
          [this](Command command, RequestBody &body, const Ternvik::RequestSite &site,
              CommandHandOff::Clock::time_point arrived) { return runCommand(command, body, site, arrived); },
          this))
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

SiteAnswer WebServer::askSiteFromConnection(const Ternvik::RequestSite &aSite)
{
    // The answer travels as a command result: Success for Yes, NotSigned for No, ServiceUnavailable for
    // Busy; a caller let go (NotInvoked) counts as No.
    const std::shared_ptr<ISiteApproval> approval = serviceContext.siteApproval;
    const CommandAnswer outcome
        = commandHandOff->call([approval, aSite](const CommandHandOff::Finish &finish) {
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
    const std::shared_ptr<ISiteApproval> &approval = serviceContext.siteApproval;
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
    const Command command = commandOfPath(aArguments.at(0));
    // The body is read in place from the block; the certificate list ignores it.
    RequestBody body;
    if (!body.attach(blockKey))
        return toInt(CommandResult::NoRequestBlock);
    if (command == Command::None)
        return toInt(CommandResult::Success);
    // The answer's name is taken before anything is asked or signed: a name that another user holds
    // would lose the signature after the user gave it.
    if (!reserveAnswerFile(blockKey)) {
        LogLine(QtCriticalMsg)
            << "The answer file" << answerFilePath(blockKey)
            << "cannot be made (another user's file is in its place); the command is refused.";
        return toInt(CommandResult::AnswerNotWritten);
    }
    const CommandAnswer outcome = runCommand(command, body, aSite);
    if (!writeAnswerFile(blockKey, outcome.answer))
        return toInt(CommandResult::AnswerNotWritten);
    return toInt(outcome.result);
}

CommandAnswer WebServer::runCommand(Command aCommand, RequestBody &aBody, const Ternvik::RequestSite &aSite,
    CommandHandOff::Clock::time_point aArrived)
{
    // No question is asked here: a site still unknown at this point (its question was not answered
    // Yes, or the request came another way than through a connection) is refused.
    const std::shared_ptr<ISiteApproval> &approval = serviceContext.siteApproval;
    if (!approval
        || siteVerdict(approval->policy(), aSite, approval->standing(aSite), aCommand)
            == SiteVerdict::Serve) {
        if (aCommand == Command::Certificates)
            return listCertificates(aBody, aSite, aArrived);
        return runCommandBody(aCommand, aBody, aSite);
    }
    aBody.release();
    LogLine(QtWarningMsg) << "The site"
                          << (aSite.kind == Ternvik::RequestSite::Kind::Web ? aSite.displayOrigin()
                                                                            : QStringLiteral("(none)"))
                          << "may not use the service; the command is refused.";
    if (aCommand == Command::Certificates)
        return { CommandResult::Success, QJsonDocument(QJsonArray()).toJson() };
    return { CommandResult::NotSigned, QByteArray() };
}

CommandAnswer WebServer::listCertificates(
    RequestBody &aBody, const Ternvik::RequestSite &aSite, CommandHandOff::Clock::time_point aArrived)
{
    // The list is the same for every site. A listing begun after the request arrived has seen every
    // store and token change the request could expect, so requests that waited while one listing ran
    // share the next one; no request is answered from a listing begun before it arrived.
    if (lastListing.valid && lastListing.started >= aArrived) {
        aBody.release();
        return lastListing.answer;
    }
    const CommandHandOff::Clock::time_point started = CommandHandOff::Clock::now();
    CommandAnswer answer = runCommandBody(Command::Certificates, aBody, aSite);
    lastListing = { answer, started, true };
    return answer;
}

CommandAnswer WebServer::runCommandBody(
    Command aCommand, RequestBody &aBody, const Ternvik::RequestSite &aSite)
{
    CommandAnswer outcome { CommandResult::Success, QByteArray() };
    int result = toInt(CommandResult::Success);
    switch (aCommand) {
    case Command::Sign:
        result = signFor(aBody, outcome.answer, aSite);
        break;
    case Command::Certificates:
        aBody.release();
        result = execCertificates(outcome.answer);
        break;
    case Command::Genkey: {
        // Key generation always asks the user; it waits while another question is open.
        const QByteArray request(aBody.bytes().constData(), aBody.bytes().size());
        aBody.release();
        const Ternvik::UserPromptGate gate;
        result = gate.acquired() ? genkeyFor(request, outcome.answer, aSite)
                                 : toInt(CommandResult::ServiceUnavailable);
        break;
    }
    case Command::Install: {
        // The dialog is asked for only when a key waits for the certificate.
        const QByteArray request(aBody.bytes().constData(), aBody.bytes().size());
        aBody.release();
        return installCommand(request, aSite, serviceContext.keyGenerator);
    }
    case Command::None:
        aBody.release();
        break;
    }
    outcome.result = static_cast<CommandResult>(result);
    return outcome;
}
