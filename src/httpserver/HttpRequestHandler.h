#pragma once

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"

#include <QObject>
#include <QSslConfiguration>

namespace webnest {

// Base class of the application's request handler. service() is called on the connection
// handlers' threads, several at once, so an override must be safe for concurrent calls.
class HttpRequestHandler : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequestHandler)
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    virtual ~HttpRequestHandler();

    virtual void service(HttpRequest &request, HttpResponse &response);
    // Called on the connection thread once the head of a request is complete, before any byte of its
    // body is kept; it may block. False: the body is read and dropped, and the request completes with
    // an empty body. The handler may note its decision in the request (setHandlerVerdict).
    virtual bool admitBody(HttpRequest &request);
    // A null configuration means the handler provides no TLS settings.
    virtual QSslConfiguration getSslConfiguration() const;
};

} // namespace webnest
