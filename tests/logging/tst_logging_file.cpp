// The log file: rotation, stderr when there is no file, Qt's messages, the order of held lines,
// failed flushes, many threads, failures inside the logger and fatal messages.
#include "LoggingTest.h"

using namespace loggingtest;

// Qt Test runs each slot below as a test, and a slot with a matching "_data" slot runs once per
// row that the data slot adds.
class TestLoggingFile : public QObject
{
    Q_OBJECT

private slots:
    void rotation_data();
    void rotation();
    void emptyFileNameWritesToStderr();
    void unopenableFileWritesToStderr();
    void handlerMessagesReachTheFile();
    void heldLinesReachTheFileInOrder_data();
    void heldLinesReachTheFileInOrder();
    void failedFlushIsReportedByTheNextLine();
    void manyThreadsLoseAndMixNothing();
    void failuresInsideTheLoggerDoNotDeadlock_data();
    void failuresInsideTheLoggerDoNotDeadlock();
    void fatalMessageIsWrittenThenAborts();
};

void TestLoggingFile::rotation_data()
{
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<int>("maxBackups");
    QTest::addColumn<QStringList>("backupsBefore"); // numbers that exist before, "log" is the file
    QTest::addColumn<QStringList>("after"); // "number=content" for each expected file

    // At maxBackups 2, the log moves to .1, .1 moves to .2 and the old .2 is dropped, so no .3
    // appears.
    QTest::newRow("two kept, two present")
        << 1000 << 2 << QStringList({ "1", "2" }) << QStringList({ "log=", "1=log", "2=b1", "3=" });
    // maxBackups 0 keeps every backup, so .2 moves on to .3.
    QTest::newRow("no limit shifts all")
        << 1000 << 0 << QStringList({ "1", "2" }) << QStringList({ "log=", "1=log", "2=b1", "3=b2" });
    QTest::newRow("first rotation") << 1000 << 7 << QStringList() << QStringList({ "log=", "1=log", "2=" });
    QTest::newRow("one kept") << 1000 << 1 << QStringList({ "1" }) << QStringList({ "log=", "1=log", "2=" });
    // Shifting stops at the first missing number, so .3, which lies beyond the gap at .2, is left
    // untouched.
    QTest::newRow("backup beyond a gap stays")
        << 1000 << 2 << QStringList({ "1", "3" }) << QStringList({ "log=", "1=log", "2=b1", "3=b3" });
    // maxSize 0 turns rotation off, even though the 1200-character line is over any size.
    QTest::newRow("size 0 never rotates")
        << 0 << 2 << QStringList({ "1" }) << QStringList({ "log=log", "1=b1", "2=" });
    QTest::newRow("below the size") << 100000 << 2 << QStringList({ "1" })
                                    << QStringList({ "log=log", "1=b1", "2=" });
}

void TestLoggingFile::rotation()
{
    QFETCH(int, maxSize);
    QFETCH(int, maxBackups);
    QFETCH(QStringList, backupsBefore);
    QFETCH(QStringList, after);

    const QString dir = freshDir(QStringLiteral("rotate"));
    const QString log = dir + "/app.log";
    for (const QString &number : backupsBefore)
        QVERIFY(testsupport::writeFile(log + "." + number, "b" + number.toLatin1() + "\n"));
    auto settings = loggerSettings(dir,
        { { "fileName", log }, { "msgFormat", "{msg}" }, { "maxSize", maxSize },
            { "maxBackups", maxBackups } });

    // Interval 0 means fireTimer below is called with 1000 and not with a refresh interval.
    FileLogger logger(settings.get(), 0);
    // Debug and warning lines stay in the file's buffer until the flush tick writes them.
    logger.log(QtWarningMsg, QString(1200, QLatin1Char('x')));
    // After the tick and the next line, a rotating row holds the long line in .1 and only "new" in
    // the file in use.
    QVERIFY(fireTimer(&logger, 1000));
    logger.log(QtInfoMsg, QStringLiteral("new"));

    for (const QString &item : after) {
        // An entry such as "2=b1" splits into "2" and "b1"; section with just the start index
        // keeps the text after the first "=".
        const QString which = item.section(QLatin1Char('='), 0, 0);
        const QString content = item.section(QLatin1Char('='), 1);
        const QString path = which == "log" ? log : log + "." + which;
        QStringList lines = testsupport::fileLines(path);
        if (which == "log") {
            // The file in use holds the line written after the tick.
            QCOMPARE(lines.last(), QStringLiteral("new"));
            lines.removeLast();
        }
        // An empty content means the backup must not exist; for "log" it means only "new" is in
        // the file.
        if (content.isEmpty() && which != "log") {
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        } else if (content == "log") {
            QCOMPARE(lines, QStringList({ QString(1200, QLatin1Char('x')) }));
        } else {
            QCOMPARE(lines, content.isEmpty() ? QStringList() : QStringList({ content }));
        }
    }
}

