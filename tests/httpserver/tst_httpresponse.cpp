// The response writer on a real loopback socket, compared byte for byte, and the cookie type.

#include "HttpTestUtil.h"

#include "httpserver/HttpCookie.h"
#include "httpserver/HttpResponse.h"

#include <QElapsedTimer>
#include <QtTest>

using webnest::HttpCookie;
using webnest::HttpResponse;

// Qt Test fixture: each private slot is one test, and each slot ending in _data supplies the named
// rows that the slot of the same base name fetches with QFETCH.
class TestHttpResponse : public QObject
{
    Q_OBJECT

private:
    // Runs the steps on a response over a fresh connection and returns what the client received.
    // Steps: "H name value" header, "K cookie-text" cookie, "S code text" status,
    // "W0 data" part, "W1 data" last part, "R url" redirect.
    static QByteArray run(const QByteArrayList &steps, bool *sentLastPart = nullptr)
    {
        // When the loopback connection cannot be opened, the returned text matches no expected
        // wire form, so the comparison fails instead of the test crashing.
        httptest::LoopbackPair pair;
        if (!pair.open())
            return "no connection";
        {
            // The response lives in an inner block so that it is destroyed before the server side
            // is drained and disconnected below; anything its destructor still sends is part of
            // what the client receives.
            HttpResponse response(pair.serverSide);
            for (const QByteArray &step : steps) {
                // The step kind is the text before the first space and the rest follows that
                // space, e.g. "H Content-Type text/plain" gives kind "H" and rest "Content-Type
                // text/plain"; for "W1 " the rest is empty, which writes an empty last part.
                const QByteArray kind = step.left(step.indexOf(' '));
                const QByteArray rest = step.mid(kind.size() + 1);
                if (kind == "H") {
                    const int space = rest.indexOf(' ');
                    // Splitting at the first space keeps spaces in the value, so "Content-Type
                    // text/plain" sets header Content-Type to "text/plain".
                    response.setHeader(rest.left(space), rest.mid(space + 1));
                } else if (kind == "K") {
                    response.setCookie(HttpCookie(rest));
                } else if (kind == "S") {
                    const int space = rest.indexOf(' ');
                    // Same split for the status: "299 odd text" gives code 299 and reason text
                    // "odd text".
                    response.setStatus(rest.left(space).toInt(), rest.mid(space + 1));
                } else if (kind == "W0") {
                    response.write(rest, false);
                } else if (kind == "W1") {
                    response.write(rest, true);
                } else if (kind == "R") {
                    response.redirect(rest);
                }
            }
            // Read while the response still exists, after every step has run.
            if (sentLastPart)
                *sentLastPart = response.hasSentLastPart();
        }
        // Flush whatever the server socket still holds, each wait up to 5 s; the loop ends when
        // nothing is left or a wait fails.
        while (pair.serverSide->bytesToWrite() > 0 && pair.serverSide->waitForBytesWritten(5000)) { }
        // The disconnect is what lets the client loop below end once all data has arrived.
        pair.serverSide->disconnectFromHost();
        QByteArray received;
        // Keep reading while new data arrives within 2 s or bytes are already buffered; after the
        // server has disconnected and everything is read, both are false.
        while (pair.client->waitForReadyRead(2000) || pair.client->bytesAvailable())
            received.append(pair.client->readAll());
        return received;
    }

private slots:
    // Installed once for the whole run, so later tests can look for logged messages.
    void initTestCase() { httptest::MessageRecorder::install(); }

