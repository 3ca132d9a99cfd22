// The request parser fed through a real loopback socket, whole and in single bytes.

#include "HttpTestUtil.h"
#include "TestSupport.h"

#include "httpserver/HttpRequest.h"

#include <QSettings>
#include <QTemporaryFile>
#include <QtTest>

#include <memory>

using webnest::HttpRequest;

namespace {

// Entries come out in the map's key order, so the expected strings in the tables follow that
// order: "=c|a=|b=" puts the empty name first, and a repeated key such as x shows "x=2|x=1", with
// the value inserted last first.
QByteArray joinMap(const QMultiMap<QByteArray, QByteArray> &map)
{
    QByteArrayList pieces;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        pieces.append(it.key() + '=' + it.value());
    return pieces.join('|');
}

// The same joining for a map with one value per key, so a repeated key shows only the value the
// map kept, as in the cookie rows where "a=3|b=2" comes from two Cookie headers.
QByteArray joinMap(const QMap<QByteArray, QByteArray> &map)
{
    QByteArrayList pieces;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        pieces.append(it.key() + '=' + it.value());
    return pieces.join('|');
}

// A negative length means the Content-Length is the body's real size; passing a length lets a test
// declare a size that differs from the bytes sent, as multipartLimits does with 1001 declared and
// 0 sent. The boundary text is inserted verbatim, so a quoted boundary can be tested as well.
QByteArray multipartRequest(const QByteArray &boundaryHeader, const QByteArray &body, qint64 length = -1)
{
    return "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundaryHeader
        + "\r\nContent-Length: " + QByteArray::number(length < 0 ? body.size() : length) + "\r\n\r\n" + body;
}

} // namespace

// One loopback pair and one settings object serve every case. Both are set up once in
// initTestCase, and init resets limits and recorded messages before each case.
class TestHttpRequest : public QObject
{
    Q_OBJECT

private:
    // Each HttpRequest gets a raw pointer to these settings, so they must outlive every request
    // made in parse.
    std::unique_ptr<QSettings> settings;
    // Requests read from serverSide; send pushes bytes in from the other end of the same
    // connection.
    httptest::LoopbackPair pair;
    // This holds the bytes the most recent parse left unread on the server side. The bodies test
    // checks it to see where a request stopped consuming.
    qint64 leftover = 0;

    // Feeds `raw` to a new request, in pieces of `chunk` bytes (0: all at once), as the connection
    // handler does: readFromSocket while bytes are available and the request is not finished.
    std::unique_ptr<HttpRequest> parse(const QByteArray &raw, int chunk = 0)
    {
        // A fresh request is made for every call, so limits set with setLimits before parse apply
        // to it.
        auto request = std::make_unique<HttpRequest>(settings.get());
        // A chunk of 0 sends the whole input as one piece; qMax keeps the step at least 1 so the
        // loop can never stall on a zero step.
        const int step = chunk > 0 ? chunk : qMax(1, raw.size());
        // pending is the running total of bytes sent but not yet taken by the request. It starts
        // from whatever is already waiting on the socket.
        qint64 pending = pair.serverSide->bytesAvailable();
        for (int offset = 0; offset < raw.size(); offset += step) {
            const QByteArray piece = raw.mid(offset, step);
            pending += piece.size();
            // A failed send yields nullptr, which every caller's QVERIFY(request) turns into a
            // test failure.
            if (!pair.send(piece, pending))
                return nullptr;
            // readFromSocket is called repeatedly because one call need not take all available
            // bytes. The loop stops as soon as the request is complete or aborted, so bytes after
            // a request stay unread; the "bytes after the body" row relies on this.
            while (pair.serverSide->bytesAvailable() > 0 && request->getStatus() != HttpRequest::complete
                && request->getStatus() != HttpRequest::abort) {
                // Measuring before and after the call gives how much it consumed, which keeps
                // pending equal to the bytes still unread.
                const qint64 before = pair.serverSide->bytesAvailable();
                request->readFromSocket(pair.serverSide);
                pending -= before - pair.serverSide->bytesAvailable();
            }
            // Once the request is finished, no further pieces are sent. With chunked feeding,
            // leftover therefore counts only the bytes that were sent, which is why bodies checks
            // it only for whole input.
            if (request->getStatus() == HttpRequest::complete || request->getStatus() == HttpRequest::abort)
                break;
        }
        // Whatever the request did not take is counted and dropped so the next case starts clean.
        while (pair.serverSide->bytesAvailable() < pending && pair.serverSide->waitForReadyRead(200)) { }
        // The preceding wait lets every sent byte arrive (up to 200 ms per wait) before the count
        // is taken, so leftover is not too small.
        leftover = pair.serverSide->bytesAvailable();
        // Draining here keeps one case's surplus from becoming the start of the next case's
        // request.
        pair.serverSide->readAll();
        return request;
    }

