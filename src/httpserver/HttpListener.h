#pragma once

#include "httpserver/HttpConnectionHandler.h"
#include "httpserver/HttpConnectionHandlerPool.h"
#include "httpserver/HttpRequestHandler.h"

#include <QSettings>
#include <QTcpServer>

#include <functional>
#include <memory>

namespace webnest {

// Decides, on the listener's thread, whether an accepted connection is served; a refused descriptor
// is closed at once. The filter says why in the log.
using AcceptFilter = std::function<bool(qintptr socketDescriptor)>;

// Accepts TCP connections and hands each descriptor to a free connection handler; beyond
// "maxThreads" busy handlers a connection gets a literal 503 answer. Listens from the constructor.
class HttpListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    // An empty filter serves every connection.
    HttpListener(const QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr,
        AcceptFilter acceptFilter = {});
    virtual ~HttpListener();

    void listen();
    void close();

    // The pool, created by the first listen(); nullptr before.
    HttpConnectionHandlerPool *connectionPool() const;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

signals:
    void handleConnection(webnest::tSocketDescriptor socketDescriptor);

private:
    const QSettings *settings;
    HttpRequestHandler *requestHandler;
    const AcceptFilter acceptFilter;
    std::unique_ptr<HttpConnectionHandlerPool> pool;
};

} // namespace webnest
