/*
 * Drives the HTTP request parser the way a connection handler does. The constructor opens a
 * loopback listener, connects a client to it and keeps the accepted socket. feed() writes an input
 * through the client in pieces and waits until each piece has arrived before the parser reads. A
 * count of bytes written but not yet taken carries over between pieces and is drained afterwards,
 * so every input starts on an empty connection.
 */
#include "HttpRequestFeeder.h"

#include "httpserver/HttpRequest.h"

#include <QElapsedTimer>
#include <QTemporaryFile>

using webnest::HttpRequest;

HttpRequestFeeder::HttpRequestFeeder()
{
    // The folder member is declared before the settings, so it already exists when the file is
    // named here.
    settings = std::make_unique<QSettings>(dir.filePath("feeder.ini"), QSettings::IniFormat);
    settings->beginGroup("listener");
    // Small limits so that short inputs reach every limit and the multipart path.
    settings->setValue("maxRequestSize", "2000");
    settings->setValue("maxMultiPartSize", "8000");

    // Any failure from here on leaves the accepted socket null, which isReady() reports and feed()
    // turns into -1.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return;
    client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!client->waitForConnected(5000) || !server.waitForNewConnection(5000))
        return;
    serverSide = server.nextPendingConnection();
}

HttpRequestFeeder::~HttpRequestFeeder() = default;

bool HttpRequestFeeder::waitForServerBytes(qint64 expected)
{
    QElapsedTimer timer;
    timer.start();
    // Polls in steps of 50 ms for at most 10 seconds; false means the loopback never delivered
    // what was written.
    while (serverSide->bytesAvailable() < expected) {
        if (timer.elapsed() > 10000)
            return false;
        serverSide->waitForReadyRead(50);
    }
    return true;
}

int HttpRequestFeeder::feed(const QByteArray &input)
{
    if (!serverSide || input.isEmpty())
        return -1;
    // A first byte of 0 gives a step at least as long as the whole request, so it goes in one
    // piece; with 3, a 16-byte request goes as 3, 3, 3, 3, 3 and 1 bytes.
    const int step = quint8(input.at(0)) == 0 ? qMax(1, input.size()) : quint8(input.at(0));
    const QByteArray request = input.mid(1);

    HttpRequest parser(settings.get());
    // Bytes sent but not yet taken by the parser, so each wait asks for all of them to be
    // readable, not only the last piece.
    qint64 pending = 0;
    for (int offset = 0; offset < request.size(); offset += step) {
        const QByteArray piece = request.mid(offset, step);
        client->write(piece);
        while (client->bytesToWrite() > 0 && client->waitForBytesWritten(5000)) { }
        pending += piece.size();
        if (!waitForServerBytes(pending))
            qFatal("HttpRequestFeeder: loopback lost bytes");
        while (serverSide->bytesAvailable() > 0 && parser.getStatus() != HttpRequest::complete
            && parser.getStatus() != HttpRequest::abort) {
            const qint64 before = serverSide->bytesAvailable();
            const HttpRequest::RequestStatus statusBefore = parser.getStatus();
            parser.readFromSocket(serverSide);
            pending -= before - serverSide->bytesAvailable();
            // The handler relies on progress: bytes available and nothing taken would spin it.
            if (before == serverSide->bytesAvailable() && statusBefore == parser.getStatus())
                qFatal("HttpRequestFeeder: parser made no progress");
        }
        if (parser.getStatus() == HttpRequest::complete || parser.getStatus() == HttpRequest::abort)
            break;
    }

    // What the request left unread is dropped so that the next input starts on an empty connection;
    // the input after a finished request is never sent.
    serverSide->read(pending);

    if (parser.getStatus() == HttpRequest::complete) {
        // Everything a request handler may look at.
        QByteArray sink = parser.getMethod() + parser.getPath() + parser.getRawPath() + parser.getVersion()
            + parser.getBody() + parser.getHeader("content-type") + parser.getCookie("a")
            + parser.getPeerAddress().toString().toUtf8();
        const auto parameters = parser.getParameterMap();
        for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
            sink += it.key() + it.value();
            if (QTemporaryFile *file = parser.getUploadedFile(it.key()))
                sink += file->readAll();
        }
        const auto headers = parser.getHeaderMap();
        for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
            sink += parser.getHeaders(it.key()).join(',');
        const auto cookies = parser.getCookieMap();
        for (auto it = cookies.constBegin(); it != cookies.constEnd(); ++it)
            sink += it.key() + it.value();
        // A size is never negative; the test gives the collected bytes a use, so each getter is
        // called and its result read.
        if (sink.size() < 0)
            qFatal("unreachable");
    }
    return parser.getStatus();
}