    // Both keys are removed first so a limit from an earlier case never carries over. A value of 0
    // or less leaves the key absent, so the request's default applies, as the "default limit" row
    // needs.
    void setLimits(int maxRequestSize, int maxMultiPartSize)
    {
        settings->remove("maxRequestSize");
        settings->remove("maxMultiPartSize");
        if (maxRequestSize > 0)
            settings->setValue("maxRequestSize", QString::number(maxRequestSize));
        if (maxMultiPartSize > 0)
            settings->setValue("maxMultiPartSize", QString::number(maxMultiPartSize));
    }

private slots:
    // The recorder is installed once and captures log messages for the contains checks. beginGroup
    // puts every key setLimits writes under the listener group.
    void initTestCase()
    {
        httptest::MessageRecorder::install();
        settings = std::make_unique<QSettings>(
            QDir(testsupport::testRoot()).filePath("request.ini"), QSettings::IniFormat);
        settings->beginGroup("listener");
        QVERIFY(pair.open());
    }

    // Runs before each case: it clears both limits and forgets earlier messages, so contains sees
    // only this case's output.
    void init()
    {
        setLimits(0, 0);
        httptest::MessageRecorder::clear();
    }

    // Every case below becomes two rows, fed whole and one byte at a time, and both must give the
    // same result.
    void requestLine_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("rawPath");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("parameters");

