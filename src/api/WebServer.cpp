#include "api/WebServer.h"

#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/RequestMapper.h"
#include "api/SiteApproval.h"
#include "httpserver/HttpListener.h"
#include "logging/LogLine.h"
#include "signing/RequestSite.h"
#include "signing/SignPrompt.h"

#include <QAtomicPointer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QWaitCondition>

namespace {

QAtomicPointer<WebServer> controllerInstance;

WebServer::CommandHook &commandHook()
{
    static WebServer::CommandHook hook;
    return hook;
}

} // namespace

// One connection thread's wait for its command on the GUI thread.
struct WebServer::PendingCall
{
    QMutex mutex;
    QWaitCondition done;
    bool finished = false;
    int result = -1;

    // Hands the result to the waiting thread; false when it was let go before.
    bool finish(int value)
    {
        QMutexLocker lock(&mutex);
        if (finished)
            return false;
        finished = true;
        result = value;
        done.wakeAll();
        return true;
    }

    bool isFinished()
    {
        QMutexLocker lock(&mutex);
        return finished;
    }
};

WebServer::WebServer(QObject *parent)
    : QObject(parent)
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
    releasePendingCalls();
    if (listener) {
        LogLine(QtInfoMsg) << "Stop server...";
        listener.reset();
    }
    mapper.reset();
    QMutexLocker lock(&pendingMutex);
    acceptingCalls = true;
}

void WebServer::releasePendingCalls()
{
    QMutexLocker lock(&pendingMutex);
    acceptingCalls = false;
    for (const std::shared_ptr<PendingCall> &call : qAsConst(pendingCalls))
        call->finish(-1);
    pendingCalls.clear();
}

int WebServer::execCommandFromConnection(const QStringList &aArguments, const Ternvik::RequestSite &aSite)
{
    auto call = std::make_shared<PendingCall>();
    {
        QMutexLocker lock(&pendingMutex);
        if (!acceptingCalls)
            return -1;
        pendingCalls.append(call);
    }
    const bool queued = QMetaObject::invokeMethod(
        this,
        [this, call, aArguments, aSite] {
            if (call->isFinished())
                return;
            const auto run = [call, aArguments, aSite](WebServer *controller, SiteAnswer answer) {
                if (call->isFinished())
                    return;
                const int result = answer == SiteAnswer::Busy
                    ? toInt(CommandResult::ServiceUnavailable)
                    : controller->execCommandFrom(aArguments, aSite);
                // A caller let go has answered already; nobody reads this answer.
                if (!call->finish(result) && aArguments.size() > 1 && isCommandKey(aArguments.at(1)))
                    QFile::remove(answerFilePath(aArguments.at(1)));
            };
            // A site the user has not been asked about waits for the answer (the question runs a
            // nested event loop; other requests of the same site wait for the same answer).
            const std::shared_ptr<ISiteApproval> approval = siteApproval();
            if (approval && !aArguments.isEmpty()
                && siteVerdict(approval->policy(), aSite, approval->standing(aSite), aArguments.at(0))
                    == SiteVerdict::Ask) {
                QPointer<WebServer> controller(this);
                approval->ask(aSite, [run, controller](SiteAnswer answer) {
                    if (controller)
                        run(controller, answer);
                });
                return;
            }
            run(this, SiteAnswer::Approved);
        },
        Qt::QueuedConnection);
    if (!queued)
        call->finish(-1);

    QMutexLocker callLock(&call->mutex);
    while (!call->finished)
        call->done.wait(&call->mutex);
    const int result = call->result;
    callLock.unlock();
    QMutexLocker lock(&pendingMutex);
    pendingCalls.removeOne(call);
    return result;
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
    // Where sites are approved, the approval question is the one question about the site: its Yes
    // also puts the site in the trusted zone.
    const std::shared_ptr<ISiteApproval> approval = siteApproval();
    if (!approval || approval->policy() == SitePolicy::Any) {
        notTrustedIPSlot(aHost);
        return;
    }
    LogLine(QtWarningMsg) << "Site" << LogLine::printable(aHost) << "not in trusted IE zone";
    if (aSite.kind == Ternvik::RequestSite::Kind::Web && approval->standing(aSite) == SiteStanding::Unknown)
        approval->ask(aSite, nullptr);
}

int WebServer::execCommand(QStringList aArguments)
{
    return execCommandFrom(aArguments, Ternvik::RequestSite::local());
}

int WebServer::execCommandFrom(QStringList aArguments, const Ternvik::RequestSite &aSite)
{
    if (aArguments.size() < 2)
        return toInt(CommandResult::NotInvoked);
    const QString &key = aArguments.at(1);
    // The key names a file in the shared temporary folder; nothing but the hand-off's own form is taken.
    if (!isCommandKey(key))
        return toInt(CommandResult::NoRequestBlock);
    const QString &path = aArguments.at(0);
    // The body is read in place from the block; the certificate list ignores it.
    RequestBody body;
    if (!body.attach(key))
        return toInt(CommandResult::NoRequestBlock);

    if (commandHook()) {
        body.release();
        return commandHook()(aArguments);
    }

    int result = toInt(CommandResult::Success);
    QByteArray answer;
    // No question is asked here: a site still unknown at this point (a request that came another way
    // than through a connection) is refused.
    const std::shared_ptr<ISiteApproval> approval = siteApproval();
    if (approval
        && siteVerdict(approval->policy(), aSite, approval->standing(aSite), path) != SiteVerdict::Serve) {
        LogLine(QtWarningMsg) << "The site"
                              << (aSite.kind == Ternvik::RequestSite::Kind::Web ? aSite.displayOrigin()
                                                                                : QStringLiteral("(none)"))
                              << "may not use the service; the command is refused.";
        if (path.startsWith(QLatin1String("/certificates")))
            answer = QJsonDocument(QJsonArray()).toJson();
        else
            result = toInt(CommandResult::NotSigned);
    } else if (path.startsWith(QLatin1String("/sign"))) {
        result = signFor(body, answer, aSite);
    } else if (path.startsWith(QLatin1String("/certificates"))) {
        body.release();
        result = execCertificates(answer);
    } else if (path.startsWith(QLatin1String("/genkey"))) {
        // Key generation always asks the user; it waits while another question is open.
        const QByteArray request(body.bytes().constData(), body.bytes().size());
        body.release();
        const Ternvik::UserPromptGate gate;
        result
            = gate.acquired() ? genkeyFor(request, answer, aSite) : toInt(CommandResult::ServiceUnavailable);
    } else
        return toInt(CommandResult::Success);

    if (!writeAnswerFile(key, answer))
        return toInt(CommandResult::AnswerNotWritten);
    return result;
}
