#pragma once

#include "httpserver/HttpCookie.h"

#include <QByteArray>
#include <QMap>
#include <QTcpSocket>

namespace webnest {

// Writes one HTTP/1.1 answer to the client socket: the head once, then the body in one piece
// (with Content-Length), in chunks, or close-delimited when the connection is to be closed.
class HttpResponse
{
    Q_DISABLE_COPY(HttpResponse)
public:
    explicit HttpResponse(QTcpSocket *socket);

    void setHeader(const QByteArray name, const QByteArray value);
    void setHeader(const QByteArray name, const int value);
    QMap<QByteArray, QByteArray> &getHeaders();
    QMap<QByteArray, HttpCookie> &getCookies();

    void setStatus(const int statusCode, const QByteArray description = QByteArray());
    int getStatusCode() const;

    // Writes body data. The first call sends the head; later header and cookie changes are lost.
    void write(const QByteArray data, const bool lastPart = false);
    bool hasSentLastPart() const;
    // Whether the head has gone out, after which status, headers and cookies are fixed.
    bool hasSentHeaders() const;

    void setCookie(const HttpCookie &cookie);
    void redirect(const QByteArray &url);
    void flush();
    bool isConnected() const;

    // How long a write may wait without any progress for a client that does not read, in ms.
    // When it runs out the connection is aborted. The connection handler sets its read time-out.
    void setWriteTimeout(const int milliseconds);
    int getWriteTimeout() const;

private:
    QMap<QByteArray, QByteArray> headers;
    QTcpSocket *socket;
    int statusCode = 200;
    QByteArray statusText = "OK";
    bool sentHeaders = false;
    bool sentLastPart = false;
    bool chunkedMode = false;
    QMap<QByteArray, HttpCookie> cookies;
    int writeTimeout = 10000;

    QByteArray headBytes() const;
    bool writeToSocket(QByteArray data);
    void writeHeaders();
};

} // namespace webnest
