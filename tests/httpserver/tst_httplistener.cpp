// The listener, its pool and the connection handlers on loopback, plain and TLS, with raw clients.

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

namespace {

const QByteArray answer503
    = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const QByteArray answer413
    = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";

// Requests to "/block" wait here until the test lets them go.
struct BlockGate
{
    QSemaphore released;
    std::atomic<int> waiting { 0 };
};

BlockGate &blockGate()
{
    static BlockGate gate;
    return gate;
}

class TestHandler : public HttpRequestHandler
{
public:
    explicit TestHandler(const QSslConfiguration &aSsl)
        : ssl(aSsl)
    {
    }

    QSslConfiguration getSslConfiguration() const override { return ssl; }

    void service(HttpRequest &request, HttpResponse &response) override
    {
        const QByteArray path = request.getPath();
        if (path == "/thread") {
            response.write(QByteArray::number(quintptr(QThread::currentThread()), 16), true);
        } else if (path == "/echo") {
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
                if (QTemporaryFile *file = request.getUploadedFile(it.key())) {
                    out += "sha256:"
                        + QCryptographicHash::hash(file->readAll(), QCryptographicHash::Sha256).toHex()
                        + '\n';
                    out += "tmp:" + file->fileName().toUtf8() + '\n';
                }
            }
            response.write(out, true);
        } else if (path == "/block") {
            ++blockGate().waiting;
            blockGate().released.acquire();
            --blockGate().waiting;
            response.write("released", true);
        } else if (path == "/parts") {
            response.write("ab", false);
            response.write("c", true);
        } else if (path == "/parts-close") {
            response.setHeader("Connection", "close");
            response.write("ab", false);
            response.write("c", true);
        } else if (path == "/unfinished") {
            response.write("ab", false);
        } else if (path == "/throw") {
            response.setHeader("X-Before", "1");
            throw std::runtime_error("failure in the handler");
        } else if (path == "/throw-after-part") {
            response.write("ab", false);
            throw 42;
        } else if (path == "/big") {
            const QByteArray slice(1 << 20, 'z');
            for (int i = 0; i < 64 && response.isConnected(); ++i)
                response.write(slice, false);
            response.write(QByteArray(), true);
        } else {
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
        settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
        settings->beginGroup("listener");
        settings->setValue("host", "127.0.0.1");
        settings->setValue("port", 0);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings->setValue(it.key(), it.value());
        start();
        created.get_future().wait();
    }

    ~Server() override
    {
        quit();
        destroyed.get_future().wait();
        wait();
    }

    quint16 port() const { return port_; }
    bool listening() const { return listening_; }
    HttpConnectionHandlerPool *pool() const { return pool_; }

    // One clean-up run on the listener's thread, where the timer would run it.
    void runCleanup() { QMetaObject::invokeMethod(pool_, "cleanup", Qt::BlockingQueuedConnection); }

protected:
    void run() override
    {
        TestHandler handler(ssl);
        auto *listener = new HttpListener(settings.get(), &handler);
        port_ = listener->serverPort();
        listening_ = listener->isListening();
        pool_ = listener->connectionPool();
        created.set_value();
        exec();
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

    static int &counter()
    {
        static int value = 0;
        return value;
    }
};

std::unique_ptr<QTcpSocket> connectClient(quint16 port, bool tls)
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
QByteArray readUntilClosed(QTcpSocket &socket, bool *closed, int timeoutMs = 5000)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        data.append(socket.readAll());
    }
    data.append(socket.readAll());
    *closed = socket.state() != QAbstractSocket::ConnectedState;
    return data;
}

// CPU time of the whole process (client and server threads) in milliseconds.
double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Writes `data` in pieces of `piece` bytes, one segment each, until all is sent or the server
// closes; returns what the server answered (up to its close or the time-out).
QByteArray feed(QTcpSocket &socket, const QByteArray &data, int piece, bool *closed)
{
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray received;
    for (int at = 0; at < data.size() && socket.state() == QAbstractSocket::ConnectedState; at += piece) {
        socket.write(data.constData() + at, qMin(piece, data.size() - at));
        socket.waitForBytesWritten(1000);
        if (socket.bytesAvailable() || (at / piece) % 64 == 0) {
            socket.waitForReadyRead(0);
            received += socket.readAll();
        }
    }
    return received + readUntilClosed(socket, closed);
}

// Whether a fresh connection is answered at once.
bool responsive(quint16 port)
{
    auto client = connectClient(port, false);
    if (!client)
        return false;
    client->write("GET /thread HTTP/1.1\r\n\r\n");
    return httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK");
}

