// The listener, its pool and the connection handlers on loopback, plain and TLS, with raw clients:
// requests and answers, framing, refused requests, uploads and TLS settings.

#include "ListenerTest.h"

using namespace listenertest;

class TestHttpListener : public ListenerTest
{
    Q_OBJECT

private slots:
    void answersRequests_data() { addTransportRows(); }

    // Over both transports, checks the certificate and a TLS 1.2 or 1.3 session, then one parsed
    // request: %41 and + in the query decode to "A b", the quoted cookie value keeps its
    // semicolon, and the 9-byte JSON body comes back whole.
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

    // Equal thread addresses on successive requests show that one connection handler serves the
    // whole keep-alive connection.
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
        // bodyOf leaves the chunk framing in place, so the raw chunks of the "/parts" answer are
        // compared.
        QCOMPARE(bodyOf(fourth), QByteArray("2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"));
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        // Only one handler was ever needed for this single connection.
        QCOMPARE(server.pool()->size(), 1);
    }

    // Each row gives the exact bytes of the answer and whether the server then closes.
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
            // An HTTP/1.0 client gets no chunks: the two parts go out unframed and the close ends
            // the body.
            QTest::addRow("%s: HTTP/1.0 closes", transport)
                << tls << QByteArray("GET /parts HTTP/1.0\r\n\r\n")
                << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc") << true;
            // A single-piece answer to HTTP/1.0 gets a Content-Length and still closes.
            QTest::addRow("%s: HTTP/1.0 one piece closes", transport)
                << tls << QByteArray("GET /default HTTP/1.0\r\n\r\n")
                << QByteArray(
                       "HTTP/1.1 501 not implemented\r\nConnection: close\r\nContent-Length: 19\r\n\r\n"
                       "501 not implemented")
                << true;
        }
        // The header name and its value are both matched regardless of case.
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
        // An exception before anything was sent becomes a 500 with an empty body, keeping the
        // header set before the throw.
        QTest::newRow("throwing handler before the head")
            << false << QByteArray("GET /throw HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 500 internal server error\r\nContent-Length: 0\r\nX-Before: 1\r\n\r\n")
            << false;
        // Once a part was sent the status stays 200; the chunked body is just ended with the last
        // chunk.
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

    // Closing rows read to the close and compare every byte; the others read one answer and then
    // send a second request to prove the connection still works.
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
        // The log texts are matched exactly as the server writes them, spelling included.
        if (request.contains("/throw"))
            QVERIFY(
                httptest::MessageRecorder::contains("An uncatched exception occured in the request handler"));
        if (request.contains("/default"))
            QVERIFY(httptest::MessageRecorder::contains(
                "HttpRequestHandler: you need to override the service() function"));
    }

    // All rows are run with maxRequestSize 1000 and maxMultiPartSize 4000 and must end in
    // answer413.
    void refusedRequests_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("request");

        QTest::newRow("request line over maxRequestSize")
            << false << QByteArray("GET /" + QByteArray(3000, 'a') + " HTTP/1.1\r\n\r\n");
        QTest::newRow("request line over maxRequestSize, TLS")
            << true << QByteArray("GET /" + QByteArray(3000, 'a') + " HTTP/1.1\r\n\r\n");
        // Each 50-byte string becomes 25 six-byte "X: y\r\n" lines (150 bytes), repeated 60 times:
        // 9000 bytes of headers, far over 1000.
        QTest::newRow("headers over maxRequestSize")
            << false
            << QByteArray("GET / HTTP/1.1\r\n" + QByteArray(50, 'h').replace("hh", "X: y\r\n").repeated(60)
                   + "\r\n");
        // Only the head is sent; the answer must not wait for the body.
        QTest::newRow("declared body over maxRequestSize")
            << false << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
        // A declared size of 5000 exceeds the 4000 allowed for multipart bodies.
        QTest::newRow("declared multipart body over maxMultiPartSize")
            << false
            << QByteArray("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: 5000\r\n\r\n");
        // Two spaces after the method make the request line unparsable.
        QTest::newRow("broken request line") << false << QByteArray("GET  / HTTP/1.1\r\n\r\n");
        QTest::newRow("not HTTP at all") << false << QByteArray("\x16\x03\x01 binary junk\r\n\r\n");
    }

    // Besides the exact answer and the close, busyCount dropping back to 0 shows the handler was
    // freed for further connections.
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

    // Each row leaves the server mid-work: 400 of 900 declared body bytes, 50000 of 90000
    // multipart bytes inside a file part, or while the 64 MiB answer is being sent.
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

    // Waits until a handler is busy with the request, gives it 100 ms more, then aborts;
    // afterwards the handler must be freed, every temporary file gone, and a new client still
    // answered.
    void clientLeavesEarly()
    {
        QFETCH(QByteArray, request);
        const QStringList before = httptest::tempFiles();
        // 100000 allows the 90000-byte multipart declaration, so the upload really starts before
        // the client leaves.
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

    // The file content holds a line end and 100 NUL bytes, so parsing must keep them; the hash of
    // the stored file must match it exactly.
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
        // The answer lists the file field first and the note field last.
        QVERIFY(answer.endsWith("note=hello\n"));
        const int tmpAt = answer.indexOf("tmp:") + 4;
        const QString tempName = QString::fromUtf8(answer.mid(tmpAt, answer.indexOf('\n', tmpAt) - tmpAt));
        // Retried, since the temporary file may be deleted only after the answer has been sent.
        QTRY_VERIFY(!QFile::exists(tempName));
    }

    // Paths are relative to fallback.ini in the test root, where the certs folder is; a missing
    // certificate or key leaves a plain listener that still answers.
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

    // The handler's configuration is null, so the TLS setup can only come from the settings file.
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

    // A client limited to TLS 1.1 must not complete the handshake with the TLS setup from the
    // settings files.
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

    // The handler path builds its configuration with serverSslConfiguration from the PEM key; the
    // settings path reads the traditional-form key; openssl s_client then tries the row's protocol
    // and suites.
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
        // Both output streams are searched for "Cipher is <name>"; a failure shows the last 800
        // characters.
        const QString out = QString::fromLatin1(result.out + result.err);
        if (negotiated.isEmpty())
            QVERIFY2(!result.ok(), qPrintable(out.right(800)));
        else
            QVERIFY2(result.ok() && out.contains("Cipher is " + negotiated), qPrintable(out.right(800)));
    }

    // An occupied port makes bind fail: the listener reports it in the log and is not listening,
    // yet its pool is still created.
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

    // Resetting the pointer runs the Server destructor, which deletes the listener on its thread;
    // the open client must then be disconnected within 5 s.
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
