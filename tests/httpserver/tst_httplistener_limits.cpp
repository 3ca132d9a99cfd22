// The listener's limits on loopback: connection and header limits, time-outs for silent and slow
// clients, and how the pool hands out, frees and cleans up its handlers.

#include "ListenerTest.h"

using namespace listenertest;

class TestHttpListenerLimits : public ListenerTest
{
    Q_OBJECT

private slots:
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
};

QTEST_GUILESS_MAIN(TestHttpListenerLimits)
#include "tst_httplistener_limits.moc"
