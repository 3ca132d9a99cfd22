#pragma once

// Helpers shared by the HTTP server tests: a recorder for Qt messages, a connected loopback
// socket pair for feeding the parser, and a blocking reader for one HTTP answer.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <memory>
#include <mutex>

namespace httptest {

// Keeps every message the server classes log, and echoes warnings and worse to stderr.
class MessageRecorder
{
public:
    static void install() { qInstallMessageHandler(&MessageRecorder::handler); }
    // Searched under the lock: a copy of the shared list would race with the logging threads in
    // Qt's own (uninstrumented) reference counting.
    static bool contains(const QString &text)
    {
        std::lock_guard<std::mutex> locker(mutex());
        for (const QString &message : qAsConst(list())) {
            if (message.contains(text))
                return true;
        }
        return false;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> locker(mutex());
        list().clear();
    }

private:
    // A standard mutex, so that ThreadSanitizer sees the locking (Qt is not instrumented).
    static std::mutex &mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static QStringList &list()
    {
        static QStringList instance;
        return instance;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        {
            std::lock_guard<std::mutex> locker(mutex());
            list().append(message);
        }
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    }
};

// A client socket connected to a server-side socket on the loopback interface, both in the
// calling thread and used with blocking waits.
struct LoopbackPair
{
    QTcpServer server;
    std::unique_ptr<QTcpSocket> client;
    QTcpSocket *serverSide = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.reset(new QTcpSocket);
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!client->waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        serverSide = server.nextPendingConnection();
        return serverSide != nullptr;
    }

    // Sends bytes from the client and waits until the server side holds at least `expected`.
    bool send(const QByteArray &bytes, qint64 expected)
    {
        client->write(bytes);
        while (client->bytesToWrite() > 0) {
            if (!client->waitForBytesWritten(5000))
                return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (serverSide->bytesAvailable() < expected) {
            if (timer.elapsed() > 5000)
                return false;
            serverSide->waitForReadyRead(100);
        }
        return true;
    }
};

// Reads one complete HTTP answer (head plus a body framed by Content-Length or chunks, or up to
// the end of the connection when neither is present). Returns the raw bytes.
inline QByteArray readResponse(QTcpSocket &socket, int timeoutMs = 5000, bool *closed = nullptr)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    auto more = [&]() {
        if (socket.bytesAvailable() == 0
            && !socket.waitForReadyRead(int(qMax<qint64>(1, timeoutMs - timer.elapsed())))) {
            if (closed)
                *closed = socket.state() != QAbstractSocket::ConnectedState;
            return false;
        }
        data.append(socket.readAll());
        return true;
    };
    int headEnd;
    while ((headEnd = data.indexOf("\r\n\r\n")) < 0) {
        if (!more())
            return data;
    }
    const QByteArray head = data.left(headEnd).toLower();
    const int bodyStart = headEnd + 4;
    const int lengthAt = head.indexOf("\r\ncontent-length: ");
    if (lengthAt >= 0) {
        const int valueStart = lengthAt + 18;
        int valueEnd = head.indexOf("\r\n", valueStart);
        if (valueEnd < 0)
            valueEnd = head.size();
        const int length = head.mid(valueStart, valueEnd - valueStart).toInt();
        while (data.size() < bodyStart + length) {
            if (!more())
                return data;
        }
        return data;
    }
    if (head.contains("\r\ntransfer-encoding: chunked")) {
        // The last chunk follows the line end of the head or of the chunk before it.
        while (data.size() < bodyStart + 5 || !data.endsWith("\r\n0\r\n\r\n")) {
            if (!more())
                return data;
        }
        return data;
    }
    while (more()) { }
    return data;
}

// Names of the files in the temporary folder, to find temporary files left behind.
inline QStringList tempFiles()
{
    return QDir(QDir::tempPath()).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace httptest
