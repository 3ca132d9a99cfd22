#include "httpserver/HttpResponse.h"

#include <QtGlobal>

namespace webnest {

namespace {
// Above this many bytes waiting in the socket's write buffer a write blocks until some are sent.
constexpr qint64 writeBufferThreshold = 16384;
// Head and body go out in one socket write (and so one TLS record) when the body is this small.
constexpr int combineLimit = 65536;
} // namespace

HttpResponse::HttpResponse(QTcpSocket *aSocket)
    : socket(aSocket)
{
}

void HttpResponse::setHeader(const QByteArray name, const QByteArray value)
{
    headers.insert(name, value);
}

void HttpResponse::setHeader(const QByteArray name, const int value)
{
    headers.insert(name, QByteArray::number(value));
}

QMap<QByteArray, QByteArray> &HttpResponse::getHeaders()
{
    return headers;
}

QMap<QByteArray, HttpCookie> &HttpResponse::getCookies()
{
    return cookies;
}

void HttpResponse::setStatus(const int aStatusCode, const QByteArray description)
{
    statusCode = aStatusCode;
    statusText = description;
}

int HttpResponse::getStatusCode() const
{
    return statusCode;
}

QByteArray HttpResponse::headBytes() const
{
    QByteArray buffer;
    buffer.reserve(256);
    buffer.append("HTTP/1.1 ");
    buffer.append(QByteArray::number(statusCode));
    buffer.append(' ');
    buffer.append(statusText);
    buffer.append("\r\n");
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        buffer.append(it.key());
        buffer.append(": ");
        buffer.append(it.value());
        buffer.append("\r\n");
    }
    for (auto it = cookies.constBegin(); it != cookies.constEnd(); ++it) {
        buffer.append("Set-Cookie: ");
        buffer.append(it.value().toByteArray());
        buffer.append("\r\n");
    }
    buffer.append("\r\n");
    return buffer;
}

void HttpResponse::writeHeaders()
{
    writeToSocket(headBytes());
    socket->flush();
    sentHeaders = true;
}

bool HttpResponse::writeToSocket(QByteArray data)
{
    const char *remaining = data.constData();
    qint64 left = data.size();
    while (socket->isOpen() && left > 0) {
        if (socket->bytesToWrite() > writeBufferThreshold) {
            // A client that stops reading may hold this thread only for the write time-out.
            if (!socket->waitForBytesWritten(writeTimeout)) {
                if (socket->isOpen() && socket->bytesToWrite() > writeBufferThreshold) {
                    qWarning("HttpResponse: client does not read, connection aborted");
                    socket->abort();
                    return false;
                }
                if (!socket->isOpen())
                    break;
            }
        }
        // Slices keep the write buffer near the threshold instead of copying a whole large body.
        const qint64 slice = qMin<qint64>(left, writeBufferThreshold);
        const qint64 written = socket->write(remaining, slice);
        if (written == -1)
            return false;
        remaining += written;
        left -= written;
    }
    return true;
}

void HttpResponse::write(const QByteArray data, const bool lastPart)
{
    bool headPending = false;
    if (!sentHeaders) {
        if (lastPart) {
            headers.insert("Content-Length", QByteArray::number(data.size()));
        } else {
            const QByteArray connectionValue
                = headers.contains("Connection") ? headers.value("Connection") : headers.value("connection");
            if (qstricmp(connectionValue.constData(), "close") != 0) {
                headers.insert("Transfer-Encoding", "chunked");
                chunkedMode = true;
            }
        }
        headPending = true;
    }

    QByteArray body;
    if (!data.isEmpty()) {
        if (chunkedMode) {
            body.reserve(data.size() + 16);
            body.append(QByteArray::number(data.size(), 16));
            body.append("\r\n");
            body.append(data);
            body.append("\r\n");
        } else {
            body = data;
        }
    }
    if (lastPart && chunkedMode)
        body.append("0\r\n\r\n");

    bool flushed = false;
    if (headPending) {
        if (body.size() <= combineLimit) {
            // Same bytes as head, flush, body: one write saves a TLS record and a system call.
            writeToSocket(headBytes() + body);
            socket->flush();
            flushed = true;
            sentHeaders = true;
            body.clear();
        } else {
            writeHeaders();
        }
    }
    if (!body.isEmpty()) {
        writeToSocket(body);
        flushed = false;
    }
    if (lastPart) {
        // Each flush of a TLS socket runs its whole transmit cycle; nothing is left to push
        // when the combined write above was flushed already.
        if (!flushed)
            socket->flush();
        sentLastPart = true;
    }
}

bool HttpResponse::hasSentLastPart() const
{
    return sentLastPart;
}

bool HttpResponse::hasSentHeaders() const
{
    return sentHeaders;
}

void HttpResponse::setCookie(const HttpCookie &cookie)
{
    if (!cookie.getName().isEmpty())
        cookies.insert(cookie.getName(), cookie);
}

void HttpResponse::redirect(const QByteArray &url)
{
    setStatus(303, "See Other");
    setHeader("Location", url);
    write("Redirect", true);
}

void HttpResponse::flush()
{
    socket->flush();
}

bool HttpResponse::isConnected() const
{
    return socket->isOpen();
}

void HttpResponse::setWriteTimeout(const int milliseconds)
{
    writeTimeout = milliseconds;
}

int HttpResponse::getWriteTimeout() const
{
    return writeTimeout;
}

} // namespace webnest
