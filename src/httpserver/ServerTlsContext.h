#pragma once

#include <QSharedPointer>
#include <QSslConfiguration>

#include <mutex>

QT_BEGIN_NAMESPACE
class QSslContext;
class QSslSocket;
QT_END_NAMESPACE

namespace webnest {

// One TLS context for every connection of a server endpoint, so that clients can resume their sessions:
// TLS 1.3 tickets and TLS 1.2 session IDs and tickets. Qt otherwise builds a context per socket, with
// a session cache and ticket key of its own that no later connection meets. The ticket key is
// OpenSSL's random one of the context: in memory only, new with every server (and so at every start).
class ServerTlsContext
{
    Q_DISABLE_COPY(ServerTlsContext)
public:
    explicit ServerTlsContext(const QSslConfiguration &configuration);

    // The setup each connection's socket is given.
    const QSslConfiguration &configuration() const { return sslConfiguration; }

    // Starts the server side of the handshake on the socket with the shared context; the first socket's
    // context, which Qt makes from configuration(), becomes the shared one. Safe on any thread.
    void startServerEncryption(QSslSocket &socket);

private:
    QSslConfiguration sslConfiguration;
    std::mutex mutex;
    QSharedPointer<QSslContext> context;
};

} // namespace webnest