QByteArray bodyOf(const QByteArray &response)
{
    const int headEnd = response.indexOf("\r\n\r\n");
    return headEnd < 0 ? QByteArray() : response.mid(headEnd + 4);
}

} // namespace

class TestHttpListener : public QObject
{
    Q_OBJECT

private:
    QSslConfiguration serverTls;
    QSslCertificate certificate;
    QString certDir;

    QSslConfiguration sslFor(bool tls) const { return tls ? serverTls : QSslConfiguration(); }

    static void addTransportRows()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("tls") << true;
    }

private slots:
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
        serverTls = QSslConfiguration::defaultConfiguration();
        serverTls.setLocalCertificate(certificate);
        serverTls.setPrivateKey(key);
        serverTls.setPeerVerifyMode(QSslSocket::VerifyNone);
        serverTls.setProtocol(QSsl::TlsV1_2OrLater);
    }

    void init() { httptest::MessageRecorder::clear(); }

    void answersRequests_data() { addTransportRows(); }
    void answersRequests()
    {
        QFETCH(bool, tls);
        Server server({}, sslFor(tls));
        QVERIFY(server.listening());
        QVERIFY(server.port() != 0);

        auto client = connectClient(server.port(), tls);
        QVERIFY(client);
        if (tls) {
            auto *ssl = static_cast<QSslSocket *>(client.get());
            QCOMPARE(ssl->peerCertificate(), certificate);
            QVERIFY(ssl->sessionProtocol() == QSsl::TlsV1_2 || ssl->sessionProtocol() == QSsl::TlsV1_3);
        }
        client->write("POST /echo?x=%41+b HTTP/1.1\r\nHost: localhost\r\nCookie: s=\"1;2\"\r\n"
                      "Content-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"k\":\"v\"}");
        const QByteArray response = httptest::readResponse(*client);
        QVERIFY2(response.startsWith("HTTP/1.1 200 OK\r\n"), response.constData());
        QCOMPARE(
            bodyOf(response), QByteArray("POST /echo HTTP/1.1\np:x=A b\ncookie:1;2\nbody:{\"k\":\"v\"}"));
        QVERIFY(response.contains("\r\nContent-Type: text/plain\r\n"));
    }

    void keepAliveUsesOneHandler_data() { addTransportRows(); }
    void keepAliveUsesOneHandler()
    {
        QFETCH(bool, tls);
        Server server({}, sslFor(tls));
        auto client = connectClient(server.port(), tls);
        QVERIFY(client);

        client->write("GET /thread HTTP/1.1\r\n\r\n");
        const QByteArray first = httptest::readResponse(*client);
        client->write("GET /thread HTTP/1.1\r\n\r\n");
        const QByteArray second = httptest::readResponse(*client);
        QVERIFY2(first.startsWith("HTTP/1.1 200 OK\r\nContent-Length: "), first.constData());
        QCOMPARE(bodyOf(second), bodyOf(first));
        QVERIFY(!bodyOf(first).isEmpty());

        // Two requests in one burst are both answered, in order, on the same thread.
        client->write("GET /thread HTTP/1.1\r\n\r\nGET /parts HTTP/1.1\r\n\r\n");
        const QByteArray third = httptest::readResponse(*client);
        const QByteArray fourth = httptest::readResponse(*client);
        QCOMPARE(bodyOf(third), bodyOf(first));
        QCOMPARE(bodyOf(fourth), QByteArray("2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"));
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(server.pool()->size(), 1);
    }

    void framingAndClosing_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("closes");

        for (const bool tls : { false, true }) {
            const char *transport = tls ? "tls" : "plain";
            QTest::addRow("%s: parts are chunked and keep the connection", transport)
                << tls << QByteArray("GET /parts HTTP/1.1\r\n\r\n")
                << QByteArray(
                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n")
                << false;
            QTest::addRow("%s: HTTP/1.0 closes", transport)
                << tls << QByteArray("GET /parts HTTP/1.0\r\n\r\n")
                << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc") << true;
            QTest::addRow("%s: HTTP/1.0 one piece closes", transport)
                << tls << QByteArray("GET /default HTTP/1.0\r\n\r\n")
                << QByteArray(
                       "HTTP/1.1 501 not implemented\r\nConnection: close\r\nContent-Length: 19\r\n\r\n"
                       "501 not implemented")
                << true;
        }
        QTest::newRow("request asks to close")
            << false << QByteArray("GET /parts HTTP/1.1\r\nconnection: CLOSE\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc") << true;
        QTest::newRow("handler closes, parts are close-delimited")
            << false << QByteArray("GET /parts-close HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc") << true;
        QTest::newRow("unfinished response is completed")
            << false << QByteArray("GET /unfinished HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n")
            << false;
        QTest::newRow("throwing handler before the head")
            << false << QByteArray("GET /throw HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 500 internal server error\r\nContent-Length: 0\r\nX-Before: 1\r\n\r\n")
            << false;
        QTest::newRow("throwing handler after a part")
            << false << QByteArray("GET /throw-after-part HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n")
            << false;
        QTest::newRow("throwing handler over TLS")
            << true << QByteArray("GET /throw HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 500 internal server error\r\nContent-Length: 0\r\nX-Before: 1\r\n\r\n")
            << false;
        QTest::newRow("default handler")
            << false << QByteArray("GET /default HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 501 not implemented\r\nContent-Length: 19\r\n\r\n501 not implemented")
            << false;
    }

    void framingAndClosing()
    {
        QFETCH(bool, tls);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        QFETCH(bool, closes);

        Server server({}, sslFor(tls));
        auto client = connectClient(server.port(), tls);
        QVERIFY(client);
        client->write(request);
        if (closes) {
            bool closed = false;
            QCOMPARE(readUntilClosed(*client, &closed), expected);
            QVERIFY(closed);
        } else {
            QCOMPARE(httptest::readResponse(*client), expected);
            // The connection stays usable, also after an exception in the handler.
            client->write("GET /thread HTTP/1.1\r\n\r\n");
            QVERIFY(httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK\r\n"));
            QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        }
        if (request.contains("/throw"))
            QVERIFY(
                httptest::MessageRecorder::contains("An uncatched exception occured in the request handler"));
        if (request.contains("/default"))
            QVERIFY(httptest::MessageRecorder::contains(
                "HttpRequestHandler: you need to override the service() function"));
    }

    void tooManyConnections()
    {
        Server server({ { "maxThreads", 1 } });
        auto first = connectClient(server.port(), false);
        QVERIFY(first);
        first->write("GET /thread HTTP/1.1\r\n\r\n");
        QVERIFY(httptest::readResponse(*first).startsWith("HTTP/1.1 200 OK"));
        // Half a request: the handler is at work (an idle keep-alive connection would give way).
        first->write("GET /thread HTTP/1.1\r\n");
        first->flush();
        QTest::qWait(200);

        auto second = connectClient(server.port(), false);
        QVERIFY(second);
        bool closed = false;
        QCOMPARE(readUntilClosed(*second, &closed), answer503);
        QVERIFY(closed);
        QVERIFY(httptest::MessageRecorder::contains("HttpListener: Too many incoming connections"));

        // The held connection still works, and once it is gone the handler serves a new one.
        first->write("\r\n");
        QVERIFY(httptest::readResponse(*first).startsWith("HTTP/1.1 200 OK"));
        first->disconnectFromHost();
        QTRY_COMPARE(server.pool()->busyCount(), 0);
        auto third = connectClient(server.port(), false);
        QVERIFY(third);
        third->write("GET /thread HTTP/1.1\r\n\r\n");
        QVERIFY(httptest::readResponse(*third).startsWith("HTTP/1.1 200 OK"));
        QCOMPARE(server.pool()->size(), 1);
    }

    void refusedRequests_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("request");

        QTest::newRow("request line over maxRequestSize")
            << false << QByteArray("GET /" + QByteArray(3000, 'a') + " HTTP/1.1\r\n\r\n");
        QTest::newRow("request line over maxRequestSize, TLS")
            << true << QByteArray("GET /" + QByteArray(3000, 'a') + " HTTP/1.1\r\n\r\n");
        QTest::newRow("headers over maxRequestSize")
            << false
            << QByteArray("GET / HTTP/1.1\r\n" + QByteArray(50, 'h').replace("hh", "X: y\r\n").repeated(60)
                   + "\r\n");
        // Only the head is sent; the answer must not wait for the body.
        QTest::newRow("declared body over maxRequestSize")
            << false << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
        QTest::newRow("declared multipart body over maxMultiPartSize")
            << false
            << QByteArray("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: 5000\r\n\r\n");
        QTest::newRow("broken request line") << false << QByteArray("GET  / HTTP/1.1\r\n\r\n");
        QTest::newRow("not HTTP at all") << false << QByteArray("\x16\x03\x01 binary junk\r\n\r\n");
    }

    void refusedRequests()
    {
        QFETCH(bool, tls);
        QFETCH(QByteArray, request);

        Server server({ { "maxRequestSize", "1000" }, { "maxMultiPartSize", "4000" } }, sslFor(tls));
        auto client = connectClient(server.port(), tls);
        QVERIFY(client);
        client->write(request);
        bool closed = false;
        QCOMPARE(readUntilClosed(*client, &closed), answer413);
        QVERIFY(closed);
        QTRY_COMPARE(server.pool()->busyCount(), 0);
    }

    // The head has its own limits, whatever the body limit: bytes and lines over them get the same
    // literal answer as a body that is too large.
    void headerLimits_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("piece");
        QTest::addColumn<bool>("refused");

        const QByteArray get = "GET /thread HTTP/1.1\r\n";
        QTest::newRow("header section over 64 KiB")
            << get + QByteArray("X-Big: " + QByteArray(4000, 'b') + "\r\n").repeated(17) + "\r\n"
            << 65536 << true;
        QTest::newRow("header section just under 64 KiB")
            << get + QByteArray("X-Big: " + QByteArray(4000, 'b') + "\r\n").repeated(16) + "\r\n"
            << 65536 << false;
        QTest::newRow("100,000 one-byte headers") << get + QByteArray("a:\r\n").repeated(100000) + "\r\n"
                                                  << 4096 << true;
        QTest::newRow("101 header lines") << get + QByteArray("a: 1\r\n").repeated(101) + "\r\n"
                                          << 65536 << true;
        QTest::newRow("100 header lines") << get + QByteArray("a: 1\r\n").repeated(100) + "\r\n"
                                          << 65536 << false;
        QTest::newRow("empty lines before the request line") << QByteArray("\r\n").repeated(40000) + get
                + "\r\n" << 4096 << true;
    }

    void headerLimits()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, piece);
        QFETCH(bool, refused);
        // The service's own body limits: only the head's limits apply here.
        Server server({ { "maxRequestSize", 524288000 }, { "maxMultiPartSize", 524288000 } });
        auto client = connectClient(server.port(), false);
        QVERIFY(client);
        bool closed = false;
        const QByteArray received = refused ? feed(*client, request, piece, &closed) : QByteArray();
        if (refused) {
            QCOMPARE(received, answer413);
            QVERIFY(closed);
        } else {
            client->write(request);
            QVERIFY(httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK"));
        }
        QVERIFY(responsive(server.port()));
    }

    // A header line fed one byte at a time costs time in proportion to its length, and a 1 MB line
    // ends at the head's limit.
    void longHeaderLineByteByByte()
    {
        Server server({ { "maxRequestSize", 524288000 }, { "readTimeout", 120000 } });
        auto cpuFor = [&server](int length, QByteArray *received, bool *closed) {
            auto client = connectClient(server.port(), false);
            if (!client)
                return -1.0;
            const double start = processCpuMs();
            *received = feed(*client,
                "GET /thread HTTP/1.1\r\nX-Long: " + QByteArray(length, 'l') + "\r\n\r\n", 1, closed);
            return processCpuMs() - start;
        };
        QByteArray received;
        bool closed = false;
        const double small = cpuFor(15000, &received, &closed);
        QVERIFY2(received.startsWith("HTTP/1.1 200 OK"), received.constData());
        const double large = cpuFor(60000, &received, &closed);
        QVERIFY2(received.startsWith("HTTP/1.1 200 OK"), received.constData());
        const double huge = cpuFor(1 << 20, &received, &closed);
        QCOMPARE(received, answer413);
        QVERIFY(closed);
        std::fprintf(stderr, "CPU ms: 15 kB line %.0f, 60 kB line %.0f (ratio %.2f), 1 MB line %.0f\n", small,
            large, large / small, huge);
        // Four times the bytes: linear work takes about four times as long, quadratic sixteen.
        QVERIFY2(large / small < 8, qPrintable(QString::number(large / small)));
        QVERIFY2(huge < 3 * large, qPrintable(QString::number(huge)));
        QVERIFY(responsive(server.port()));
    }

    // A body that comes in slower than the least rate over the read time-out ends the connection;
    // a byte now and then no longer restarts the time-out.
    void trickledBodyIsCut()
    {
        Server server({ { "readTimeout", 2000 } });
        auto client = connectClient(server.port(), false);
        QVERIFY(client);
        client->write("POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n");
        QElapsedTimer timer;
        timer.start();
        int sent = 0;
        while (client->state() == QAbstractSocket::ConnectedState && timer.elapsed() < 15000) {
            client->write("b");
            client->waitForBytesWritten(1000);
            ++sent;
            client->waitForReadyRead(700);
        }
        QCOMPARE(client->state(), QAbstractSocket::UnconnectedState);
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(sent < 100);
        QVERIFY(httptest::MessageRecorder::contains("read timeout occured"));
        QTRY_COMPARE(server.pool()->busyCount(), 0);
        QVERIFY(responsive(server.port()));
    }

    // With every handler busy, one that only keeps an idle connection alive serves the newcomer.
    void idleKeepAliveGivesWay()
    {
        Server server({ { "maxThreads", 16 }, { "readTimeout", 60000 } });
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 17; ++i) {
            idle.push_back(connectClient(server.port(), false));
            QVERIFY(idle.back());
            idle.back()->write("GET /thread HTTP/1.1\r\n\r\n");
            QVERIFY2(httptest::readResponse(*idle.back()).startsWith("HTTP/1.1 200 OK"),
                qPrintable(QString::number(i)));
        }
        QCOMPARE(server.pool()->size(), 16);
        QCOMPARE(server.pool()->busyCount(), 16);

        auto working = connectClient(server.port(), false);
        QVERIFY(working);
        working->write("POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nwork");
        const QByteArray response = httptest::readResponse(*working);
        QVERIFY2(response.endsWith("body:work"), response.constData());
        QVERIFY(httptest::MessageRecorder::contains("closing an idle keep-alive connection for a new one"));

        // Two of the seventeen idle connections were closed for the newcomers, the others still work.
        int open = 0;
        for (auto &client : idle) {
            client->waitForReadyRead(50);
            if (client->state() != QAbstractSocket::ConnectedState)
                continue;
            ++open;
        }
        QCOMPARE(open, 15);
        QCOMPARE(server.pool()->size(), 16);
    }

    // Sixteen requests really at work leave no handler to take: the seventeenth gets the literal 503.
    void workingHandlersAreNotTaken()
    {
        Server server({ { "maxThreads", 16 }, { "readTimeout", 60000 } });
        std::vector<std::unique_ptr<QTcpSocket>> working;
        for (int i = 0; i < 16; ++i) {
            working.push_back(connectClient(server.port(), false));
            QVERIFY(working.back());
            working.back()->write("GET /block HTTP/1.1\r\n\r\n");
            working.back()->flush();
        }
        QTRY_COMPARE(blockGate().waiting.load(), 16);

        auto seventeenth = connectClient(server.port(), false);
        QVERIFY(seventeenth);
        bool closed = false;
        QCOMPARE(readUntilClosed(*seventeenth, &closed), answer503);
        QVERIFY(closed);

        blockGate().released.release(16);
        for (auto &client : working)
            QVERIFY(httptest::readResponse(*client).endsWith("released"));
        QVERIFY(responsive(server.port()));
    }

    void silentConnectionTimesOut_data() { addTransportRows(); }
    void silentConnectionTimesOut()
    {
        QFETCH(bool, tls);
        Server server({ { "readTimeout", 300 } }, sslFor(tls));
        // A raw TCP client in both cases: the TLS server waits for a handshake that never comes.
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(client.waitForConnected(5000));
        QElapsedTimer timer;
        timer.start();
        bool closed = false;
        QCOMPARE(readUntilClosed(client, &closed), QByteArray());
        QVERIFY(closed);
        QVERIFY2(timer.elapsed() >= 250, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(httptest::MessageRecorder::contains("read timeout occured"));
        QTRY_COMPARE(server.pool()->busyCount(), 0);
    }

    // A client that speaks plain HTTP to the TLS port fails the handshake: the connection is
    // closed at once, not after the read time-out, and the handler is free again.
    void failedHandshakeFreesHandler()
    {
        Server server({ { "readTimeout", 60000 } }, sslFor(true));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(client.waitForConnected(5000));
        client.write("GET /thread HTTP/1.1\r\n\r\n");
        bool closed = false;
        const QByteArray received = readUntilClosed(client, &closed);
        QVERIFY(closed);
        QVERIFY(!received.contains("HTTP/1.1"));
        QTRY_COMPARE(server.pool()->busyCount(), 0);
    }

    void halfRequestTimesOut()
    {
        Server server({ { "readTimeout", 300 } });
        auto client = connectClient(server.port(), false);
        QVERIFY(client);
        client->write("GET /thread HTTP/1.1\r\nHost: x\r\n");
        bool closed = false;
        QCOMPARE(readUntilClosed(*client, &closed), QByteArray());
        QVERIFY(closed);
    }

    // The read time-out restarts as a body makes progress, so a slow upload above the least rate
    // (1024 bytes a second) is not cut off although it takes longer than the time-out.
    void slowBodyIsNotCutOff()
    {
        Server server({ { "readTimeout", 600 } });
        auto client = connectClient(server.port(), false);
        QVERIFY(client);
        client->write("POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4096\r\n\r\n");
        for (int i = 0; i < 8; ++i) {
            QTest::qWait(150);
            client->write(QByteArray(512, 'b'));
            client->flush();
        }
        const QByteArray response = httptest::readResponse(*client);
        QVERIFY2(response.endsWith("body:" + QByteArray(4096, 'b')), response.left(200).constData());
    }

    void cleanupRemovesOneIdleHandlerPerRun()
    {
        // The timer is kept out of the way; the runs are triggered by hand.
        Server server({ { "minThreads", 1 }, { "cleanupInterval", 3600000 } });
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        QSet<QByteArray> threads;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connectClient(server.port(), false));
            QVERIFY(clients.back());
            clients.back()->write("GET /thread HTTP/1.1\r\n\r\n");
            threads.insert(bodyOf(httptest::readResponse(*clients.back())));
        }
        QCOMPARE(threads.size(), 3);
        QCOMPARE(server.pool()->size(), 3);
        clients.clear();
        QTRY_COMPARE(server.pool()->busyCount(), 0);

        for (const int expected : { 2, 1, 1 }) {
            server.runCleanup();
            QCOMPARE(server.pool()->size(), expected);
        }
        QVERIFY(httptest::MessageRecorder::contains("HttpConnectionHandlerPool: Removed connection handler"));

        // What is left still serves.
        auto client = connectClient(server.port(), false);
        QVERIFY(client);
        client->write("GET /thread HTTP/1.1\r\n\r\n");
        QVERIFY(httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK"));
    }

    void cleanupTimerShrinksPool()
    {
        Server server({ { "minThreads", 1 }, { "cleanupInterval", 50 } });
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connectClient(server.port(), false));
            QVERIFY(clients.back());
            clients.back()->write("GET /thread HTTP/1.1\r\n\r\n");
            QVERIFY(httptest::readResponse(*clients.back()).startsWith("HTTP/1.1 200 OK"));
        }
        QCOMPARE(server.pool()->size(), 3);
        // Busy handlers are never removed.
        QTest::qWait(300);
        QCOMPARE(server.pool()->size(), 3);
        clients.clear();
        QTRY_COMPARE(server.pool()->size(), 1);
    }

    void slowReaderCannotHoldHandler()
    {
        Server server({ { "readTimeout", 300 } });
        QTcpSocket client;
        client.setReadBufferSize(1024);
        client.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(client.waitForConnected(5000));
        client.write("GET /big HTTP/1.1\r\n\r\n");
        client.flush();
        QTRY_VERIFY_WITH_TIMEOUT(
            httptest::MessageRecorder::contains("HttpResponse: client does not read"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(server.pool()->busyCount(), 0, 5000);
    }

    void clientLeavesEarly_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("in the middle of a body")
            << QByteArray("POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 900\r\n\r\n"
                   + QByteArray(400, 'x'));
        QTest::newRow("in the middle of a multipart body")
            << QByteArray("POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: 90000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; "
                          "filename=\"x\"\r\n\r\n"
                   + QByteArray(50000, 'x'));
        QTest::newRow("in the middle of a response") << QByteArray("GET /big HTTP/1.1\r\n\r\n");
    }

    void clientLeavesEarly()
    {
        QFETCH(QByteArray, request);
        const QStringList before = httptest::tempFiles();
        Server server({ { "maxMultiPartSize", 100000 } });
        {
            auto client = connectClient(server.port(), false);
            QVERIFY(client);
            client->write(request);
            client->waitForBytesWritten(5000);
            QTRY_COMPARE(server.pool()->busyCount(), 1);
            QTest::qWait(100);
            client->abort();
        }
        QTRY_COMPARE(server.pool()->busyCount(), 0);
        QTRY_COMPARE(httptest::tempFiles(), before);

        auto client = connectClient(server.port(), false);
        QVERIFY(client);
        client->write("GET /thread HTTP/1.1\r\n\r\n");
        QVERIFY(httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK"));
    }

    void multipartUpload()
    {
        Server server({ { "maxMultiPartSize", 400000 } });
        auto client = connectClient(server.port(), false);
        QVERIFY(client);
        const QByteArray content = QByteArray(150000, 'f') + "\r\n" + QByteArray(100, '\0');
        const QByteArray body
            = "--sep\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
              "--sep\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.bin\"\r\n\r\n"
            + content + "\r\n--sep--\r\n";
        client->write(
            "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=sep\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        const QByteArray answer = bodyOf(httptest::readResponse(*client));
        QVERIFY2(answer.startsWith("file=up.bin\nsha256:"
                     + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex() + "\ntmp:"),
            answer.constData());
        QVERIFY(answer.endsWith("note=hello\n"));
        const int tmpAt = answer.indexOf("tmp:") + 4;
        const QString tempName = QString::fromUtf8(answer.mid(tmpAt, answer.indexOf('\n', tmpAt) - tmpAt));
        QTRY_VERIFY(!QFile::exists(tempName));
    }

    void handlerFreedWhenDescriptorIsRefused()
    {
        QSettings settings(QDir(testsupport::testRoot()).filePath("handler.ini"), QSettings::IniFormat);
        TestHandler requestHandler { QSslConfiguration() };
        auto *handler = new HttpConnectionHandler(&settings, &requestHandler, nullptr);

        // A descriptor the socket cannot take over (no open file has this number): the hand-over
        // fails and the handler is free again.
        const int fd = 1 << 20;
        QCOMPARE(::fcntl(fd, F_GETFD), -1);
        handler->setBusy();
        QMetaObject::invokeMethod(
            handler, "handleConnection", Qt::QueuedConnection, Q_ARG(webnest::tSocketDescriptor, fd));
        QTRY_VERIFY(!handler->isBusy());
        QVERIFY(httptest::MessageRecorder::contains("cannot initialize socket"));

        // The same handler then serves a real connection.
        QTcpServer acceptor;
        QVERIFY(acceptor.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, acceptor.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(acceptor.waitForNewConnection(5000));
        QTcpSocket *accepted = acceptor.nextPendingConnection();
        const qintptr descriptor = ::dup(int(accepted->socketDescriptor()));
        delete accepted;
        handler->setBusy();
        QMetaObject::invokeMethod(
            handler, "handleConnection", Qt::QueuedConnection, Q_ARG(webnest::tSocketDescriptor, descriptor));
        client.write("GET /thread HTTP/1.1\r\n\r\n");
        const QByteArray response = httptest::readResponse(client);
        QCOMPARE(bodyOf(response), QByteArray::number(quintptr(handler->handlerThread()), 16));
        client.disconnectFromHost();
        QTRY_VERIFY(!handler->isBusy());
        delete handler;
    }

    void tlsFromSettingsFiles_data()
    {
        QTest::addColumn<QString>("certFile");
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("message");

        QTest::newRow("relative to the settings file")
            << "certs/server.crt"
            << "certs/server-rsa.key" << true << "HttpConnectionHandlerPool: SSL settings loaded";
        QTest::newRow("missing certificate")
            << "certs/none.crt"
            << "certs/server-rsa.key" << false << "HttpConnectionHandlerPool: cannot open sslCertFile";
        QTest::newRow("missing key") << "certs/server.crt"
                                     << "certs/none.key" << false
                                     << "HttpConnectionHandlerPool: cannot open sslKeyFile";
    }

    void tlsFromSettingsFiles()
    {
        QFETCH(QString, certFile);
        QFETCH(QString, keyFile);
        QFETCH(bool, tls);
        QFETCH(QString, message);

        Server server({ { "sslCertFile", certFile }, { "sslKeyFile", keyFile } }, QSslConfiguration(),
            QDir(testsupport::testRoot()).filePath("fallback.ini"));
        QVERIFY(httptest::MessageRecorder::contains(message));
        auto client = connectClient(server.port(), tls);
        QVERIFY(client);
        if (tls) {
            auto *ssl = static_cast<QSslSocket *>(client.get());
            QCOMPARE(ssl->peerCertificate(), certificate);
            QVERIFY(ssl->sessionProtocol() == QSsl::TlsV1_2 || ssl->sessionProtocol() == QSsl::TlsV1_3);
        }
        client->write("GET /thread HTTP/1.1\r\n\r\n");
        QVERIFY(httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK"));
    }

    void tlsOlderThan12IsRefused()
    {
        Server server({ { "sslCertFile", "certs/server.crt" }, { "sslKeyFile", "certs/server-rsa.key" } },
            QSslConfiguration(), QDir(testsupport::testRoot()).filePath("fallback.ini"));
        QSslSocket client;
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        client.setProtocol(QSsl::TlsV1_1);
        client.connectToHostEncrypted("127.0.0.1", server.port());
        QVERIFY(!client.waitForEncrypted(5000));
    }

    // What a client can negotiate, through both ways the pool gets its TLS setup: TLS 1.2 only with
    // ephemeral elliptic-curve keys and AEAD, TLS 1.3 with each of its suites.
    void tlsSuites_data()
    {
        QTest::addColumn<bool>("fromFiles");
        QTest::addColumn<QStringList>("client");
        QTest::addColumn<QString>("negotiated"); // empty: the handshake must fail

        struct Row
        {
            const char *name;
            QStringList client;
            const char *negotiated;
        };
        const QStringList tls12 { "-tls1_2", "-cipher" };
        const QStringList tls13 { "-tls1_3", "-ciphersuites" };
        const Row rows[] = {
            { "ECDHE AES-128-GCM", tls12 + QStringList("ECDHE-RSA-AES128-GCM-SHA256"),
                "ECDHE-RSA-AES128-GCM-SHA256" },
            { "ECDHE AES-256-GCM", tls12 + QStringList("ECDHE-RSA-AES256-GCM-SHA384"),
                "ECDHE-RSA-AES256-GCM-SHA384" },
            { "ECDHE ChaCha20-Poly1305", tls12 + QStringList("ECDHE-RSA-CHACHA20-POLY1305"),
                "ECDHE-RSA-CHACHA20-POLY1305" },
            { "TLS 1.3 AES-128-GCM", tls13 + QStringList("TLS_AES_128_GCM_SHA256"),
                "TLS_AES_128_GCM_SHA256" },
            { "TLS 1.3 AES-256-GCM", tls13 + QStringList("TLS_AES_256_GCM_SHA384"),
                "TLS_AES_256_GCM_SHA384" },
            { "TLS 1.3 ChaCha20-Poly1305", tls13 + QStringList("TLS_CHACHA20_POLY1305_SHA256"),
                "TLS_CHACHA20_POLY1305_SHA256" },
            { "static RSA with GCM", tls12 + QStringList("AES128-GCM-SHA256"), "" },
            { "every static RSA suite", tls12 + QStringList("kRSA:@SECLEVEL=0"), "" },
            { "ECDHE with CBC", tls12 + QStringList("ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"), "" },
            { "every other suite", tls12 + QStringList("ALL:!AESGCM:!CHACHA20:@SECLEVEL=0"), "" },
            { "every suite without ECDHE", tls12 + QStringList("ALL:!kECDHE:@SECLEVEL=0"), "" },
            { "finite-field DHE with GCM", tls12 + QStringList("DHE-RSA-AES256-GCM-SHA384"), "" },
            { "every PSK suite", tls12 + QStringList { "PSK", "-psk", "0102030405060708" }, "" },
        };
        for (const bool fromFiles : { false, true }) {
            for (const Row &row : rows) {
                QTest::addRow("%s, %s", fromFiles ? "settings files" : "handler", row.name)
                    << fromFiles << row.client << QString::fromLatin1(row.negotiated);
            }
        }
    }

    void tlsSuites()
    {
        QFETCH(bool, fromFiles);
        QFETCH(QStringList, client);
        QFETCH(QString, negotiated);
        QFile certFile(certDir + "/server.crt");
        QFile keyFile(certDir + "/server.key");
        QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
        const QSslConfiguration handlerTls = serverSslConfiguration(
            QSslCertificate(&certFile, QSsl::Pem), QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem));
        const QVariantMap files { { "sslCertFile", "certs/server.crt" },
            { "sslKeyFile", "certs/server-rsa.key" } };
        Server server(fromFiles ? files : QVariantMap(), fromFiles ? QSslConfiguration() : handlerTls,
            QDir(testsupport::testRoot()).filePath("suites.ini"));
        const auto result = testsupport::openssl(
            QStringList { "s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(server.port()) }
            + client);
        const QString out = QString::fromLatin1(result.out + result.err);
        if (negotiated.isEmpty())
            QVERIFY2(!result.ok(), qPrintable(out.right(800)));
        else
            QVERIFY2(result.ok() && out.contains("Cipher is " + negotiated), qPrintable(out.right(800)));
    }

    void bindFailureIsReported()
    {
        QTcpServer occupier;
        QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
        Server server({ { "port", occupier.serverPort() } });
        QVERIFY(!server.listening());
        QVERIFY(httptest::MessageRecorder::contains(
            QStringLiteral("HttpListener: Cannot bind on port %1").arg(occupier.serverPort())));
        QVERIFY(server.pool());
    }

    void destroyingTheListenerEndsConnections()
    {
        auto server = std::make_unique<Server>(QVariantMap {});
        auto client = connectClient(server->port(), false);
        QVERIFY(client);
        client->write("GET /thread HTTP/1.1\r\n\r\n");
        QVERIFY(httptest::readResponse(*client).startsWith("HTTP/1.1 200 OK"));
        server.reset();
        QVERIFY(client->state() != QAbstractSocket::ConnectedState || client->waitForDisconnected(5000));
        QVERIFY(httptest::MessageRecorder::contains("HttpListener: destroyed"));
    }
};

QTEST_GUILESS_MAIN(TestHttpListener)
#include "tst_httplistener.moc"