        // Abort cases leave the fields empty, since requestLine returns right after checking the
        // log message.
        struct Case
        {
            const char *name;
            QByteArray raw;
            int status;
            QByteArray method, path, rawPath, version, parameters;
        };
        // In "broken escapes stay", %zz and a trailing %4 are kept as they are, %%41 keeps the
        // first percent and decodes %41 to A, and %2541 is decoded once to %41. A request without
        // its closing empty line stays in waitForHeader.
        const QList<Case> cases = {
            { "query and escapes", "GET /a%20b?x=1&y=%41+B HTTP/1.1\r\nHost: h\r\n\r\n",
                HttpRequest::complete, "GET", "/a b", "/a%20b", "HTTP/1.1", "x=1|y=A B" },
            { "two spaces after method", "GET  /a HTTP/1.1\r\n\r\n", HttpRequest::abort, "", "", "", "", "" },
            { "third part without HTTP", "GET /a FTP/1.0\r\n\r\n", HttpRequest::abort, "", "", "", "", "" },
            { "two parts", "GET /a\r\n\r\n", HttpRequest::abort, "", "", "", "", "" },
            { "four parts", "GET /a b HTTP/1.1\r\n\r\n", HttpRequest::abort, "", "", "", "", "" },
            { "empty lines before the request line", "\r\n\r\nDELETE /x HTTP/1.0\r\n\r\n",
                HttpRequest::complete, "DELETE", "/x", "/x", "HTTP/1.0", "" },
            { "names without values and empty parts", "GET /p?a&&b=&=c HTTP/1.1\r\n\r\n",
                HttpRequest::complete, "GET", "/p", "/p", "HTTP/1.1", "=c|a=|b=" },
            { "repeated name, most recent first", "GET /p?x=1&x=2 HTTP/1.1\r\n\r\n", HttpRequest::complete,
                "GET", "/p", "/p", "HTTP/1.1", "x=2|x=1" },
            { "broken escapes stay", "GET /p?p=%zz%4&q=%%41&r=%2541 HTTP/1.1\r\n\r\n", HttpRequest::complete,
                "GET", "/p", "/p", "HTTP/1.1", "p=%zz%4|q=%A|r=%41" },
            { "escaped names", "GET /%7euser?a%3Db=c%26d HTTP/1.1\r\n\r\n", HttpRequest::complete, "GET",
                "/~user", "/%7euser", "HTTP/1.1", "a=b=c&d" },
            { "incomplete without the empty line", "GET /a HTTP/1.1\r\nHost: h\r\n",
                HttpRequest::waitForHeader, "GET", "/a", "/a", "HTTP/1.1", "" },
        };
        // Each row name combines the case name with the feeding mode, for example "two
        // parts/bytewise".
        for (const Case &c : cases) {
            for (const int chunk : { 0, 1 }) {
                QTest::addRow("%s/%s", c.name, chunk ? "bytewise" : "whole")
                    << c.raw << chunk << c.status << c.method << c.path << c.rawPath << c.version
                    << c.parameters;
            }
        }
    }

    // Checks are layered by status. An abort checks only the logged message; waitForHeader checks
    // method, version and peer; only a complete request also checks path, raw path and parameters.
    void requestLine()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, chunk);
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, rawPath);
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, parameters);

        const auto request = parse(raw, chunk);
        QVERIFY(request);
        QCOMPARE(int(request->getStatus()), status);
        if (status == HttpRequest::abort) {
            QVERIFY(httptest::MessageRecorder::contains(
                "HttpRequest: received broken HTTP request, invalid first line"));
            return;
        }
        QCOMPARE(request->getMethod(), method);
        QCOMPARE(request->getVersion(), version);
        // The peer is the loopback address because the request reads from a real local socket.
        QCOMPARE(request->getPeerAddress(), QHostAddress(QHostAddress::LocalHost));
        if (status != HttpRequest::complete)
            return;
        QCOMPARE(request->getPath(), path);
        QCOMPARE(request->getRawPath(), rawPath);
        QCOMPARE(joinMap(request->getParameterMap()), parameters);
    }

    // For a repeated name, getParameter returns the value given last and getParameters lists
    // values newest first. Parameter names are case-sensitive, so y finds nothing while Y finds 3.
    void singleParameterLookups()
    {
        const auto request = parse("GET /p?x=1&x=2&Y=3 HTTP/1.1\r\n\r\n");
        QVERIFY(request);
        QCOMPARE(request->getParameter("x"), QByteArray("2"));
        QCOMPARE(request->getParameters("x"), QList<QByteArray>({ "2", "1" }));
        QCOMPARE(request->getParameter("y"), QByteArray());
        QCOMPARE(request->getParameter("Y"), QByteArray("3"));
    }

    // Header names match in any case and values are trimmed, while a colon inside the value is
    // kept. Continuation lines starting with space or tab are joined with single spaces, so "a",
    // "b" and "c" give "a b c".
    void headers_data()
    {
        QTest::addColumn<QByteArray>("headerLines");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("all");

        QTest::newRow("name in any case")
            << QByteArray("Content-Type: text/plain\r\n") << QByteArray("CONTENT-type")
            << QByteArray("text/plain") << QByteArray("text/plain");
        QTest::newRow("repeated header, most recent first")
            << QByteArray("X-A: 1\r\nx-a: 2\r\n") << QByteArray("X-A") << QByteArray("2")
            << QByteArray("2|1");
        QTest::newRow("value trimmed, colon in value")
            << QByteArray("Host:   h:80   \r\n") << QByteArray("host") << QByteArray("h:80")
            << QByteArray("h:80");
        QTest::newRow("continuation extends the header")
            << QByteArray("X-Long: a\r\n  b\r\n\tc\r\n") << QByteArray("x-long") << QByteArray("a b c")
            << QByteArray("a b c");
        QTest::newRow("line without a name before any header is ignored")
            << QByteArray(": nameless\r\nX-B: 1\r\n") << QByteArray("x-b") << QByteArray("1")
            << QByteArray("1");
        QTest::newRow("absent header")
            << QByteArray("X-B: 1\r\n") << QByteArray("X-C") << QByteArray() << QByteArray();
    }

    // Each row is parsed whole and byte by byte, to show that header lines split across reads give
    // the same map.
    void headers()
    {
        QFETCH(QByteArray, headerLines);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, all);

        for (const int chunk : { 0, 1 }) {
            const auto request = parse("GET / HTTP/1.1\r\n" + headerLines + "\r\n", chunk);
            QVERIFY(request);
            QCOMPARE(request->getStatus(), HttpRequest::complete);
            QCOMPARE(request->getHeader(name), value);
            QCOMPARE(request->getHeaders(name).join('|'), all);
        }
    }

    // A line whose name is empty adds nothing, so the header map stays empty.
    void nameOnlyLineIsNotAHeader()
    {
        const auto request = parse("GET / HTTP/1.1\r\n: nameless\r\n\r\n");
        QVERIFY(request);
        QCOMPARE(request->getStatus(), HttpRequest::complete);
        QVERIFY(request->getHeaderMap().isEmpty());
    }

    // The left column is the number of bytes still on the socket after a whole-input parse.
    // "Content-Length: 1x" or -5 means no body, so "xyz" leaves 3; a length of 2 before "abNEXT"
    // leaves 4.
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("parameters");
        QTest::addColumn<qint64>("left");

        // Without a Content-Type the body is still read as form data, and the bare name b gets an
        // empty value.
        QTest::newRow("form body without content type")
            << QByteArray("POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\na=1&b") << QByteArray("a=1&b")
            << QByteArray("a=1|b=") << qint64(0);
        QTest::newRow("urlencoded body joins the query")
            << QByteArray("POST /f?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
                          "charset=UTF-8\r\nContent-Length: 7\r\n\r\nx=%41+B")
            << QByteArray("x=%41+B") << QByteArray("q=1|x=A B") << qint64(0);
        // A JSON body is kept as the body but adds no parameters, so only the query's z=9 appears.
        QTest::newRow("json body gives no parameters") << QByteArray(
            "POST /sign?z=9 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
            "{\"a=1&b\":\"c=d\"}") << QByteArray("{\"a=1&b\":\"c=d\"}")
                                                       << QByteArray("z=9") << qint64(0);
        QTest::newRow("length not a number means no body")
            << QByteArray("POST /f HTTP/1.1\r\nContent-Length: 1x\r\n\r\nxyz") << QByteArray() << QByteArray()
            << qint64(3);
        QTest::newRow("negative length means no body")
            << QByteArray("POST /f HTTP/1.1\r\nContent-Length: -5\r\n\r\nxyz") << QByteArray() << QByteArray()
            << qint64(3);
        QTest::newRow("bytes after the body stay for the next request")
            << QByteArray("POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nabNEXT")
            << QByteArray("ab") << QByteArray() << qint64(4);
    }

    // A chunk of 7 splits the head and body at unaligned places. leftover is compared only for
    // whole input (see parse).
    void bodies()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, parameters);
        QFETCH(qint64, left);

        for (const int chunk : { 0, 1, 7 }) {
            const auto request = parse(raw, chunk);
            QVERIFY(request);
            QCOMPARE(request->getStatus(), HttpRequest::complete);
            QCOMPARE(request->getBody(), body);
            QCOMPARE(joinMap(request->getParameterMap()), parameters);
            if (chunk == 0)
                QCOMPARE(leftover, left);
        }
    }

    // A quoted value keeps its semicolon and loses its quotes, and a bare name gets an empty
    // value. Spaces around names and values are trimmed, empty parts are skipped, and for a
    // repeated name the later cookie wins.
    void cookies_data()
    {
        QTest::addColumn<QByteArray>("headerLines");
        QTest::addColumn<QByteArray>("cookies");

        QTest::newRow("quoted semicolon and bare name")
            << QByteArray("Cookie: a=1; b=\"x;y\"; c\r\n") << QByteArray("a=1|b=x;y|c=");
        QTest::newRow("later header wins")
            << QByteArray("Cookie: a=1; b=2\r\nCookie: a=3\r\n") << QByteArray("a=3|b=2");
        QTest::newRow("later cookie in one header wins")
            << QByteArray("cookie: s = 1 ;s=2;;\r\n") << QByteArray("s=2");
    }

    // Cookie headers are taken out of the header map, while a header after them is still stored.
    void cookies()
    {
        QFETCH(QByteArray, headerLines);
        QFETCH(QByteArray, cookies);

        const auto request = parse("GET / HTTP/1.1\r\n" + headerLines + "X-After: 1\r\n\r\n");
        QVERIFY(request);
        QCOMPARE(request->getStatus(), HttpRequest::complete);
        QCOMPARE(joinMap(request->getCookieMap()), cookies);
        QCOMPARE(request->getHeader("Cookie"), QByteArray());
        QCOMPARE(request->getHeader("X-After"), QByteArray("1"));
    }

    // Worked sizes: the line is 5 + 184 + 11 = 200 bytes, and "X: 1234567890123\r\n" adds 18, and
    // the closing CRLF adds 2, which gives exactly 220. One more digit gives 221, over the limit.
    void sizeLimits_data()
    {
        QTest::addColumn<int>("maxRequestSize");
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        const QByteArray line = "GET /" + QByteArray(200 - 16, 'a') + " HTTP/1.1\r\n"; // 200 bytes
        QVERIFY(line.size() == 200);
        QTest::newRow("default limit, long request line")
            << 0 << ("GET /" + QByteArray(16000, 'a') + " HTTP/1.1\r\n\r\n") << int(HttpRequest::abort)
            << "HttpRequest: received too many bytes";
        QTest::newRow("request line over the limit")
            << 199 << line << int(HttpRequest::abort) << "HttpRequest: received too many bytes";
        QTest::newRow("line and headers exactly at the limit")
            << 220 << (line + "X: 1234567890123\r\n\r\n") << int(HttpRequest::complete) << "";
        QTest::newRow("headers one byte over the limit")
            << 220 << (line + "X: 12345678901234\r\n\r\n") << int(HttpRequest::abort)
            << "HttpRequest: received too many bytes";
        // Bytes with no line end still count toward the limit: 16 + 3 + 400 is far above 220. Bare
        // line feeds count the same way.
        QTest::newRow("endless header line without line end")
            << 220 << ("GET / HTTP/1.1\r\nX: " + QByteArray(400, 'x')) << int(HttpRequest::abort)
            << "HttpRequest: received too many bytes";
        QTest::newRow("endless run of bare line feeds")
            << 220 << ("GET / HTTP/1.1\r\nX: " + QByteArray(400, '\n')) << int(HttpRequest::abort)
            << "HttpRequest: received too many bytes";
        // Only the head is sent: the refusal must come before any body byte arrives.
        QTest::newRow("declared body over the limit, refused before it is sent")
            << 220 << QByteArray("POST / HTTP/1.1\r\nContent-Length: 200\r\n\r\n") << int(HttpRequest::abort)
            << "HttpRequest: expected body is too large";
        // With no limit set, the default still refuses a declared length of 2147483647 before any
        // body arrives.
        QTest::newRow("huge declared body")
            << 0 << QByteArray("POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n")
            << int(HttpRequest::abort) << "HttpRequest: expected body is too large";
        // The head is 17 + 20 + 2 = 39 bytes and the body is 21, which totals 60. The head and
        // body count together, and a request exactly at the limit completes.
        QTest::newRow("body exactly at the limit")
            << 60 << QByteArray("POST / HTTP/1.1\r\nContent-Length: 21\r\n\r\n" + QByteArray(21, 'b'))
            << int(HttpRequest::complete) << "";
    }

    // Only maxRequestSize varies here; maxMultiPartSize is left at its default.
    void sizeLimits()
    {
        QFETCH(int, maxRequestSize);
        QFETCH(QByteArray, raw);
        QFETCH(int, status);
        QFETCH(QString, message);

        setLimits(maxRequestSize, 0);
        const auto request = parse(raw);
        QVERIFY(request);
        QCOMPARE(int(request->getStatus()), status);
        if (!message.isEmpty())
            QVERIFY2(httptest::MessageRecorder::contains(message), qPrintable(message));
    }

    // The multipart limit of 400000 leaves room for a body holding a 70000-byte line.
    void multipartFieldsAndFiles()
    {
        setLimits(0, 400000);
        // The length 23 is needed because the text starts with a NUL. The bytes hold a CRLF
        // followed by a line that looks like a boundary, and the part must still be stored byte
        // for byte.
        const QByteArray binary
            = QByteArray("\x00\x01\r\n--notTheBoundary\r\n\xff", 23) + QByteArray(3, '\0');
        // A 70000-byte line, more than 65536, with a CRLF inside it must reach the uploaded file
        // whole.
        const QByteArray longLine = QByteArray(70000, 'L') + "\r\nend";
        // The preamble before the first boundary is skipped. Neither the part without a name nor
        // the attachment part adds a parameter, which the size check of 3 and the "ignoring
        // unsupported content part" message confirm.
        const QByteArray body = "preamble\r\n"
                                "--XyZ\r\n"
                                "Content-Disposition: form-data; name=\"title\"\r\n"
                                "\r\n"
                                "first line\r\nsecond line\r\n"
                                "--XyZ\r\n"
                                "Content-Disposition: form-data; name=\"doc\"; filename=\"a.bin\"\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "\r\n"
            + binary
            + "\r\n"
              "--XyZ\r\n"
              "Content-Disposition: form-data; name=\"long\"; filename=\"long.txt\"\r\n"
              "\r\n"
            + longLine
            + "\r\n"
              "--XyZ\r\n"
              "Content-Disposition: form-data\r\n"
              "\r\n"
              "a part without a name\r\n"
              "--XyZ\r\n"
              "Content-Disposition: attachment; name=\"ignored\"\r\n"
              "\r\n"
              "x\r\n"
              "--XyZ--\r\n";
        // The temp-file list before parsing lets each pass prove that destroying the request
        // removes its uploaded files.
        const QStringList before = httptest::tempFiles();
        // The boundary is given both bare and quoted; both must split the body at --XyZ.
        for (const QByteArray &boundaryHeader : { QByteArray("XyZ"), QByteArray("\"XyZ\"") }) {
            // Whole input, and 4096-byte pieces that cut the long line and the binary part across
            // reads.
            for (const int chunk : { 0, 4096 }) {
                auto request = parse(multipartRequest(boundaryHeader, body), chunk);
                QVERIFY(request);
                QCOMPARE(request->getStatus(), HttpRequest::complete);
                QCOMPARE(request->getParameter("title"), QByteArray("first line\r\nsecond line"));
                // For a file part, the parameter's value is the file name, not the content.
                QCOMPARE(request->getParameter("doc"), QByteArray("a.bin"));
                QCOMPARE(request->getParameter("long"), QByteArray("long.txt"));
                QCOMPARE(request->getParameter("ignored"), QByteArray());
                QCOMPARE(request->getParameterMap().size(), 3);
                QTemporaryFile *doc = request->getUploadedFile("doc");
                QVERIFY(doc);
                QCOMPARE(doc->readAll(), binary);
                QTemporaryFile *longFile = request->getUploadedFile("long");
                QVERIFY(longFile);
                QCOMPARE(longFile->readAll(), longLine);
                // A plain field has no uploaded file.
                QVERIFY(!request->getUploadedFile("title"));
                QVERIFY(QFile::exists(doc->fileName()));
                // Resetting destroys the request, and with it the temp files, which the following
                // comparison checks.
                request.reset();
                QCOMPARE(httptest::tempFiles(), before);
            }
        }
        QVERIFY(httptest::MessageRecorder::contains("HttpRequest: ignoring unsupported content part"));
    }

    // Every broken body here still ends as complete. Fields and files without a proper end add no
    // parameters, and only some rows log a message.
    void multipartBroken_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("parameters");
        QTest::addColumn<QString>("message");

        QTest::newRow("no closing boundary after a file") << QByteArray(
            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\ndata\r\nmore\r\n")
                                                          << QByteArray() << "";
        QTest::newRow("no closing boundary after a field")
            << QByteArray("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue") << QByteArray()
            << "";
        QTest::newRow("headers never end")
            << QByteArray("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n") << QByteArray() << "";
        QTest::newRow("file part without content")
            << QByteArray(
                   "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n--B--\r\n")
            << QByteArray() << "HttpRequest: format error, unexpected end of file data";
        // Both file names are kept as parameters, newest first, but the uploaded file for f holds
        // only the second part's content.
        QTest::newRow("same file field twice keeps the last") << QByteArray(
            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"1\"\r\n\r\none\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"2\"\r\n\r\ntwo\r\n--B--\r\n")
                                                              << QByteArray("f=2|f=1") << "";
        QTest::newRow("only a closing boundary") << QByteArray("--B--\r\n") << QByteArray() << "";
        // 3000 dashes contain no usable boundary and yield no parameters.
        QTest::newRow("garbage") << QByteArray(3000, '-') << QByteArray() << "";
    }

    // Each row must also leave no temp files behind once the request is gone.
    void multipartBroken()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, parameters);
        QFETCH(QString, message);

        const QStringList before = httptest::tempFiles();
        auto request = parse(multipartRequest("B", body));
        QVERIFY(request);
        QCOMPARE(request->getStatus(), HttpRequest::complete);
        QCOMPARE(joinMap(request->getParameterMap()), parameters);
        // Only the duplicate-file row expects parameters starting with "f=2", so only that row
        // checks the kept file's content.
        if (parameters.startsWith("f=2")) {
            QVERIFY(request->getUploadedFile("f"));
            QCOMPARE(request->getUploadedFile("f")->readAll(), QByteArray("two"));
        }
        if (!message.isEmpty())
            QVERIFY(httptest::MessageRecorder::contains(message));
        request.reset();
        QCOMPARE(httptest::tempFiles(), before);
    }

    // A declared 1001 exceeds the 1000-byte multipart limit and is refused on the head alone. A
    // declared 1000 passes that check, yet the request still aborts once the 1000 bytes have been
    // received.
    void multipartLimits_data()
    {
        QTest::addColumn<qint64>("declared");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("message");

        QTest::newRow("declared above the limit, refused before the body")
            << qint64(1001) << 0 << "HttpRequest: expected multipart body is too large";
        QTest::newRow("declared at the limit, refused once received")
            << qint64(1000) << 1000 << "HttpRequest: received too many multipart bytes";
    }

    // The declared size is passed separately so the Content-Length can differ from the bytes sent.
    void multipartLimits()
    {
        QFETCH(qint64, declared);
        QFETCH(int, sent);
        QFETCH(QString, message);

        setLimits(0, 1000);
        const QStringList before = httptest::tempFiles();
        auto request = parse(multipartRequest("B", QByteArray(sent, 'x'), declared));
        QVERIFY(request);
        QCOMPARE(request->getStatus(), HttpRequest::abort);
        QVERIFY(httptest::MessageRecorder::contains(message));
        request.reset();
        QCOMPARE(httptest::tempFiles(), before);
    }

    // Worked size: 5 + 42 + 2 header bytes, 800 value bytes and a 9-byte closing boundary make 858
    // bytes, under 1000, so the request completes.
    void multipartBelowLimitCompletes()
    {
        setLimits(0, 1000);
        const QByteArray body = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
            + QByteArray(800, 'v') + "\r\n--B--\r\n";
        const auto request = parse(multipartRequest("B", body));
        QVERIFY(request);
        QCOMPARE(request->getStatus(), HttpRequest::complete);
        QCOMPARE(request->getParameter("a"), QByteArray(800, 'v'));
    }

    // Decoding works on bytes with no character set. A plus becomes a space only when it is not
    // escaped, and a plus right after a failed escape still becomes a space, as "%+1" giving "% 1"
    // shows.
    void urlDecode_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("decoded");

        QTest::newRow("plus and escapes") << QByteArray("a+b%41%62") << QByteArray("a bAb");
        QTest::newRow("escaped percent is not decoded twice") << QByteArray("%2541") << QByteArray("%41");
        QTest::newRow("percent at the end") << QByteArray("abc%") << QByteArray("abc%");
        QTest::newRow("one digit at the end") << QByteArray("abc%4") << QByteArray("abc%4");
        QTest::newRow("not hexadecimal") << QByteArray("%zz%-1%+1") << QByteArray("%zz%-1% 1");
        QTest::newRow("bytes, no character set") << QByteArray("%D0%B9%00") << QByteArray("\xd0\xb9\x00", 3);
        QTest::newRow("escaped plus stays a plus") << QByteArray("%2B+") << QByteArray("+ ");
    }

    // urlDecode is static, so it needs no socket or request.
    void urlDecode()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, decoded);
        QCOMPARE(HttpRequest::urlDecode(source), decoded);
    }
};

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
