#include "ScriptedServer.h"
#include "TestSupport.h"

#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/InstallCommand.h"
#include "api/WebServer.h"

#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

// The hand-off over the real listener: the statuses a browser sees for each executor result, bodies and
// answers passed in memory (no System V segment, no file in the temporary folder), and stopping or
// restarting the server while a command waits on the GUI thread. The port is fixed.
class TestHandOff : public QObject
{
    Q_OBJECT

    std::unique_ptr<ServiceContext> context;
    ScriptedServer *server = nullptr;
    QSslCertificate certificate;
    QSslKey key;
    QString caFile;

    QStringList tempEntries() const
    {
        return QDir(QDir::tempPath())
            .entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    }

    // The System V segments this process created.
    static QSet<QString> ownSegments()
    {
        QFile table(QStringLiteral("/proc/sysvipc/shm"));
        QSet<QString> ids;
        if (!table.open(QIODevice::ReadOnly))
            return ids;
        const QList<QByteArray> header = table.readLine().simplified().split(' ');
        const int shmid = header.indexOf("shmid"), cpid = header.indexOf("cpid");
        const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
        while (!table.atEnd()) {
            const QList<QByteArray> row = table.readLine().simplified().split(' ');
            if (row.size() > qMax(shmid, cpid) && row.at(cpid) == self)
                ids << QString::fromLatin1(row.at(shmid));
        }
        return ids;
    }

    // Starts a POST with curl; the test's event loop keeps running while it waits.
    // `data` is curl's --data argument ("@file" sends the file's bytes).
    std::unique_ptr<QProcess> startPost(const QString &path, const QString &data = QStringLiteral("{}"))
    {
        auto curl = std::make_unique<QProcess>();
        curl->setProgram(QStringLiteral("curl"));
        curl->setArguments({ "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "--cacert",
            caFile, "-X", "POST", "--data-binary", data, "https://localhost:45678" + path });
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
        context = std::make_unique<ServiceContext>(ServiceContext::Parts {});
        server = new ScriptedServer(*context, {}, this);
        QVERIFY(server->restartServer(certificate, key));
    }

    void cleanup() { server->setScript({}); }

    void cleanupTestCase()
    {
        delete server;
        context.reset();
    }

