// Replays the fuzzer's seed corpus and every input it ever crashed on, so that fixed faults stay
// fixed. Each input also runs with other piece sizes than the one it carries.

#include "HttpRequestFeeder.h"
#include "HttpTestUtil.h"
#include "TestSupport.h"

#include "httpserver/HttpRequest.h"

#include <QDir>
#include <QtTest>

// Every file becomes one data row; each is fed as-is and then with three other piece sizes.
class TestHttpFuzzReplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { httptest::MessageRecorder::install(); }

    // Rows come from the regressions folder and the seed corpus; the count check makes a wrong
    // source path fail instead of passing with no rows.
    void replay_data()
    {
        QTest::addColumn<QString>("file");
        int count = 0;
        for (const char *folder : { "fuzz/regressions", "fuzz/corpus" }) {
            const QDir dir(testsupport::sourcePath(folder));
            const QStringList names = dir.entryList(QDir::Files);
            for (const QString &name : names) {
                QTest::addRow("%s/%s", folder, qPrintable(name)) << dir.filePath(name);
                ++count;
            }
        }
        QVERIFY2(count > 0, "no inputs found");
    }

    void replay()
    {
        QFETCH(QString, file);
        const QByteArray input = testsupport::readFile(file);
        QVERIFY(!input.isEmpty());

        HttpRequestFeeder feeder;
        QVERIFY(feeder.isReady());
        const QStringList before = httptest::tempFiles();
        QByteArray variant = input;
        // The first byte carries the piece size: the first pass keeps the input's own byte, the
        // others put 0, 1 and 5 in its place.
        for (const char pieces : { input.at(0), char(0), char(1), char(5) }) {
            variant[0] = pieces;
            const int status = feeder.feed(variant);
            // Whatever the parser makes of the input, its status must stay within the enum from
            // waitForRequest to abort.
            QVERIFY2(status >= webnest::HttpRequest::waitForRequest && status <= webnest::HttpRequest::abort,
                qPrintable(QString::number(status)));
            // Compared after every pass: no pass may leave a temporary upload file behind.
            QCOMPARE(httptest::tempFiles(), before);
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpFuzzReplay)
#include "tst_httpfuzzreplay.moc"
