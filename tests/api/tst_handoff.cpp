#include "TestSupport.h"

#include "api/CommandHandOff.h"
#include "api/WebServer.h"

#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QtTest>

// The hand-off over the real listener: the statuses a browser sees for each executor result, and stopping
// or restarting the server while a command waits on the GUI thread. The port is fixed.
class TestHandOff : public QObject
{
    Q_OBJECT

    WebServer *server = nullptr;
    QSslCertificate certificate;
    QSslKey key;
    QString caFile;

    QStringList tempEntries() const
    {
        return QDir(QDir::tempPath())
            .entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    }

    // Starts a POST with curl; the test's event loop keeps running while it waits.
    std::unique_ptr<QProcess> startPost(const QString &path)
    {
        auto curl = std::make_unique<QProcess>();
        curl->setProgram(QStringLiteral("curl"));
        curl->setArguments({ "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "--cacert",
            caFile, "-X", "POST", "--data", "{}", "https://localhost:45678" + path });
        curl->start();
        return curl;
    }

    // The status of a finished POST, or -1.
    static int statusOf(QProcess &curl)
    {
        if (!QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 90000))
            return -1;
        bool ok = false;
        const int status = curl.readAllStandardOutput().toInt(&ok);
        return ok ? status : -1;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
        const QString dir = testsupport::testRoot();
        QVERIFY(testsupport::makeSelfSigned(dir, QStringLiteral("server"), QStringLiteral("/CN=localhost")));
        caFile = dir + "/server.crt";
        certificate = QSslCertificate(testsupport::readFile(caFile), QSsl::Pem);
        key = QSslKey(testsupport::readFile(dir + "/server.key"), QSsl::Rsa, QSsl::Pem);
        QVERIFY(!certificate.isNull() && !key.isNull());
        server = new WebServer(this);
        QVERIFY(server->restartServer(certificate, key));
    }

    void cleanup() { WebServer::setCommandHook(nullptr); }

    void cleanupTestCase() { delete server; }

    void statuses_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("answerWritten");
        QTest::addColumn<int>("status");
        QTest::newRow("success") << 0 << true << 200;
        QTest::newRow("service unavailable") << 503 << false << 503;
        QTest::newRow("gateway time-out") << 504 << false << 504;
        QTest::newRow("success without an answer file") << 0 << false << 507;
        QTest::newRow("failure of a command body") << -6 << true << 500;
    }

    void statuses()
    {
        QFETCH(int, result);
        QFETCH(bool, answerWritten);
        QFETCH(int, status);
        const QStringList before = tempEntries();
        QStringList seen;
        WebServer::setCommandHook([&](const QStringList &arguments) {
            seen = arguments;
            if (answerWritten)
                writeAnswerFile(arguments.at(1), "{}");
            return result;
        });
        auto curl = startPost(QStringLiteral("/certificates"));
        QCOMPARE(statusOf(*curl), status);
        QCOMPARE(seen.value(0), QStringLiteral("/certificates"));
        QVERIFY(isCommandKey(seen.value(1)));
        QCOMPARE(tempEntries(), before);
    }

    // Commands in flight at once each get their own answer: every key, block and answer file is the
    // request's own. The command echoes the body it finds in its block.
    void concurrentCommandsGetTheirOwnAnswers()
    {
        const QStringList before = tempEntries();
        WebServer::setCommandHook([](const QStringList &arguments) {
            RequestBody body;
            if (!body.attach(arguments.at(1)))
                return -2;
            return writeAnswerFile(arguments.at(1), body.bytes()) ? 0 : -5;
        });
        QList<QByteArray> bodies;
        std::vector<std::unique_ptr<QProcess>> posts;
        for (int i = 0; i < 8; ++i) {
            bodies << "{\"n\":" + QByteArray::number(i) + ",\"pad\":\"" + QByteArray(i * 40000, char('a' + i))
                    + "\"}";
            const QString file = testsupport::testRoot() + "/body" + QString::number(i);
            QVERIFY(testsupport::writeFile(file, bodies.last()));
            auto curl = std::make_unique<QProcess>();
            curl->start(QStringLiteral("curl"),
                { "-sS", "--max-time", "60", "--cacert", caFile, "-H", "Content-Type: application/json",
                    "--data-binary", "@" + file, "https://localhost:45678/sign" });
            posts.push_back(std::move(curl));
        }
        for (int i = 0; i < 8; ++i) {
            QProcess &curl = *posts[size_t(i)];
            QVERIFY(QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 90000));
            QCOMPARE(curl.readAllStandardOutput(), bodies.at(i));
        }
        QCOMPARE(tempEntries(), before);
    }

    // The block's key file is made in the temporary folder; where none can be made (a temporary folder
    // that is a regular file, which even root cannot write into) the answer is 507.
    void requestBlockCannotBeMade()
    {
        const QString notAFolder = testsupport::testRoot() + "/not-a-folder";
        QVERIFY(testsupport::writeFile(notAFolder, "x"));
        bool called = false;
        WebServer::setCommandHook([&](const QStringList &) {
            called = true;
            return 0;
        });
        const QByteArray saved = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(notAFolder));
        auto curl = startPost(QStringLiteral("/sign"));
        const int status = statusOf(*curl);
        qputenv("TMPDIR", saved);
        QCOMPARE(status, 507);
        QVERIFY(!called);
    }

    // A command in a nested event loop (as under a modal dialog) while the server restarts or stops:
    // the waiting client gets the failure status, the restart or stop returns, and the command's late
    // answer is dropped.
    void stopWhileACommandWaits_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("restart") << true;
        QTest::newRow("stop") << false;
    }

    void stopWhileACommandWaits()
    {
        QFETCH(bool, restart);
        const QStringList before = tempEntries();
        bool stopped = false;
        bool listening = false;
        int commands = 0;
        WebServer::setCommandHook([&](const QStringList &arguments) {
            ++commands;
            QEventLoop dialog;
            QTimer::singleShot(300, &dialog, [&] {
                if (restart)
                    listening = server->restartServer(certificate, key);
                else
                    server->stop();
                stopped = true;
                dialog.quit();
            });
            dialog.exec();
            writeAnswerFile(arguments.at(1), "{}");
            return 0;
        });
        auto curl = startPost(QStringLiteral("/sign"));
        QCOMPARE(statusOf(*curl), 500);
        QTRY_VERIFY(stopped);
        QCOMPARE(commands, 1);
        QTRY_COMPARE(tempEntries(), before);
        if (!restart)
            listening = server->restartServer(certificate, key);
        QVERIFY(listening);

        // The server serves again.
        WebServer::setCommandHook([](const QStringList &) { return 503; });
        curl = startPost(QStringLiteral("/certificates"));
        QCOMPARE(statusOf(*curl), 503);
    }
};

QTEST_MAIN(TestHandOff)
#include "tst_handoff.moc"