void TestLoggingFile::emptyFileNameWritesToStderr()
{
    const QString dir = freshDir(QStringLiteral("empty"));
    auto settings = loggerSettings(dir, { { "fileName", "" }, { "msgFormat", "{type} {msg}" } });
    StderrCapture capture;
    FileLogger logger(settings.get(), 0);
    // An empty file name prints no "Logging to" notice when the logger is built.
    QCOMPARE(capture.text(), QByteArray());
    logger.log(QtWarningMsg, QStringLiteral("to stderr"));
    QCOMPARE(capture.text(), QByteArray("[W] to stderr\n"));
    // Only the settings file is in the directory, so no log file is created.
    QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList({ "logger.ini" }));
}

void TestLoggingFile::unopenableFileWritesToStderr()
{
    // A path below a regular file cannot be opened, even by root.
    const QString dir = freshDir(QStringLiteral("unopenable"));
    QVERIFY(testsupport::writeFile(dir + "/plain", "x"));
    const QString log = dir + "/plain/app.log";
    auto settings = loggerSettings(dir, { { "fileName", log }, { "msgFormat", "{type} {msg}" } });

    StderrCapture capture;
    // Raised before the handler is installed, so it reaches the handler of the moment.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Cannot open log file " + log + ": Not a directory"));
    FileLogger logger(settings.get(), 0);
    logger.installMsgHandler();
    logger.log(QtInfoMsg, QStringLiteral("still logged"));
    qWarning("through the handler");
    // The notice names the path even though it could not be opened, and both the logger's own line
    // and the handler's line go to stderr with the pattern applied.
    QCOMPARE(capture.text(),
        QByteArray("Logging to " + QFile::encodeName(log) + "\n[I] still logged\n[W] through the handler\n"));
}

void TestLoggingFile::handlerMessagesReachTheFile()
{
    const QString dir = freshDir(QStringLiteral("handler"));
    auto settings = loggerSettings(dir,
        { { "fileName", dir + "/app.log" }, { "msgFormat", "{type} {msg}|{file}|{line}" },
            { "minLevel", 1 } });
    {
        FileLogger logger(settings.get(), 0);
        logger.installMsgHandler();
        // installMsgHandler makes this logger the one that installedLogger returns.
        QCOMPARE(Logger::installedLogger(), &logger);
        // minLevel 1 drops debug messages that come through the handler as well.
        qDebug("dropped");
        qWarning("warned %d", 1);
        qInfo() << "informed";
        qCritical("critical");
    }
    // Destroying the logger removes it as the installed logger.
    QCOMPARE(Logger::installedLogger(), nullptr);
    const QStringList lines = testsupport::fileLines(dir + "/app.log");
    QCOMPARE(lines.size(), 3);
    // Only the start of each line is checked; the file and line that follow the "|" come from Qt's
    // message context.
    QVERIFY2(lines[0].startsWith("[W] warned 1|"), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("[I] informed|"), qPrintable(lines[1]));
    QVERIFY2(lines[2].startsWith("[C] critical|"), qPrintable(lines[2]));
}

