#include "api/WebServer.h"

#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/RequestMapper.h"
#include "httpserver/HttpListener.h"
#include "logging/LogLine.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QEvent>

namespace {

QAtomicPointer<WebServer> controllerInstance;

} // namespace

WebServer::WebServer(QObject *parent)
    : QObject(parent)
{
    controllerInstance.storeRelease(this);
}

WebServer::~WebServer()
{
    controllerInstance.testAndSetOrdered(this, nullptr);
    // Connection threads that wait in a blocking call to this object are let go (with the result -1)
    // before the listener waits for them to end.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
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

void WebServer::stop()
{
    if (listener) {
        LogLine(QtInfoMsg) << "Stop server...";
        listener.reset();
    }
    mapper.reset();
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

int WebServer::execCommand(QStringList aArguments)
{
    if (aArguments.size() < 2)
        return toInt(CommandResult::NotInvoked);
    const QString &key = aArguments.at(1);
    QByteArray body;
    // The key names a file in the shared temporary folder; nothing but the hand-off's own form is taken.
    if (!isCommandKey(key))
        return toInt(CommandResult::NoRequestBlock);
    const QString &path = aArguments.at(0);
    {
        // The certificate list ignores the body: a large one is not copied for nothing.
        QSharedMemory block(key);
        const bool found = path.startsWith(QLatin1String("/certificates")) ? requestBlockExists(block)
                                                                           : readRequestBlock(block, body);
        if (!found)
            return toInt(CommandResult::NoRequestBlock);
    }

    int result = toInt(CommandResult::Success);
    QByteArray answer;
    if (path.startsWith(QLatin1String("/sign")))
        result = execSign(body, answer);
    else if (path.startsWith(QLatin1String("/certificates")))
        result = execCertificates(answer);
    else if (path.startsWith(QLatin1String("/genkey")))
        result = execGenkey(body, answer);
    else
        return toInt(CommandResult::Success);

    if (!writeAnswerFile(key, answer))
        return toInt(CommandResult::AnswerNotWritten);
    return result;
}
