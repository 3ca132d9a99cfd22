/*
 * Keeps the connection handlers in a vector guarded by one mutex and hands them to the listener.
 * getConnectionHandler reuses the first handler that is not busy, or else creates one up to
 * "maxThreads"; claimIdleConnectionHandler falls back to a busy handler that only holds an idle
 * keep-alive connection. Each handler is marked busy under the lock before it is returned, so two
 * calls into the pool cannot hand out the same one. A timer calls cleanup, which deletes at most
 * one surplus idle handler per run. The TLS context is built once in the constructor, and every
 * handler created afterwards gets its pointer.
 */
#include "httpserver/HttpConnectionHandlerPool.h"

#include "httpserver/ServerTls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>

namespace webnest {

HttpConnectionHandlerPool::HttpConnectionHandlerPool(
    const QSettings *settings, HttpRequestHandler *requestHandler)
    : QObject(nullptr)
    , settings(settings)
    , requestHandler(requestHandler)
{
    // Must run before the first handler is created, because a handler receives the context pointer
    // only when it is made.
    loadSslConfig();
    cleanupTimer.start(settings ? settings->value("cleanupInterval", 1000).toInt() : 1000);
    connect(&cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    // Clearing the vector under the lock destroys every handler the pool owns.
    cleanupTimer.stop();
    {
        std::lock_guard<std::mutex> locker(mutex);
        pool.clear();
    }
    qDebug("HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler()
{
    std::lock_guard<std::mutex> locker(mutex);
    // Handlers are scanned in creation order, and the first one that is not busy is taken.
    for (const auto &handler : pool) {
        if (!handler->isBusy()) {
            handler->setBusy();
            return handler.get();
        }
    }
    // The limit is read from the settings on each call and defaults to 100 without settings.
    const int maxThreads = settings ? settings->value("maxThreads", 100).toInt() : 100;
    if (int(pool.size()) < maxThreads) {
        // The new handler shares the pool's TLS context, which is null for plain TCP. It is marked
        // busy before the lock is released.
        pool.push_back(std::make_unique<HttpConnectionHandler>(settings, requestHandler, tlsContext.get()));
        pool.back()->setBusy();
        return pool.back().get();
    }
    return nullptr;
}

HttpConnectionHandler *HttpConnectionHandlerPool::claimIdleConnectionHandler()
{
    std::lock_guard<std::mutex> locker(mutex);
    for (const auto &handler : pool) {
        // Only busy handlers are asked. claimIdleConnection succeeds only for one that is waiting
        // between requests of a kept-alive connection.
        if (handler->isBusy() && handler->claimIdleConnection()) {
            handler->setBusy();
            return handler.get();
        }
    }
    return nullptr;
}

int HttpConnectionHandlerPool::size()
{
    std::lock_guard<std::mutex> locker(mutex);
    return int(pool.size());
}

int HttpConnectionHandlerPool::busyCount()
{
    std::lock_guard<std::mutex> locker(mutex);
    int count = 0;
    for (const auto &handler : pool) {
        if (handler->isBusy())
            ++count;
    }
    return count;
}

// Counts idle handlers in order and erases the first idle one beyond "minThreads", then stops,
// since erase invalidates the iterator. Example: with minThreads 1 and three idle handlers, the
// second idle one goes in this run and the third in the next, leaving one.
void HttpConnectionHandlerPool::cleanup()
{
    std::lock_guard<std::mutex> locker(mutex);
    const int maxIdleHandlers = settings ? settings->value("minThreads", 1).toInt() : 1;
    int idleCounter = 0;
    for (auto handler = pool.begin(); handler != pool.end(); ++handler) {
        if ((*handler)->isBusy())
            continue;
        if (++idleCounter > maxIdleHandlers) {
            // The address is kept only for the log message, because the handler is destroyed by
            // erase.
            const void *removed = handler->get();
            pool.erase(handler);
            qDebug("HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %i", removed,
                int(pool.size()));
            break;
        }
    }
}

// A non-null configuration from the request handler takes precedence over the key and certificate
// files named in the settings.
void HttpConnectionHandlerPool::loadSslConfig()
{
    if (requestHandler) {
        const QSslConfiguration handlerConfiguration = requestHandler->getSslConfiguration();
        if (!handlerConfiguration.isNull()) {
            tlsContext = std::make_unique<ServerTlsContext>(handlerConfiguration);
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

    // For file-based settings formats, relative file names are resolved against the directory of
    // the settings file. With the native format, the names are used as they stand.
    if (settings->format() != QSettings::NativeFormat) {
        const QDir configDir = QFileInfo(settings->fileName()).absoluteDir();
        sslKeyFileName = QFileInfo(configDir, sslKeyFileName).absoluteFilePath();
        sslCertFileName = QFileInfo(configDir, sslCertFileName).absoluteFilePath();
    }

    QFile certFile(sslCertFileName);
    // A failure to open either file leaves tlsContext null, so the handlers serve plain TCP.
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
    // The key is read as an RSA key in PEM form with no passphrase.
    const QSslKey sslKey(&keyFile, QSsl::Rsa, QSsl::Pem);
    keyFile.close();

    // The same protocols and suites as the handler's setup.
    tlsContext = std::make_unique<ServerTlsContext>(serverSslConfiguration(certificate, sslKey));
    qDebug("HttpConnectionHandlerPool: SSL settings loaded");
}

} // namespace webnest
