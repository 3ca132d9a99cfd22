/*
 * Lets a second start of the program reach the running one over a local socket in the user's
 * runtime folder. requestConfiguration sends one line and waits for the confirmation.
 * InstanceChannel accepts connections only from the same user, answers the known line and emits
 * configurationRequested. Each side gives up after the five-second timeout.
 */
#include "app/InstanceChannel.h"

#include "logging/LogLine.h"
#include "platform/files/PeerCredentials.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <unistd.h>

namespace Startup {

namespace {

const QByteArray configurationRequest = "configuration\n";
const QByteArray confirmation = "ok\n";
// A request is one short line; a peer that sends more or nothing is not waited for.
constexpr int maxRequestSize = 64;
constexpr int requestTimeoutMs = 5000;

} // namespace

QString instanceSocketPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .absoluteFilePath(QStringLiteral("TernvikSignService.socket"));
}

InstanceChannel::InstanceChannel(QObject *parent)
    : QObject(parent)
{
    // The socket file is restricted to the user who runs this process.
    server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

bool InstanceChannel::listen()
{
    // A socket file left behind would make listen fail, so it is removed first.
    QLocalServer::removeServer(instanceSocketPath());
    if (server.listen(instanceSocketPath()))
        return true;
    LogLine(QtWarningMsg) << "Cannot listen on" << instanceSocketPath() << ":" << server.errorString();
    return false;
}

void InstanceChannel::accept()
{
    // Every pending connection is taken in one call, since one signal may stand for several.
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The folder is the user's alone, yet the peer is checked as on the HTTPS port: a socket
        // passed on to another account's process must not open this user's configuration.
        const std::optional<uid_t> owner = platform::localPeerOwner(socket->socketDescriptor());
        if (!owner || *owner != ::geteuid()) {
            LogLine(QtWarningMsg) << "Refused a local connection from uid"
                                  << (owner ? QString::number(*owner) : QStringLiteral("unknown"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Every accepted connection is aborted after the timeout, whether or not it has sent its
        // line; the socket is the timer's context, so a deleted socket cancels it.
        QTimer::singleShot(requestTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Waits for a whole line; a partial one already longer than maxRequestSize is aborted
            // rather than buffered further.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxRequestSize)
                    socket->abort();
                return;
            }
            const QByteArray request = socket->readLine(maxRequestSize + 1);
            // Anything but the exact request line, including an over-long or truncated one, ends
            // the connection.
            if (request != configurationRequest) {
                LogLine(QtWarningMsg)
                    << "Unknown local request" << LogLine::printable(QString::fromLatin1(request));
                socket->abort();
                return;
            }
            // The confirmation is written before disconnectFromServer, which sends pending data
            // before it closes.
            socket->write(confirmation);
            socket->disconnectFromServer();
            LogLine(QtInfoMsg) << "Another start asks for the configuration";
            emit configurationRequested();
        });
    }
}

bool requestConfiguration(QString &error)
{
    QLocalSocket socket;
    socket.connectToServer(instanceSocketPath());
    if (!socket.waitForConnected(requestTimeoutMs)) {
        error = socket.errorString();
        return false;
    }
    socket.write(configurationRequest);
    if (!socket.waitForBytesWritten(requestTimeoutMs)) {
        error = socket.errorString();
        return false;
    }
    QByteArray answer;
    // Reads until a newline arrives, more than maxRequestSize bytes have come, or a wait times
    // out; the result must then equal the confirmation line exactly.
    while (!answer.contains('\n') && answer.size() <= maxRequestSize) {
        const bool more = socket.waitForReadyRead(requestTimeoutMs);
        answer += socket.readAll();
        if (!more)
            break;
    }
    if (answer != confirmation) {
        // An empty answer reports the socket's own error, such as a closed connection or a
        // timeout.
        error = answer.isEmpty() ? socket.errorString() : QStringLiteral("unexpected answer");
        return false;
    }
    return true;
}

} // namespace Startup