    void wireForm_data()
    {
        QTest::addColumn<QByteArrayList>("steps");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("lastPart");

        // A single last write knows its full size, so it is sent with Content-Length and no
        // chunking.
        QTest::newRow("one piece") << QByteArrayList { "W1 abc" }
                                   << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") << true;
        // A write that is not the last switches the body to chunked form: hex size, CRLF, data,
        // CRLF per part, then the terminating "0\r\n\r\n".
        QTest::newRow("parts are chunked")
            << QByteArrayList { "W0 ab", "W1 c" }
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n")
            << true;
        // 26 bytes are written as "1a" in lower case; the empty last part adds no data chunk, only
        // the terminator.
        QTest::newRow("chunk length in lower-case hexadecimal")
            << QByteArrayList { "W0 abcdefghijklmnopqrstuvwxyz", "W1 " }
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                          "chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n")
            << true;
        // With Connection Close the parts are sent raw, without length or chunking, since the end
        // of the body is the end of the connection.
        QTest::newRow("parts with Connection Close are not framed")
            << QByteArrayList { "H Connection Close", "W0 ab", "W1 c" }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nabc") << true;
        // The Connection header is recognized whatever the case of its name and value; the header
        // itself is sent exactly as set.
        QTest::newRow("lower-case connection header counts too")
            << QByteArrayList { "H connection close", "W0 ab", "W1 c" }
            << QByteArray("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nabc") << true;
        QTest::newRow("keep-alive connection header still chunks")
            << QByteArrayList { "H Connection keep-alive", "W0 ab", "W1 " }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: "
                          "chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n")
            << true;
        // Headers go out sorted by the bytes of their names, and Content-Length takes its sorted
        // place among them: "Access-…" < "Content-Length" < "Content-Type".
        QTest::newRow("headers in byte order of their names")
            << QByteArrayList { "H Content-Type text/plain", "H Access-Control-Allow-Origin *", "W1 x" }
            << QByteArray("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 1\r\n"
                          "Content-Type: text/plain\r\n\r\nx")
            << true;
        QTest::newRow("empty last part")
            << QByteArrayList { "W1 " } << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << true;
        // redirect sends 303 See Other with a Location header and the 8-byte body "Redirect", and
        // counts as the last part.
        QTest::newRow("redirect")
            << QByteArrayList { "R /x" }
            << QByteArray("HTTP/1.1 303 See Other\r\nContent-Length: 8\r\nLocation: /x\r\n\r\nRedirect")
            << true;
        QTest::newRow("status text as given")
            << QByteArrayList { "S 299 odd text", "W1 " }
            << QByteArray("HTTP/1.1 299 odd text\r\nContent-Length: 0\r\n\r\n") << true;
        // Setting a name again replaces its value, but names are compared byte for byte, so "x-a"
        // is a separate header; upper-case letters sort before lower-case ones.
        QTest::newRow("header replaced, names case-sensitive")
            << QByteArrayList { "H X-A 1", "H X-A 2", "H x-a 3", "W1 " }
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: 2\r\nx-a: 3\r\n\r\n") << true;
        // Cookies follow all headers, sorted by name; a second cookie of the same name replaces
        // the first (a=3 wins), the nameless one is not sent, and each gets "; Version=1".
        QTest::newRow("cookies after the headers, by name")
            << QByteArrayList { "K b=2; Path=/", "K a=1", "K =nameless", "K a=3; HttpOnly", "H Z 1", "W1 " }
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nZ: 1\r\nSet-Cookie: a=3; HttpOnly; Version=1\r\n"
                   "Set-Cookie: b=2; Path=/; Version=1\r\n\r\n")
            << true;
        // The first write sends the head, so the header, status and cookie set afterwards never
        // reach the wire.
        QTest::newRow("changes after the head are lost")
            << QByteArrayList { "W0 a", "H X-Late 1", "S 500 late", "K late=1", "W1 b" }
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n")
            << true;
        // Without a last part the terminating chunk is missing and hasSentLastPart stays false.
        QTest::newRow("head without last part")
            << QByteArrayList { "W0 ab" }
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n") << false;

        const QByteArray big(100000, 'q');
        // 100000 bytes in one last write: the length is written in decimal.
        QTest::newRow("large body in one piece")
            << QByteArrayList { "W1 " + big }
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big) << true;
        // Each 100000-byte part is framed with its size in hex, 0x186a0.
        QTest::newRow("large parts") << QByteArrayList { "W0 " + big, "W1 " + big }
                                     << QByteArray(
                                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n"
                                            + big + "\r\n186a0\r\n" + big + "\r\n0\r\n\r\n")
                                     << true;
    }

    void wireForm()
    {
        QFETCH(QByteArrayList, steps);
        QFETCH(QByteArray, wire);
        QFETCH(bool, lastPart);

        bool sentLastPart = false;
        QCOMPARE(run(steps, &sentLastPart), wire);
        QCOMPARE(sentLastPart, lastPart);
    }

    void writesAfterCloseAreHarmless()
    {
        httptest::LoopbackPair pair;
        QVERIFY(pair.open());
        HttpResponse response(pair.serverSide);
        // The server socket is closed before anything is written.
        pair.serverSide->close();
        QVERIFY(!response.isConnected());
        response.write("ab", false);
        // A 200000-byte last part on the closed socket must not fail or block.
        response.write(QByteArray(200000, 'x'), true);
        // The last part still counts as sent even though nothing reached the client.
        QVERIFY(response.hasSentLastPart());
        pair.client->waitForReadyRead(200);
        // After a 200 ms wait the client has received nothing at all.
        QCOMPARE(pair.client->bytesAvailable(), qint64(0));
    }

    // A client that stops reading can hold a writer only for the write time-out.
    void clientThatStopsReadingIsDropped()
    {
        httptest::LoopbackPair pair;
        QVERIFY(pair.open());
        // A one-byte read buffer makes the client stop taking data, so the server's writes back
        // up.
        pair.client->setReadBufferSize(1);
        HttpResponse response(pair.serverSide);
        // 300 ms is the longest a write may wait on a client that takes nothing.
        response.setWriteTimeout(300);
        QElapsedTimer timer;
        timer.start();
        // Up to 64 slices of 1 MiB; the loop stops as soon as the response reports the connection
        // gone.
        const QByteArray slice(1 << 20, 'z');
        for (int i = 0; i < 64 && response.isConnected(); ++i)
            response.write(slice, false);
        QVERIFY2(!response.isConnected(), "the writer never gave up");
        // The whole run must end well before 5 s, so the writer gives up soon after its time-out;
        // the elapsed time is printed on failure.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(
            httptest::MessageRecorder::contains("HttpResponse: client does not read, connection aborted"));
    }

    void cookieText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");

        // Arguments are name, value, max age, path, comment, domain, secure, HttpOnly; max age 0
        // and empty texts add no attribute.
        QTest::newRow("name value path") << HttpCookie("a", "1", 0, "/", "", "", false, false).toByteArray()
                                         << QByteArray("a=1; Path=/; Version=1");
        // Attributes are always rendered in this order: Comment, Domain, Max-Age, Path, Secure,
        // HttpOnly, Version.
        QTest::newRow("every attribute")
            << HttpCookie("n", "v", 60, "/p", "c", "d.example", true, true).toByteArray()
            << QByteArray(
                   "n=v; Comment=c; Domain=d.example; Max-Age=60; Path=/p; Secure; HttpOnly; Version=1");
        // Only a max age of 0 is left out; -1 is rendered.
        QTest::newRow("negative max age is sent")
            << HttpCookie("n", "", -1, "", "", "", false, false).toByteArray()
            << QByteArray("n=; Max-Age=-1; Version=1");
        // A default cookie still renders the "=" between its empty name and value.
        QTest::newRow("default") << HttpCookie().toByteArray() << QByteArray("=; Version=1");
        // A parsed Version is kept rather than reset to 1, and the attributes come out in the
        // fixed render order, not in the order read.
        QTest::newRow("parsed and rendered again")
            << HttpCookie(QByteArray("x=y; Version=2; Domain=h; Secure")).toByteArray()
            << QByteArray("x=y; Domain=h; Secure; Version=2");
    }

    void cookieText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(text, expected);
    }

    void cookieParse_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("maxAge");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("httpOnly");

        // Attributes may come in any order after the first name=value pair.
        QTest::newRow("attributes") << QByteArray("a=1; Path=/; Secure; Max-Age=60") << QByteArray("a")
                                    << QByteArray("1") << QByteArray("/") << 60 << true << false;
        // Quotes protect the semicolon inside the value and are removed from it.
        QTest::newRow("quoted value with semicolon")
            << QByteArray("b=\"x;y\"; HttpOnly") << QByteArray("b") << QByteArray("x;y") << QByteArray() << 0
            << false << true;
        // A Max-Age that is not a number leaves the max age at 0.
        QTest::newRow("max age not a number") << QByteArray("c=3; Max-Age=soon") << QByteArray("c")
                                              << QByteArray("3") << QByteArray() << 0 << false << false;
        // Only the first pair is the cookie; a later unknown pair is dropped (and logged, as a
        // later test checks).
        QTest::newRow("second pair ignored") << QByteArray("d=4; e=5") << QByteArray("d") << QByteArray("4")
                                             << QByteArray() << 0 << false << false;
        // The first pair is always the name, even when it is spelled like an attribute; "f=6" is
        // then an unknown pair, so the path stays empty.
        QTest::newRow("attribute names are case-sensitive")
            << QByteArray("path=/x; f=6") << QByteArray("path") << QByteArray("/x") << QByteArray() << 0
            << false << false;
        // Name and value are trimmed and split at the first '=', so the value keeps its later
        // equals signs.
        QTest::newRow("value keeps its equals signs")
            << QByteArray(" g = a=b ") << QByteArray("g") << QByteArray("a=b") << QByteArray() << 0 << false
            << false;
    }

    void cookieParse()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, path);
        QFETCH(int, maxAge);
        QFETCH(bool, secure);
        QFETCH(bool, httpOnly);

        const HttpCookie cookie(source);
        QCOMPARE(cookie.getName(), name);
        QCOMPARE(cookie.getValue(), value);
        QCOMPARE(cookie.getPath(), path);
        QCOMPARE(cookie.getMaxAge(), maxAge);
        QCOMPARE(cookie.getSecure(), secure);
        QCOMPARE(cookie.getHttpOnly(), httpOnly);
    }

    void unknownSecondPairIsReported()
    {
        // Cleared first so that only the message from this cookie can satisfy the check.
        httptest::MessageRecorder::clear();
        const HttpCookie cookie(QByteArray("d=4; e=5"));
        QVERIFY(httptest::MessageRecorder::contains("HttpCookie: Ignoring unknown e=5"));
    }

    void splitCSV_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArrayList>("pieces");

        // Semicolons inside quotes do not split, quotes are removed and each piece is trimmed.
        QTest::newRow("quoted semicolon")
            << QByteArray("x; \"y;z\"; w") << QByteArrayList { "x", "y;z", "w" };
        // Only the semicolon separates; a comma stays part of its piece.
        QTest::newRow("comma is ordinary") << QByteArray("a,b ;c") << QByteArrayList { "a,b", "c" };
        // Pieces that are empty after trimming are dropped, so this gives an empty list.
        QTest::newRow("empty pieces dropped") << QByteArray(" ;; ;") << QByteArrayList {};
        // An unclosed quote protects everything up to the end of the input.
        QTest::newRow("unterminated quote runs to the end")
            << QByteArray("a; \"b; c") << QByteArrayList { "a", "b; c" };
        // Quotes in the middle of a piece are removed as well, joining the text around them.
        QTest::newRow("quotes inside a piece vanish") << QByteArray("k=\"v\"x") << QByteArrayList { "k=vx" };
    }

    void splitCSV()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArrayList, pieces);
        QCOMPARE(HttpCookie::splitCSV(source), pieces);
    }
};

// A GUI-less application is enough, as only sockets and cookies are used here.
QTEST_GUILESS_MAIN(TestHttpResponse)
#include "tst_httpresponse.moc"
