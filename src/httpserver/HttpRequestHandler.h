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
    // A null configuration means the handler provides no TLS settings.
    virtual QSslConfiguration getSslConfiguration() const;
};

} // namespace webnest