    void statuses_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("status");
        QTest::newRow("success") << 0 << 200;
        QTest::newRow("service unavailable") << 503 << 503;
        QTest::newRow("gateway time-out") << 504 << 504;
        QTest::newRow("failure of a command body") << -6 << 500;
        QTest::newRow("request block not found") << -2 << 500;
    }

    void statuses()
    {
        QFETCH(int, result);
        QFETCH(int, status);
        const QStringList before = tempEntries();
        Command seen = Command::None;
        server->setScript([&](Command command, const QByteArray &) {
            seen = command;
            return CommandAnswer { static_cast<CommandResult>(result), "{}" };
        });
        auto curl = startPost(QStringLiteral("/certificates"));
        QCOMPARE(statusOf(*curl), status);
        QCOMPARE(int(seen), int(Command::Certificates));
        QCOMPARE(tempEntries(), before);
    }

    // Commands in flight at once each get their own answer: the command echoes the body it was handed.
    // Neither a System V segment nor a file in the temporary folder appears meanwhile.
    void concurrentCommandsGetTheirOwnAnswers()
    {
        const QStringList before = tempEntries();
        const QSet<QString> segmentsBefore = ownSegments();
        QSet<QString> segmentsDuring;
        QStringList entriesDuring;
        server->setScript([&](Command, const QByteArray &body) {
            segmentsDuring += ownSegments();
            entriesDuring += tempEntries();
            return CommandAnswer { CommandResult::Success, body };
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
        entriesDuring.removeDuplicates();
        entriesDuring.sort();
        QCOMPARE(entriesDuring, before);
        QCOMPARE(segmentsDuring, segmentsBefore);
    }

    // Certificate listings asked for while one runs share the next listing, which begins after they all
    // arrived; no request is answered from a listing that began before it arrived.
    void waitingListingsShareTheNextOne()
    {
        std::vector<std::unique_ptr<QSslSocket>> sockets;
        for (int i = 0; i < 5; ++i) {
            auto socket = std::make_unique<QSslSocket>();
            QSslConfiguration configuration = socket->sslConfiguration();
            configuration.setCaCertificates({ certificate });
            socket->setSslConfiguration(configuration);
            socket->connectToHostEncrypted(QStringLiteral("localhost"), 45678);
            QVERIFY(QTest::qWaitFor([&] { return socket->isEncrypted(); }, 30000));
            sockets.push_back(std::move(socket));
        }
        const QByteArray request = "POST /certificates HTTP/1.1\r\nHost: localhost:45678\r\n"
                                   "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        const auto send = [&](int i) {
            sockets[size_t(i)]->write(request);
            QVERIFY(sockets[size_t(i)]->waitForBytesWritten(5000));
        };
        int listings = 0;
        server->setScript([&](Command command, const QByteArray &) {
            ++listings;
            if (command == Command::Certificates && listings == 1) {
                // Three more requests reach the hand-off while this listing runs.
                for (int i = 1; i <= 3; ++i)
                    send(i);
                QThread::msleep(1500);
            }
            return CommandAnswer { CommandResult::Success,
                "[\"listing " + QByteArray::number(listings) + "\"]" };
        });
        const auto answerOf = [&](int i) -> QByteArray {
            QSslSocket &socket = *sockets[size_t(i)];
            QByteArray text;
            (void)QTest::qWaitFor(
                [&] {
                    text += socket.readAll();
                    return text.contains("\"]");
                },
                30000);
            const int at = text.indexOf("[\"");
            return at < 0 ? text : text.mid(at);
        };
        send(0);
        QCOMPARE(answerOf(0), QByteArray("[\"listing 1\"]"));
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(answerOf(i), QByteArray("[\"listing 2\"]"));
        send(4);
        QCOMPARE(answerOf(4), QByteArray("[\"listing 3\"]"));
        QCOMPARE(listings, 3);
    }

    // The temporary folder plays no part: one that is a regular file (which nobody can write into)
    // changes nothing.
    void temporaryFolderUnused()
    {
        const QString notAFolder = testsupport::testRoot() + "/not-a-folder";
        QVERIFY(testsupport::writeFile(notAFolder, "x"));
        QByteArray seen;
        server->setScript([&](Command, const QByteArray &body) {
            seen = body;
            return CommandAnswer { CommandResult::Success, "[]" };
        });
        const QByteArray saved = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(notAFolder));
        auto curl = startPost(QStringLiteral("/sign"));
        const int status = statusOf(*curl);
        qputenv("TMPDIR", saved);
        QCOMPARE(status, 200);
        QCOMPARE(seen, QByteArray("{}"));
    }

    // An "/install" that announces a body over its limit is answered 413 at its head and never reaches
    // the command; one at the limit does. Other commands have no such limit.
    void installHeadLimit_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("status");
        QTest::newRow("install at the limit") << "/install" << MaxInstallBody << 200;
        QTest::newRow("install one byte over") << "/install" << MaxInstallBody + 1 << 413;
        QTest::newRow("install of 5 MiB") << "/install" << 5 * 1024 * 1024 << 413;
        QTest::newRow("sign one byte over") << "/sign" << MaxInstallBody + 1 << 200;
    }

    void installHeadLimit()
    {
        QFETCH(QString, path);
        QFETCH(int, size);
        QFETCH(int, status);
        const QString file = testsupport::testRoot() + "/large-body";
        QVERIFY(testsupport::writeFile(file, QByteArray(size, 'A')));
        int bodies = 0;
        Command seen = Command::None;
        int seenSize = -1;
        server->setScript([&](Command command, const QByteArray &body) {
            ++bodies;
            seen = command;
            seenSize = body.size();
            return CommandAnswer { CommandResult::Success, "{}" };
        });
        auto curl = startPost(path, "@" + file);
        QCOMPARE(statusOf(*curl), status);
        QCOMPARE(bodies, status == 200 ? 1 : 0);
        if (status == 200) {
            QCOMPARE(int(seen), int(commandOfPath(path)));
            QCOMPARE(seenSize, size);
        }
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
        server->setScript([&](Command, const QByteArray &) {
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
            return CommandAnswer { CommandResult::Success, "{}" };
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
        server->setScript([](Command, const QByteArray &) {
            return CommandAnswer { CommandResult::ServiceUnavailable, QByteArray() };
        });
        curl = startPost(QStringLiteral("/certificates"));
        QCOMPARE(statusOf(*curl), 503);
    }
};

QTEST_MAIN(TestHandOff)
#include "tst_handoff.moc"
