// The controller's server side: the listener and the router it owns. The router calls the controller;
// the controller only makes it.
#include "api/WebServer.h"

#include "api/RequestMapper.h"
#include "api/ServiceContext.h"
#include "httpserver/HttpListener.h"
#include "logging/LogLine.h"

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

    mapper = std::make_shared<RequestMapper>(*this, aCert, aKey);
    listener = std::make_shared<webnest::HttpListener>(
        settings.get(), mapper.get(), nullptr, serviceContext.acceptFilter);
    const bool listening = listener->isListening();
    LogLine(QtInfoMsg) << (listening ? "Server SUCCESSFULL started." : "Server FAILED to start.");
    return listening;
}

void WebServer::stop()
{
    // Connection threads that wait for a command are let go first: the listener waits for them to end.
    commandHandOff->close();
    if (listener) {
        LogLine(QtInfoMsg) << "Stop server...";
        listener.reset();
    }
    mapper.reset();
    commandHandOff->open();
}

void WebServer::timerEvent(QTimerEvent *)
{
    restartServer(certificate, key);
}
