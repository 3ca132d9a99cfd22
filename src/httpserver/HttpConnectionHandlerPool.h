#pragma once

#include "httpserver/HttpConnectionHandler.h"

#include <QList>
#include <QObject>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>
#include <mutex>

namespace webnest {

// A bounded set of connection handlers, each with its own thread. Idle handlers beyond
// "minThreads" are removed one per clean-up run.
class HttpConnectionHandlerPool : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandlerPool)
public:
    HttpConnectionHandlerPool(const QSettings *settings, HttpRequestHandler *requestHandler);
    ~HttpConnectionHandlerPool() override;

    // A free handler, already marked busy, or nullptr when "maxThreads" are all busy.
    HttpConnectionHandler *getConnectionHandler();
    // A busy handler that only holds an idle keep-alive connection, claimed for a new connection
    // (which closes the idle one), or nullptr when every handler is working.
    HttpConnectionHandler *claimIdleConnectionHandler();

    // Number of handlers that exist now, and how many of them serve a connection.
    int size();
    int busyCount();

private:
    const QSettings *settings;
    HttpRequestHandler *requestHandler;
    std::vector<std::unique_ptr<HttpConnectionHandler>> pool;
    QTimer cleanupTimer;
    // A standard mutex rather than QMutex: ThreadSanitizer sees its locking.
    std::mutex mutex;
    std::unique_ptr<ServerTlsContext> tlsContext;

    void loadSslConfig();

private slots:
    void cleanup();
};

} // namespace webnest
