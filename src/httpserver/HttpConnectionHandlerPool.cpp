#include "httpserver/HttpConnectionHandlerPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace webnest {

HttpConnectionHandlerPool::HttpConnectionHandlerPool(
    const QSettings *settings, HttpRequestHandler *requestHandler)
    : QObject(nullptr)
    , settings(settings)
    , requestHandler(requestHandler)
{
    loadSslConfig();
    cleanupTimer.start(settings ? settings->value("cleanupInterval", 1000).toInt() : 1000);
    connect(&cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    cleanupTimer.stop();
    {
        std::lock_guard<std::mutex> locker(mutex);
        for (HttpConnectionHandler *handler : qAsConst(pool))
            delete handler;
        pool.clear();
    }
    delete sslConfiguration;
    qDebug("HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler()
{
    std::lock_guard<std::mutex> locker(mutex);
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (!handler->isBusy()) {
            handler->setBusy();
            return handler;
        }
    }
    const int maxThreads = settings ? settings->value("maxThreads", 100).toInt() : 100;
    if (pool.count() < maxThreads) {
        auto *handler = new HttpConnectionHandler(settings, requestHandler, sslConfiguration);
        handler->setBusy();
        pool.append(handler);
        return handler;
    }
    return nullptr;
}

int HttpConnectionHandlerPool::size()
{
    std::lock_guard<std::mutex> locker(mutex);
    return pool.count();
}

int HttpConnectionHandlerPool::busyCount()
{
    std::lock_guard<std::mutex> locker(mutex);
    int count = 0;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (handler->isBusy())
            ++count;
    }
    return count;
}

void HttpConnectionHandlerPool::cleanup()
{
    std::lock_guard<std::mutex> locker(mutex);
    const int maxIdleHandlers = settings ? settings->value("minThreads", 1).toInt() : 1;
    int idleCounter = 0;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (handler->isBusy())
            continue;
        if (++idleCounter > maxIdleHandlers) {
            pool.removeOne(handler);
            delete handler;
            qDebug("HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %i",
                static_cast<void *>(handler), pool.count());
            break;
        }
    }
}

void HttpConnectionHandlerPool::loadSslConfig()
{
    if (requestHandler) {
        const QSslConfiguration handlerConfiguration = requestHandler->getSslConfiguration();
        if (!handlerConfiguration.isNull()) {
            sslConfiguration = new QSslConfiguration(handlerConfiguration);
            qDebug("HttpConnectionHandlerPool: SSL settings loaded from handler");
            return;
        }
    }
    if (!settings)
        return;

    QString sslKeyFileName = settings->value("sslKeyFile", "").toString();
    QString sslCertFileName = settings->value("sslCertFile", "").toString();
    if (sslKeyFileName.isEmpty() || sslCertFileName.isEmpty())
        return;

    if (settings->format() != QSettings::NativeFormat) {
        const QDir configDir = QFileInfo(settings->fileName()).absoluteDir();
        sslKeyFileName = QFileInfo(configDir, sslKeyFileName).absoluteFilePath();
        sslCertFileName = QFileInfo(configDir, sslCertFileName).absoluteFilePath();
    }

    QFile certFile(sslCertFileName);
    if (!certFile.open(QIODevice::ReadOnly)) {
        qCritical("HttpConnectionHandlerPool: cannot open sslCertFile %s", qPrintable(sslCertFileName));
        return;
    }
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    certFile.close();

    QFile keyFile(sslKeyFileName);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qCritical("HttpConnectionHandlerPool: cannot open sslKeyFile %s", qPrintable(sslKeyFileName));
        return;
    }
    const QSslKey sslKey(&keyFile, QSsl::Rsa, QSsl::Pem);
    keyFile.close();

    sslConfiguration = new QSslConfiguration();
    sslConfiguration->setLocalCertificate(certificate);
    sslConfiguration->setPrivateKey(sslKey);
    sslConfiguration->setPeerVerifyMode(QSslSocket::VerifyNone);
    // TLS 1.0 and 1.1 are broken; the endpoint speaks 1.2 or later like the handler's setup.
    sslConfiguration->setProtocol(QSsl::TlsV1_2OrLater);
    qDebug("HttpConnectionHandlerPool: SSL settings loaded");
}

} // namespace webnest
