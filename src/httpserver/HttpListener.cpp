/*
 * Binds the TCP server to the "host" and "port" settings and routes each accepted descriptor. The
 * optional accept filter may refuse it; otherwise the pool supplies a free handler or claims an
 * idle keep-alive one, and the descriptor reaches that handler's thread through a queued call.
 * When neither is available, the listener wraps the descriptor itself, writes a fixed 503 reply
 * and disconnects. close() stops listening and deletes the pool, and listen() creates a pool
 * whenever none exists.
 */
#include "httpserver/HttpListener.h"

#include "httpserver/NativeSocket.h"

#include <QHostAddress>
#include <QMetaType>
#include <QTcpSocket>

namespace webnest {

namespace {
// Sent unchanged to every connection turned away for lack of a handler; "Connection: close" tells
// the client not to reuse it.
const QByteArray tooManyConnections
    = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
} // namespace

HttpListener::HttpListener(const QSettings *aSettings, HttpRequestHandler *aRequestHandler, QObject *parent,
    AcceptFilter aAcceptFilter)
    : QTcpServer(parent)
    , settings(aSettings)
    , requestHandler(aRequestHandler)
    , acceptFilter(std::move(aAcceptFilter))
{
    // Both spellings are registered because queued calls look up the argument type by name, and
    // the name may appear with or without the namespace.
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    qRegisterMetaType<tSocketDescriptor>("webnest::tSocketDescriptor");
    // The constructor binds at once; a bind failure is only logged.
    listen();
}

HttpListener::~HttpListener()
{
    close();
    qDebug("HttpListener: destroyed");
}

void HttpListener::listen()
{
    if (!pool)
        pool = std::make_unique<HttpConnectionHandlerPool>(settings, requestHandler);
    if (isListening())
        return;

    const QString host = settings ? settings->value("host").toString() : QString();
    // A missing port setting gives 0, and QTcpServer then lets the system pick a free port.
    const quint16 port = settings ? quint16(settings->value("port").toUInt() & 0xFFFF) : 0;
    // An empty host binds any address rather than one named interface.
    QTcpServer::listen(host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(host), port);
    if (!isListening()) {
        qCritical("HttpListener: Cannot bind on port %i: %s", int(port), qPrintable(errorString()));
    } else {
        qDebug("HttpListener: Listening on port %i", int(port));
    }
}

void HttpListener::close()
{
    QTcpServer::close();
    qDebug("HttpListener: closed");
    // Deleting the pool destroys every handler; a later listen() builds a new pool, which loads
    // the TLS configuration again.
    pool.reset();
}

HttpConnectionHandlerPool *HttpListener::connectionPool() const
{
    return pool.get();
}

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    // A refused descriptor was never wrapped in a socket, so it is closed natively here.
    if (acceptFilter && !acceptFilter(socketDescriptor)) {
        closeNativeDescriptor(socketDescriptor);
        return;
    }
    HttpConnectionHandler *freeHandler = pool ? pool->getConnectionHandler() : nullptr;
    // An idle keep-alive connection is taken over only when no handler is free and no new one may
    // be created.
    if (!freeHandler && pool)
        freeHandler = pool->claimIdleConnectionHandler();
    if (freeHandler) {
        // A queued call carrying the descriptor: the handler's thread makes the socket.
        // The descriptor goes as a queued call's argument, which Qt copies and reads inside its own
        // queue. A queued functor would be built here and read there, an order that ThreadSanitizer
        // cannot see through the uninstrumented Qt.
        QMetaObject::invokeMethod(freeHandler, "handleConnection", Qt::QueuedConnection,
            Q_ARG(webnest::tSocketDescriptor, socketDescriptor));
        return;
    }

    qDebug("HttpListener: Too many incoming connections");
    auto *socket = new QTcpSocket(this);
    // When the socket cannot adopt the descriptor, the descriptor is still closed so it is not
    // left open.
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        closeNativeDescriptor(socketDescriptor);
        return;
    }
    // The socket is parented to the listener and schedules its own deletion once it reports
    // disconnected.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(tooManyConnections);
    // disconnectFromHost waits until the pending 503 text has been written before closing.
    socket->disconnectFromHost();
}

} // namespace webnest
