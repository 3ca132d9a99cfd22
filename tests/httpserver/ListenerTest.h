// The listener on loopback with its own thread, a request handler for the tests, raw plain and TLS
// clients and the server certificate every listener test uses.
#pragma once

#include "HttpTestUtil.h"
#include "TestSupport.h"

#include "httpserver/HttpConnectionHandler.h"
#include "httpserver/HttpConnectionHandlerPool.h"
#include "httpserver/HttpListener.h"
#include "httpserver/HttpRequestHandler.h"
#include "httpserver/ServerTls.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <unistd.h>

using namespace webnest;

namespace listenertest {

// Compared byte for byte with everything the server sends before it closes, so a refusal must
// carry exactly this head and body, with no Content-Length.
inline const QByteArray answer503
    = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
// The answer refusedRequests expects for every row: any extra or missing byte, including the final
// line end, fails the comparison.
inline const QByteArray answer413
    = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";

// Requests to "/block" wait here until the test lets them go.
struct BlockGate
{
    // Each release() lets exactly one handler that is blocked in "/block" go on and answer.
    QSemaphore released;
    // Number of handlers inside "/block" right now; atomic because handler threads change it while
    // a test thread may read it.
    std::atomic<int> waiting { 0 };
};

// A function-local static, so every handler and every test in the process shares one gate, built
// on first use.
inline BlockGate &blockGate()
{
    static BlockGate gate;
    return gate;
}

// Answers each test path with output that shows how the request was parsed or how the response was
// framed; unknown paths fall through to the base class, which the tests expect to answer 501.
class TestHandler : public HttpRequestHandler
{
public:
    explicit TestHandler(const QSslConfiguration &aSsl)
        : ssl(aSsl)
    {
    }

    // Hands back the configuration given to the constructor; plain rows and the settings-file
    // tests pass a null one.
    QSslConfiguration getSslConfiguration() const override { return ssl; }

    // Each branch finishes its answer with a write whose second argument is true, except
    // "/unfinished" and the two throwing paths, which leave the ending to the server.
    void service(HttpRequest &request, HttpResponse &response) override
    {
        const QByteArray path = request.getPath();
        if (path == "/thread") {
            // The serving thread's address in hex: equal bodies for two requests mean the same
            // thread answered both.
            response.write(QByteArray::number(quintptr(QThread::currentThread()), 16), true);
        } else if (path == "/echo") {
            // First line is method, path and version, then one "p:" line per parameter, the cookie
            // "s" and the raw body; answersRequests expects e.g. "POST /echo HTTP/1.1\np:x=A
            // b\ncookie:1;2\nbody:{...}".
            QByteArray out = request.getMethod() + ' ' + path + ' ' + request.getVersion() + '\n';
            const auto parameters = request.getParameterMap();
            for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it)
                out += "p:" + it.key() + '=' + it.value() + '\n';
            out += "cookie:" + request.getCookie("s") + '\n';
            out += "body:" + request.getBody();
            response.setHeader("Content-Type", "text/plain");
            response.write(out, true);
        } else if (path == "/upload") {
            QByteArray out;
            const auto parameters = request.getParameterMap();
            for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
                out += it.key() + '=' + it.value() + '\n';
                // Only parameters that come with an uploaded file get a hash and a temporary name;
                // for a plain field this pointer is null and just "name=value" is written.
                if (QTemporaryFile *file = request.getUploadedFile(it.key())) {
                    out += "sha256:"
                        + QCryptographicHash::hash(file->readAll(), QCryptographicHash::Sha256).toHex()
                        + '\n';
                    // The temporary file's name goes into the answer so multipartUpload can check
                    // that it is deleted after the request.
                    out += "tmp:" + file->fileName().toUtf8() + '\n';
                }
            }
            response.write(out, true);
        } else if (path == "/block") {
            // Counted before blocking, so a test that reads waiting sees this handler as held even
            // while it waits in acquire().
            ++blockGate().waiting;
            // Blocks this handler's thread until the test releases the semaphore once for it.
            blockGate().released.acquire();
            --blockGate().waiting;
            response.write("released", true);
        } else if (path == "/parts") {
            // Two writes, the first not final: on a keep-alive HTTP/1.1 connection the tests
            // expect chunked framing, "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n".
            response.write("ab", false);
            response.write("c", true);
        } else if (path == "/parts-close") {
            // With this header the same two parts are expected without chunks, the body ending
            // when the connection closes.
            response.setHeader("Connection", "close");
            response.write("ab", false);
            response.write("c", true);
        } else if (path == "/unfinished") {
            // Never writes a final part; the server is expected to send the terminating chunk
            // itself.
            response.write("ab", false);
        } else if (path == "/throw") {
            // Set before the exception so the test can see that the 500 answer keeps headers set
            // earlier.
            response.setHeader("X-Before", "1");
            throw std::runtime_error("failure in the handler");
        } else if (path == "/throw-after-part") {
            response.write("ab", false);
            // Throws something that is not a std::exception after the head and one chunk are
            // already out, so the status can no longer change.
            throw 42;
        } else if (path == "/big") {
            // Up to 64 slices of 1 MiB (64 MiB in all); the loop stops as soon as isConnected() is
            // false, so a client that aborts ends it early.
            const QByteArray slice(1 << 20, 'z');
            for (int i = 0; i < 64 && response.isConnected(); ++i)
                response.write(slice, false);
            // An empty final write closes the chunked body after however many slices were sent.
            response.write(QByteArray(), true);
        } else {
            // The base implementation, which per framingAndClosing answers "501 not implemented"
            // and logs that service() must be overridden.
            HttpRequestHandler::service(request, response);
        }
    }

