#include "httpserver/HttpConnectionHandler.h"

#include "httpserver/DebugOutput.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/NativeSocket.h"
#include "httpserver/ThreadAnnotations.h"

#include <QElapsedTimer>
#include <QScopedValueRollback>
#include <QSslSocket>

namespace webnest {

namespace {
const QByteArray entityTooLarge
    = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
// Each wait for pending output before closing is bounded to this many ms.
constexpr int drainWaitMs = 30000;
// After a refusal the rest of what the client sends is read and dropped for at most this long.
constexpr int lingerMs = 2000;
constexpr qint64 socketReadBuffer = 256 * 1024;
} // namespace

HttpConnectionHandler::HttpConnectionHandler(
    const QSettings *settings, HttpRequestHandler *requestHandler, ServerTlsContext *tlsContext)
    : QObject(nullptr)
    , settings(settings)
    , thread(std::make_unique<QThread>())
    , requestHandler(requestHandler)
    , tlsContext(tlsContext)
{
    // handleConnection is called through a queued call that carries the descriptor.
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    qRegisterMetaType<tSocketDescriptor>("webnest::tSocketDescriptor");

    // Read once here: the settings are fixed after construction, and this spares the handler
    // thread a look-up per request.
    if (settings) {
        readTimeoutMs = settings->value("readTimeout", 10000).toInt();
        maxRequestSize = settings->value("maxRequestSize", "16000").toInt();
        maxMultiPartSize = settings->value("maxMultiPartSize", "1000000").toInt();
        minBodyRate = settings->value("minBodyRate", 1024).toInt();
    }

    thread->start();
    qDebug("HttpConnectionHandler (%p): thread started", static_cast<void *>(this));

    moveToThread(thread.get());
    readTimer.moveToThread(thread.get());
    readTimer.setSingleShot(true);

    createSocket();
    // What the socket takes in ahead of the parser is bounded: a body that is dropped, or one the handler
    // waits to decide on, stays in the kernel's buffers (and so with the sender) instead of ours.
    socket->setReadBufferSize(socketReadBuffer);
    socket->moveToThread(thread.get());

    connect(socket.get(), &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(socket.get(), &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    connect(&readTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    connect(thread.get(), &QThread::finished, this, &HttpConnectionHandler::thread_done);

    qDebug("HttpConnectionHandler (%p): constructed", static_cast<void *>(this));
}

HttpConnectionHandler::~HttpConnectionHandler()
{
    thread->quit();
    thread->wait();
    TERNVIK_TAKE_OVER(this);
    // thread_done has run on the thread and released the socket.
    thread.reset();
    currentRequest.reset();
    qDebug("HttpConnectionHandler (%p): destroyed", static_cast<void *>(this));
}

void HttpConnectionHandler::createSocket()
{
    if (tlsContext) {
        auto sslSocket = std::make_unique<QSslSocket>();
        sslSocket->setSslConfiguration(tlsContext->configuration());
        socket = std::move(sslSocket);
        qDebug("HttpConnectionHandler (%p): SSL is enabled", static_cast<void *>(this));
    } else {
        socket = std::make_unique<QTcpSocket>();
    }
}

QThread *HttpConnectionHandler::handlerThread() const
{
    return thread.get();
}

bool HttpConnectionHandler::isBusy() const
{
    return busy.load();
}

void HttpConnectionHandler::setBusy()
{
    busy.store(true);
    // Whoever marks the handler busy hands it a connection next, through Qt's event queue.
    TERNVIK_HAND_OVER(this);
}

bool HttpConnectionHandler::claimIdleConnection()
{
    int expected = IdleKeepAlive;
    return connectionState.compare_exchange_strong(expected, Claimed);
}

void HttpConnectionHandler::startReadTimer()
{
    bodyBytesInWindow = 0;
    readTimer.start(readTimeoutMs);
}

void HttpConnectionHandler::bodyProgress(qint64 bytes)
{
    // The time-out restarts only after enough of the body came in, so a client that trickles a byte
    // now and then cannot hold the handler for ever.
    bodyBytesInWindow += bytes;
    const qint64 needed = qMax<qint64>(1, qint64(minBodyRate) * readTimeoutMs / 1000);
    if (bodyBytesInWindow >= needed)
        startReadTimer();
}

void HttpConnectionHandler::discardRequest()
{
    currentRequest.reset();
}

void HttpConnectionHandler::drainAndDisconnect()
{
    while (socket->bytesToWrite() > 0) {
        if (!socket->waitForBytesWritten(drainWaitMs))
            break;
    }
    if (socket->bytesToWrite() > 0) {
        // The client reads nothing; a graceful close would wait for it forever.
        socket->abort();
        return;
    }
    socket->disconnectFromHost();
}

void HttpConnectionHandler::refuseAndLinger()
{
    socket->write(entityTooLarge);
    while (socket->bytesToWrite() > 0) {
        if (!socket->waitForBytesWritten(drainWaitMs))
            break;
    }
    if (socket->bytesToWrite() > 0 || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        return;
    }
    // A client still sending its oversized request reads the answer before the connection ends.
    shutdownNativeSending(socket->socketDescriptor());
    QElapsedTimer lingering;
    lingering.start();
    while (socket->state() == QAbstractSocket::ConnectedState && lingering.elapsed() < lingerMs) {
        socket->waitForReadyRead(int(qMax<qint64>(1, lingerMs - lingering.elapsed())));
        socket->skip(socket->bytesAvailable());
    }
    socket->abort();
}

void HttpConnectionHandler::handleConnection(const tSocketDescriptor socketDescriptor)
{
    TERNVIK_TAKE_OVER(this);
    qDebug("HttpConnectionHandler (%p): handle new connection", static_cast<void *>(this));
    if (connectionState.load() == Claimed)
        qDebug("HttpConnectionHandler (%p): closing an idle keep-alive connection for a new one",
            static_cast<void *>(this));

    // Reset whatever the previous connection left in the socket, including its TLS state. Closing a
    // claimed keep-alive connection reports it disconnected; the handler stays busy all the same.
    socket->connectToHost(QString(), 0);
    socket->abort();
    readTimer.stop();
    discardRequest();
    busy.store(true);
    connectionState.store(Working);
    servedOnConnection = false;

    if (!socket->setSocketDescriptor(socketDescriptor)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s", static_cast<void *>(this),
            qPrintable(socket->errorString()));
        // The descriptor is still ours: close it and make the handler available again, since
        // no disconnected signal will ever free it.
        closeNativeDescriptor(socketDescriptor);
        busy.store(false);
        return;
    }

    if (tlsContext) {
        qDebug("HttpConnectionHandler (%p): Starting encryption", static_cast<void *>(this));
        tlsContext->startServerEncryption(*static_cast<QSslSocket *>(socket.get()));
    }

    startReadTimer();
    discardRequest();
}

void HttpConnectionHandler::read()
{
    // Waiting for output inside the request handler may deliver readyRead again; the loop below
    // picks those bytes up.
    if (reading)
        return;
    // A connection claimed for a new one takes no further request; it is closed next.
    int idle = IdleKeepAlive;
    if (!connectionState.compare_exchange_strong(idle, Working) && idle == Claimed)
        return;
    QScopedValueRollback<bool> guard(reading, true);

    while (socket->isOpen() && socket->bytesAvailable()) {
        if (!currentRequest) {
            currentRequest = std::make_unique<HttpRequest>(maxRequestSize, maxMultiPartSize);
            headAdmitted = false;
        }

        while (socket->bytesAvailable() && currentRequest->getStatus() != HttpRequest::complete
            && currentRequest->getStatus() != HttpRequest::abort) {
            const qint64 before = socket->bytesAvailable();
            const HttpRequest::RequestStatus statusBefore = currentRequest->getStatus();
            currentRequest->readFromSocket(socket.get());
            if (!headAdmitted && currentRequest->hasHead()) {
                // The handler decides before any of the body is kept; it may wait for the user meanwhile.
                headAdmitted = true;
                if (requestHandler && !requestHandler->admitBody(*currentRequest))
                    currentRequest->dropBody();
            }
            if (currentRequest->getStatus() == HttpRequest::waitForBody) {
                if (statusBefore != HttpRequest::waitForBody)
                    startReadTimer();
                else
                    bodyProgress(before - socket->bytesAvailable());
            }
            // Never spin on bytes the parser does not take; the read time-out ends such a connection.
            if (socket->bytesAvailable() == before && currentRequest->getStatus() == statusBefore)
                return;
        }

        if (currentRequest->getStatus() == HttpRequest::abort) {
            refuseAndLinger();
            discardRequest();
            return;
        }

        if (currentRequest->getStatus() != HttpRequest::complete)
            return;

        readTimer.stop();
        if (debugOutputEnabled())
            qDebug("HttpConnectionHandler (%p): received request", static_cast<void *>(this));

        HttpResponse response(socket.get());
        response.setWriteTimeout(readTimeoutMs);
        bool closeConnection = qstricmp(currentRequest->getHeader("Connection").constData(), "close") == 0
            || qstricmp(currentRequest->getVersion().constData(), "HTTP/1.0") == 0;
        if (closeConnection)
            response.setHeader("Connection", "close");

        bool failed = false;
        try {
            if (requestHandler)
                requestHandler->service(*currentRequest, response);
        } catch (...) {
            qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                static_cast<void *>(this));
            failed = true;
        }

        if (!response.hasSentLastPart()) {
            // A handler that failed before its head went out must not be reported as a success.
            if (failed && !response.hasSentHeaders())
                response.setStatus(500, "internal server error");
            response.write(QByteArray(), true);
        }
        if (debugOutputEnabled())
            qDebug("HttpConnectionHandler (%p): finished request", static_cast<void *>(this));

        if (socket->state() != QAbstractSocket::ConnectedState) {
            // The client went away (or the write time-out aborted it) during the response.
            discardRequest();
            return;
        }

        if (!closeConnection) {
            const QMap<QByteArray, QByteArray> &headers = response.getHeaders();
            closeConnection = qstricmp(headers.value("Connection").constData(), "close") == 0
                || (!headers.contains("Content-Length")
                    && qstricmp(headers.value("Transfer-Encoding").constData(), "chunked") != 0);
        }

        if (closeConnection) {
            drainAndDisconnect();
            discardRequest();
            return;
        }
        startReadTimer();
        discardRequest();
        servedOnConnection = true;
    }
    if (!currentRequest && servedOnConnection && socket->state() == QAbstractSocket::ConnectedState)
        connectionState.store(IdleKeepAlive);
}

void HttpConnectionHandler::disconnected()
{
    qDebug("HttpConnectionHandler (%p): disconnected", static_cast<void *>(this));
    socket->close();
    readTimer.stop();
    if (!reading)
        discardRequest();
    // A claimed handler already has its next connection queued.
    int state = IdleKeepAlive;
    connectionState.compare_exchange_strong(state, Working);
    if (state == Claimed)
        return;
    busy.store(false);
}

void HttpConnectionHandler::readTimeout()
{
    qDebug("HttpConnectionHandler (%p): read timeout occured", static_cast<void *>(this));
    drainAndDisconnect();
    discardRequest();
}

void HttpConnectionHandler::thread_done()
{
    readTimer.stop();
    socket->close();
    socket.reset();
    qDebug("HttpConnectionHandler (%p): thread stopped", static_cast<void *>(this));
    TERNVIK_HAND_OVER(this);
}

} // namespace webnest
