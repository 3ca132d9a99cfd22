#pragma once

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpRequestHandler.h"
#include "httpserver/ServerTlsContext.h"

#include <QObject>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

namespace webnest {

// The native socket descriptor, passed to a handler's thread in a queued call.
typedef qintptr tSocketDescriptor;

// Serves one connection at a time on a thread of its own: optional TLS, reading requests,
// calling the request handler, keep-alive or close, and the read time-out.
class HttpConnectionHandler : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandler)
public:
    HttpConnectionHandler(const QSettings *settings, HttpRequestHandler *requestHandler,
        ServerTlsContext *tlsContext = nullptr);
    ~HttpConnectionHandler() override;

    bool isBusy() const;
    void setBusy();

    // Takes over a busy handler that only holds a keep-alive connection between requests: that
    // connection is closed when the next one is handed over. False when the handler is working.
    bool claimIdleConnection();

    // The thread this handler and its socket live on.
    QThread *handlerThread() const;

public slots:
    void handleConnection(const webnest::tSocketDescriptor socketDescriptor);

private slots:
    void read();
    void disconnected();
    void readTimeout();
    void thread_done();

private:
    const QSettings *settings;
    std::unique_ptr<QTcpSocket> socket; // lives on, and is deleted by, the handler's thread
    std::unique_ptr<QThread> thread;
    QTimer readTimer;
    std::unique_ptr<HttpRequest> currentRequest;
    HttpRequestHandler *requestHandler;
    // Set by the pool's thread, cleared by this handler's thread.
    std::atomic<bool> busy { false };
    // Between requests of a kept-alive connection the handler may be claimed for a new connection.
    enum ConnectionState { Working, IdleKeepAlive, Claimed };
    std::atomic<int> connectionState { Working };
    bool servedOnConnection = false;
    // Body bytes since the read time-out was last restarted.
    qint64 bodyBytesInWindow = 0;
    ServerTlsContext *tlsContext; // null: plain TCP
    // Read once from the settings, which do not change after construction.
    int readTimeoutMs = 10000;
    int maxRequestSize = 16000;
    int maxMultiPartSize = 1000000;
    // A body slower than this many bytes per second over the read time-out ends the connection.
    int minBodyRate = 1024;
    bool reading = false;
    bool headAdmitted = false; // the request handler has seen the current request's head

    void createSocket();
    void startReadTimer();
    void bodyProgress(qint64 bytes);
    void discardRequest();
    void drainAndDisconnect();
    void refuseAndLinger();
};

} // namespace webnest