private:
    QSslConfiguration ssl;
};

// A listener with its own event loop thread, as the service runs it on its main thread. The
// thread makes and destroys it itself, and the test waits on promises: ThreadSanitizer cannot see
// the synchronisation of Qt's event queues, but it sees thread start and these.
class Server : public QThread
{
public:
    Server(const QVariantMap &values, const QSslConfiguration &aSsl = QSslConfiguration(),
        const QString &settingsFile = QString())
        : ssl(aSsl)
    {
        const QString file = settingsFile.isEmpty()
            ? QDir(testsupport::testRoot()).filePath(QStringLiteral("listener-%1.ini").arg(++counter()))
            : settingsFile;
        // Owned by the Server and alive until it is destroyed, since the listener on the other
        // thread is handed this pointer.
        settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
        settings->beginGroup("listener");
        settings->setValue("host", "127.0.0.1");
        settings->setValue("port", 0);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings->setValue(it.key(), it.value());
        // Blocks until run() has built the listener, so port(), listening() and pool() are filled
        // in before the constructor returns.
        start();
        created.get_future().wait();
    }

    // Order matters: quit() ends exec(), the destroyed promise confirms the listener was deleted
    // on its own thread, and only then is the thread joined.
    ~Server() override
    {
        quit();
        destroyed.get_future().wait();
        wait();
    }

    // Written in run() before created is set, so reads after the constructor see the final values.
    quint16 port() const { return port_; }
    bool listening() const { return listening_; }
    HttpConnectionHandlerPool *pool() const { return pool_; }

    // One clean-up run on the listener's thread, where the timer would run it.
    void runCleanup() { QMetaObject::invokeMethod(pool_, "cleanup", Qt::BlockingQueuedConnection); }

protected:
    // The handler lives on this thread's stack and is destroyed after the listener, so the
    // listener never outlives the handler it was given.
    void run() override
    {
        TestHandler handler(ssl);
        // Made with new so that it can be deleted on this thread after exec() returns and before
        // destroyed is signalled.
        auto *listener = new HttpListener(settings.get(), &handler);
        port_ = listener->serverPort();
        listening_ = listener->isListening();
        pool_ = listener->connectionPool();
        created.set_value();
        exec();
        // Deleting the listener here, on its own thread, is what ends the open connections in
        // destroyingTheListenerEndsConnections.
        delete listener;
        destroyed.set_value();
    }

private:
    QSslConfiguration ssl;
    std::unique_ptr<QSettings> settings;
    std::promise<void> created;
    std::promise<void> destroyed;
    quint16 port_ = 0;
    bool listening_ = false;
    HttpConnectionHandlerPool *pool_ = nullptr;

    // Counts the Servers built with a default settings file: listener-1.ini, listener-2.ini and so
    // on.
    static int &counter()
    {
        static int value = 0;
        return value;
    }
};

// Returns null when the connection or, for TLS, the handshake fails in time (5 s plain, 10 s TLS);
// the TLS client does not verify the self-signed server certificate.
inline std::unique_ptr<QTcpSocket> connectClient(quint16 port, bool tls)
{
    if (tls) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->connectToHostEncrypted("127.0.0.1", port);
        if (!socket->waitForEncrypted(10000))
            return nullptr;
        return socket;
    }
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// Everything the server sends until it closes the connection (or the time runs out).
inline QByteArray readUntilClosed(QTcpSocket &socket, bool *closed, int timeoutMs = 5000)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    // Polls in steps of at most 100 ms until the peer has closed or timeoutMs has passed,
    // gathering whatever arrives.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        data.append(socket.readAll());
    }
    // A last read takes bytes that arrived together with the close.
    data.append(socket.readAll());
    *closed = socket.state() != QAbstractSocket::ConnectedState;
    return data;
}

