#include "httpserver/ServerTlsContext.h"

#include <QSslSocket>

// Qt offers no public way to share a context between sockets: the socket's private part holds it,
// and a context set there before the handshake starts is used instead of a new one.
#include <QtCore/private/qobject_p.h>
#include <QtNetwork/private/qsslsocket_p.h>

namespace webnest {

namespace {

QSharedPointer<QSslContext> &contextOf(QSslSocket &socket)
{
    return static_cast<QSslSocketPrivate *>(QObjectPrivate::get(&socket))->sslContextPointer;
}

QSslConfiguration sharedConfiguration(QSslConfiguration configuration)
{
    // Qt would otherwise record each connection's session in the context, from every connection's
    // thread at once; a server has no use for it (resumption is OpenSSL's own session cache).
    configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    return configuration;
}

} // namespace

ServerTlsContext::ServerTlsContext(const QSslConfiguration &configuration)
    : sslConfiguration(sharedConfiguration(configuration))
{
}

void ServerTlsContext::startServerEncryption(QSslSocket &socket)
{
    bool shared = false;
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (context) {
            contextOf(socket) = context;
            shared = true;
        }
    }
    socket.startServerEncryption();
    if (shared)
        return;
    // The context is made as the handshake starts; one that failed is not kept (Qt clears it).
    const QSharedPointer<QSslContext> made = contextOf(socket);
    if (!made)
        return;
    std::lock_guard<std::mutex> locker(mutex);
    if (!context)
        context = made;
}

} // namespace webnest