void TestLoggingFile::heldLinesReachTheFileInOrder_data()
{
    QTest::addColumn<int>("warnings");
    QTest::addColumn<bool>("thenInfo");
    QTest::addColumn<bool>("someBeforeTheTick");
    // Warnings alone stay in the file buffer until the tick.
    QTest::newRow("warnings wait for the tick") << 2 << false << false;
    // An info line writes at once and takes the warnings that are waiting along with it.
    QTest::newRow("an info line takes the waiting warnings along") << 2 << true << true;
    // 3000 warnings fill the buffer, so some are written before the tick.
    QTest::newRow("a long run of warnings is written before the tick") << 3000 << false << true;
}

void TestLoggingFile::heldLinesReachTheFileInOrder()
{
    QFETCH(int, warnings);
    QFETCH(bool, thenInfo);
    QFETCH(bool, someBeforeTheTick);

    const QString dir = freshDir(QStringLiteral("held"));
    const QString path = dir + "/app.log";
    auto settings = loggerSettings(dir, { { "fileName", path }, { "msgFormat", "{type} {msg}" } });
    FileLogger logger(settings.get(), 0);
    logger.installMsgHandler();

    QStringList expected;
    for (int i = 0; i < warnings; ++i) {
        qWarning("warning number %d", i);
        expected.append(QStringLiteral("[W] warning number %1").arg(i));
    }
    if (thenInfo) {
        qInfo("info");
        expected.append(QStringLiteral("[I] info"));
    }

    // Before the tick the file holds whole lines, a leading part of what was logged.
    const QStringList before = testsupport::fileLines(path);
    QCOMPARE(!before.isEmpty(), someBeforeTheTick);
    QCOMPARE(before, expected.mid(0, before.size()));
    if (thenInfo)
        QCOMPARE(before, expected);

    QVERIFY(fireTimer(&logger, 1000));
    QCOMPARE(testsupport::fileLines(path), expected);
}

void TestLoggingFile::failedFlushIsReportedByTheNextLine()
{
    // /dev/full accepts the open, but every write to it fails with ENOSPC.
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");
    const QString dir = freshDir(QStringLiteral("fullflush"));
    auto settings = loggerSettings(dir, { { "fileName", "/dev/full" }, { "msgFormat", "{type} {msg}" } });
    StderrCapture capture;
    FileLogger logger(settings.get(), 0);
    logger.installMsgHandler();

    qWarning("held");
    QVERIFY(fireTimer(&logger, 1000));
    // The tick's failed write is not reported while the tick runs.
    QVERIFY2(!capture.text().contains("Cannot write"), capture.text().constData());
    qInfo("next");
    qInfo("later");
    const QByteArray err = capture.text();
    const QByteArray report
        = "Cannot write to log file /dev/full: " + qt_error_string(ENOSPC).toLocal8Bit() + "\n";
    QVERIFY2(err.contains(report), err.constData());
    // The next line reports the failure once and then, like the line after it, goes to stderr.
    QVERIFY2(err.endsWith(report + "[I] next\n[I] later\n"), err.constData());
}