// CPU time of the whole process (client and server threads) in milliseconds.
inline double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // Seconds and nanoseconds combined, e.g. 2 s and 250000000 ns give 2250.0 ms.
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Writes `data` in pieces of `piece` bytes, one segment each, until all is sent or the server
// closes; returns what the server answered (up to its close or the time-out).
inline QByteArray feed(QTcpSocket &socket, const QByteArray &data, int piece, bool *closed)
{
    // Switches off delayed sending so each piece leaves as its own segment instead of being
    // merged.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray received;
    // Stops writing as soon as the server has closed, so a refusal part way through ends the loop.
    for (int at = 0; at < data.size() && socket.state() == QAbstractSocket::ConnectedState; at += piece) {
        socket.write(data.constData() + at, qMin(piece, data.size() - at));
        socket.waitForBytesWritten(1000);
        // Reads whenever an answer is waiting and also polls every 64th piece (at 0, 64, 128, ...
        // pieces) with a zero wait, so an early answer is picked up without slowing each write.
        if (socket.bytesAvailable() || (at / piece) % 64 == 0) {
            socket.waitForReadyRead(0);
            received += socket.readAll();
        }
    }
    // What came in during the writes followed by everything up to the server's close or the
    // time-out.
    return received + readUntilClosed(socket, closed);
}

// Whether a fresh connection is answered at once.
inline bool responsive(quint16 port)
{
    // False when no connection comes up or no 200 answer to "/thread" arrives within
    // readResponse's default 5 s.
    auto client = connectClient(port, false);
    if (!client)
        return false;
    client->write("GET /thread HTTP/1.1\r\n\r\n");
    return httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK");
}

// Everything after the first blank line, still with any chunk framing; empty when the head never
// ended.
inline QByteArray bodyOf(const QByteArray &response)
{
    const int headEnd = response.indexOf("\r\n\r\n");
    return headEnd < 0 ? QByteArray() : response.mid(headEnd + 4);
}

// Base for the listener tests: makes the self-signed certificate once and keeps the TLS
// configuration that TLS rows hand to the handler.
class ListenerTest : public QObject
{
    Q_OBJECT

protected:
    // Configuration handed to TestHandler for TLS rows.
    QSslConfiguration serverTls;
    // What a TLS client must see as the peer certificate.
    QSslCertificate certificate;
    QString certDir;

    // A null configuration for plain rows.
    QSslConfiguration sslFor(bool tls) const { return tls ? serverTls : QSslConfiguration(); }

    // Data rows that run a test once over plain TCP and once over TLS.
    static void addTransportRows()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("tls") << true;
    }

private slots:
    // Records messages from the start, writes server.crt and server.key under the test root, a
    // traditional-form copy of the key, and builds serverTls from the first two files.
    void initTestCase()
    {
        httptest::MessageRecorder::install();
        certDir = QDir(testsupport::testRoot()).filePath("certs");
        QVERIFY(QDir().mkpath(certDir));
        QVERIFY(testsupport::makeSelfSigned(certDir, "server", "/CN=localhost"));
        // The settings-file fallback reads a PEM RSA key: write it in the traditional form too.
        QVERIFY(testsupport::openssl(
            { "rsa", "-in", certDir + "/server.key", "-traditional", "-out", certDir + "/server-rsa.key" })
                    .ok());
        QFile certFile(certDir + "/server.crt");
        QVERIFY(certFile.open(QIODevice::ReadOnly));
        certificate = QSslCertificate(&certFile, QSsl::Pem);
        QFile keyFile(certDir + "/server.key");
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
        QVERIFY(!certificate.isNull());
        QVERIFY(!key.isNull());
        // Starts from the default configuration and sets only certificate, key, peer verification
        // and the TLS 1.2 minimum; clients present no certificate, so the server does not ask for
        // one.
        serverTls = QSslConfiguration::defaultConfiguration();
        serverTls.setLocalCertificate(certificate);
        serverTls.setPrivateKey(key);
        serverTls.setPeerVerifyMode(QSslSocket::VerifyNone);
        serverTls.setProtocol(QSsl::TlsV1_2OrLater);
    }

    // Empties the record before each test, so contains() only finds messages logged during that
    // test.
    void init() { httptest::MessageRecorder::clear(); }
};

} // namespace listenertest
