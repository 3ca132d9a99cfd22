#pragma once

#include <QByteArray>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

// Feeds arbitrary bytes to webnest::HttpRequest through a connected loopback socket pair, in
// pieces, as the connection handler does, and touches everything a request handler may read.
// Shared by the fuzz target and the test that replays its inputs.
class HttpRequestFeeder
{
public:
    HttpRequestFeeder();
    ~HttpRequestFeeder();

    bool isReady() const { return serverSide != nullptr; }

    // The first byte of `input` picks the piece size (0: all at once); the rest is the request.
    // Returns the request's final status.
    int feed(const QByteArray &input);

private:
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    QTcpServer server;
    std::unique_ptr<QTcpSocket> client;
    QTcpSocket *serverSide = nullptr;

    bool waitForServerBytes(qint64 expected);
};
