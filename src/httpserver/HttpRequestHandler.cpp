/*
 * Default request handler behaviour: service() logs that it was not overridden and answers 501,
 * admitBody() keeps every body, and getSslConfiguration() returns a null configuration, so the
 * handler offers no TLS settings.
 */
#include "httpserver/HttpRequestHandler.h"

namespace webnest {

HttpRequestHandler::HttpRequestHandler(QObject *parent)
    : QObject(parent)
{
}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    qCritical("HttpRequestHandler: you need to override the service() function");
    qDebug("HttpRequestHandler: request=%s %s %s", request.getMethod().constData(),
        request.getPath().constData(), request.getVersion().constData());
    // Passing true as lastPart sends a Content-Length with the head, so the whole answer goes out
    // in one write.
    response.setStatus(501, "not implemented");
    response.write("501 not implemented", true);
}

bool HttpRequestHandler::admitBody(HttpRequest &)
{
    return true;
}

QSslConfiguration HttpRequestHandler::getSslConfiguration() const
{
    return QSslConfiguration();
}

} // namespace webnest