void TestLoggingFile::manyThreadsLoseAndMixNothing()
{
    const QString dir = freshDir(QStringLiteral("threads"));
    const QString log = dir + "/app.log";
    auto settings = loggerSettings(dir,
        { { "fileName", log }, { "msgFormat", appPattern }, { "timestampFormat", "hh:mm:ss.zzz" },
            { "minLevel", 1 } });
    // 4 threads times 4000 lines give the 16000 lines checked below. The 300-character padding
    // makes each line long enough that two writes running at once would show as mixed text.
    constexpr int threads = 4;
    constexpr int perThread = 4000;
    const QString padding(300, QLatin1Char('p'));
    {
        FileLogger logger(settings.get(), 0);
        logger.installMsgHandler();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, &padding] {
                for (int i = 0; i < perThread; ++i) {
                    // Odd numbers go through LogLine as info and even numbers through qWarning;
                    // the debug lines every 100 are dropped by minLevel 1.
                    if (i % 2)
                        LogLine(QtInfoMsg) << QStringLiteral("t%1").arg(t) << i << padding;
                    else
                        qWarning("t%d %d %s", t, i, qPrintable(padding));
                    if (i % 100 == 0)
                        qDebug("dropped");
                }
            });
        }
        // The flush tick runs on this thread while the others write.
        for (int k = 0; k < 20; ++k) {
            QVERIFY(fireTimer(&logger, 1000));
            QThread::msleep(1);
        }
        for (auto &worker : workers)
            worker.join();
    }

    const QRegularExpression re(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[(W|I)\\] '(0x[0-9a-f]+)' t(\\d) (\\d+) (p+)$"));
    const QStringList lines = testsupport::fileLines(log);
    // Exactly one line per message: none lost, and none split into two.
    QCOMPARE(lines.size(), threads * perThread);
    QVector<int> next(threads, 0);
    QVector<QString> ids(threads);
    for (const QString &line : lines) {
        const auto m = re.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line.left(200)));
        QCOMPARE(m.captured(5).size(), padding.size());
        const int t = m.captured(3).toInt();
        const int i = m.captured(4).toInt();
        QCOMPARE(i, next[t]);
        QCOMPARE(m.captured(1), QString(i % 2 ? "I" : "W"));
        if (ids[t].isEmpty())
            ids[t] = m.captured(2);
        // The thread id seen first for a thread must be the same on all of its lines.
        QCOMPARE(m.captured(2), ids[t]);
        ++next[t];
    }
}

void TestLoggingFile::failuresInsideTheLoggerDoNotDeadlock_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QByteArray>("fallback");
    // Each scenario runs in a child process; the report is the failure text expected on stderr,
    // and the fallback is the line that must end the output.
    QTest::newRow("reopen after rotation fails in the flush tick")
        << "flush-reopen" << QByteArray("Cannot open log file ") << QByteArray("[I] after\n");
    QTest::newRow("write fails for a LogLine")
        << "write-error" << QByteArray("Cannot write to log file /dev/full: ") << QByteArray("[I] after\n");
}

void TestLoggingFile::failuresInsideTheLoggerDoNotDeadlock()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, report);
    QFETCH(QByteArray, fallback);
    if (scenario == "write-error" && !QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");

    // A separate process lets a deadlock show up as a timeout instead of hanging this test.
    const auto result = runChild(scenario, freshDir(scenario));
    QVERIFY2(!result.timedOut, "the logger deadlocked");
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains(report), result.err.right(2000).constData());
    QVERIFY2(result.err.endsWith(fallback), result.err.right(2000).constData());
}

void TestLoggingFile::fatalMessageIsWrittenThenAborts()
{
    const QString dir = freshDir(QStringLiteral("fatal"));
    const auto result = runChild(QStringLiteral("fatal"), dir);
    QVERIFY(!result.timedOut);
    // An exit code of -1 here means the child ended abnormally, as after abort.
    QCOMPARE(result.exitCode, -1); // crashed, not returned
    // The child prints "returned" only if the fatal message did not stop it.
    QVERIFY2(!result.out.contains("returned"), result.out.constData());
    const QStringList lines = testsupport::fileLines(dir + "/app.log");
    // The file must hold the fatal line before the process stopped, after the info line logged
    // before it.
    QCOMPARE(lines, QStringList({ "[I] before", "[F] fatal 42" }));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Given exactly "--child <scenario> <dir>", the program runs one scenario instead of the
    // tests. The check comes before qExec, which would otherwise receive these arguments.
    if (argc == 4 && qstrcmp(argv[1], "--child") == 0)
        return runChildScenario(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestLoggingFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging_file.moc"
