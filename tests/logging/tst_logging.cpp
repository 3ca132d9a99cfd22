#include "TestSupport.h"

#include "logging/FileLogger.h"
#include "logging/LogLine.h"
#include "logging/LogMessage.h"
#include "logging/Logger.h"
#include "logging/TimestampFormat.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

using webnest::FileLogger;
using webnest::Logger;
using webnest::LogMessage;

namespace {

const QString appPattern = QStringLiteral("{timestamp} {type} '{thread}' {msg}");

QString threadText()
{
    return QString::asprintf("%p", static_cast<void *>(QThread::currentThreadId()));
}

// A fresh folder below the test's scratch root.
QString freshDir(const QString &name)
{
    static int counter = 0;
    const QString dir = testsupport::testRoot() + QStringLiteral("/%1-%2").arg(name).arg(++counter);
    QDir().mkpath(dir);
    return dir;
}

// An INI settings store positioned on the group "logger" with the given keys.
std::unique_ptr<QSettings> loggerSettings(const QString &dir, const QVariantMap &values)
{
    auto settings = std::make_unique<QSettings>(dir + QStringLiteral("/logger.ini"), QSettings::IniFormat);
    settings->beginGroup(QStringLiteral("logger"));
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings->setValue(it.key(), it.value());
    settings->sync();
    return settings;
}

// Only the message part of lines written with the pattern "{type} {msg}".
QStringList messagesOf(const QStringList &lines)
{
    QStringList messages;
    for (const QString &line : lines)
        messages.append(line.section(QLatin1Char(' '), 1));
    return messages;
}

// Delivers the logger's one-second flush tick at once, through the same event its timer sends.
bool fireTimer(QObject *logger, int interval)
{
    const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(logger);
    for (const auto &timer : timers) {
        if (timer.interval == interval) {
            QTimerEvent event(timer.timerId);
            QCoreApplication::sendEvent(logger, &event);
            return true;
        }
    }
    return false;
}

// Sends this process's standard error stream to a file while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        path = freshDir(QStringLiteral("stderr")) + QStringLiteral("/stderr.txt");
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }

    QByteArray text()
    {
        fflush(stderr);
        return testsupport::readFile(path);
    }

    void restore()
    {
        if (saved < 0)
            return;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }

private:
    QString path;
    int saved = -1;
};

// Runs this test executable again in one of the child scenarios below.
testsupport::ProcessResult runChild(const QString &scenario, const QString &dir)
{
    return testsupport::runProcess(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), scenario, dir }, {}, 30000);
}

struct Entry
{
    int type;
    QString text;
};
using Entries = QVector<Entry>;

} // namespace

Q_DECLARE_METATYPE(Entries)

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void timestampFormats_data();
    void timestampFormats();
    void variablesOfTheThread();
    void levelFiltering_data();
    void levelFiltering();
    void buffersAreKeptPerThread();
    void clearDropsHeldBackRecords();
    void settingsKeysIgnoreCase();
    void relativeFileNameFollowsTheSettingsFile();
    void refreshSwitchesToTheNewFile();
    void logLineJoinsPieces_data();
    void logLineJoinsPieces();
    void logLineWithoutLoggerIsDropped();
    void printableText_data();
    void printableText();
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

void TestLogging::lineFormat_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected"); // regular expression; THREAD stands for the thread id

    const QString time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
    QTest::newRow("warning") << appPattern << int(QtWarningMsg) << "x" << time + " \\[W\\] 'THREAD' x\n";
    QTest::newRow("debug") << appPattern << int(QtDebugMsg) << "d" << time + " \\[D\\] 'THREAD' d\n";
    QTest::newRow("critical") << appPattern << int(QtCriticalMsg) << "c" << time + " \\[C\\] 'THREAD' c\n";
    QTest::newRow("fatal") << appPattern << int(QtFatalMsg) << "f" << time + " \\[F\\] 'THREAD' f\n";
    QTest::newRow("info") << appPattern << int(QtInfoMsg) << "i" << time + " \\[I\\] 'THREAD' i\n";
    QTest::newRow("unknown type keeps the placeholder") << QStringLiteral("{type}|{typeNr}|{msg}") << 5 << "m"
                                                        << "\\{type\\}\\|5\\|m\n";
    QTest::newRow("type number") << QStringLiteral("{typeNr} {msg}") << int(QtInfoMsg) << "m"
                                 << "4 m\n";
    QTest::newRow("timestamp inside the message")
        << QStringLiteral("{msg}") << int(QtInfoMsg) << "at {timestamp}!"
        << "at " + time + "!\n";
    QTest::newRow("every occurrence")
        << QStringLiteral("{type}{type} {msg} {msg}") << int(QtWarningMsg) << "a"
        << "\\[W\\]\\[W\\] a a\n";
    QTest::newRow("source position") << QStringLiteral("{file}:{line} {function} {msg}") << int(QtDebugMsg)
                                     << "m"
                                     << "a\\.cpp:17 fn m\n";
    QTest::newRow("unknown placeholder stays") << QStringLiteral("{nothing} {msg}") << int(QtDebugMsg) << "m"
                                               << "\\{nothing\\} m\n";
    QTest::newRow("stray brace before a placeholder") << QStringLiteral("{a{msg}") << int(QtInfoMsg) << "m"
                                                      << "\\{am\n";
    QTest::newRow("placeholder completed by the message")
        << QStringLiteral("{ty{msg}pe}") << int(QtInfoMsg) << ""
        << "\\[I\\]\n";
    QTest::newRow("placeholder inside the message")
        << QStringLiteral("<{msg}>") << int(QtInfoMsg) << "{typeNr}|{type}"
        << "<4\\|\\[I\\]>\n";
    QTest::newRow("placeholder deep inside a long message")
        << QStringLiteral("{msg}") << int(QtInfoMsg) << "0123456789abcdefghij {typeNr}"
        << "0123456789abcdefghij 4\n";
    QTest::newRow("placeholder after non-ASCII text in the message")
        << QStringLiteral("{msg}") << int(QtInfoMsg) << QString::fromUtf8("été 0123456789 {typeNr}")
        << QString::fromUtf8("été 0123456789 4\n");
    QTest::newRow("brace in a message the pattern leaves out")
        << QStringLiteral("{type}") << int(QtInfoMsg) << "{typeNr}"
        << "\\[I\\]\n";
    QTest::newRow("non-ASCII text") << QString::fromUtf8("«{msg}»") << int(QtInfoMsg)
                                    << QString::fromUtf8("подпись \U0001F58A ok")
                                    << QString::fromUtf8("«подпись \U0001F58A ok»\n");
    QTest::newRow("unclosed brace") << QStringLiteral("{msg} {") << int(QtInfoMsg) << "m"
                                    << "m \\{\n";
}

void TestLogging::timestampFormats_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("format");
    const char *formats[] = { "hh:mm:ss.zzz", "yyyy-MM-dd hh:mm:ss.zzz", "dd.MM.yyyy hh:mm:ss.zzz",
        "yyyy-MM-ddThh:mm", "h:m:s.z", "hh:mm ap", "'at' hh", "yy MMM d t", "hhh mmmm", "", "[hh]" };
    for (const char *zone : { "UTC", "Europe/Moscow", "America/New_York", "Asia/Kolkata" }) {
        for (const char *format : formats)
            QTest::addRow("%s %s", zone, format) << QByteArray(zone) << QString::fromLatin1(format);
    }
}

void TestLogging::timestampFormats()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, format);
    const QByteArray savedZone = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    // Instants around a day change, a summer-time change in New York and before the year 1000;
    // each zone row gets its own seconds so that no offset is carried over from another zone.
    const qint64 shift = qHash(zone) % 1000 * 1000;
    const QVector<QDateTime> moments = {
        QDateTime(QDate(2026, 12, 12), QTime(21, 5, 7, 9), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0, 0), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC).addMSecs(-shift),
        QDateTime(QDate(2026, 3, 8), QTime(6, 59, 59, 500), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(2026, 3, 8), QTime(7, 0, 0, 500), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(812, 3, 4), QTime(12, 30, 0, 50), Qt::UTC).addMSecs(shift),
    };
    for (const QDateTime &moment : moments) {
        QCOMPARE(webnest::formatLocalTimestamp(moment, format), moment.toLocalTime().toString(format));
    }
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    tzset();
}

void TestLogging::lineFormat()
{
    QFETCH(QString, pattern);
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QString, expected);

    const LogMessage record(
        static_cast<QtMsgType>(type), message, nullptr, QStringLiteral("a.cpp"), QStringLiteral("fn"), 17);
    QCOMPARE(int(record.getType()), type);
    const QString line = record.toString(pattern, QStringLiteral("hh:mm:ss.zzz"));
    expected.replace(QStringLiteral("THREAD"), QRegularExpression::escape(threadText()));
    const QRegularExpression re(QRegularExpression::anchoredPattern(expected));
    QVERIFY2(re.match(line).hasMatch(), qPrintable(line));

    // The file logger's direct UTF-8 form of the same line.
    QByteArray bytes("kept ");
    record.appendUtf8Line(bytes, pattern, QStringLiteral("hh:mm:ss.zzz"));
    QCOMPARE(bytes, "kept " + line.toUtf8());
}

void TestLogging::variablesOfTheThread()
{
    QHash<QString, QString> vars;
    vars.insert(QStringLiteral("user"), QStringLiteral("anna"));
    const LogMessage record(QtInfoMsg, QStringLiteral("hi {user}"), &vars, {}, {}, 0);
    QCOMPARE(record.toString(QStringLiteral("[{user}] {msg}"), {}), QStringLiteral("[anna] hi anna\n"));

    // Variables set through the logger belong to the thread that set them.
    const QString dir = freshDir(QStringLiteral("vars"));
    auto settings
        = loggerSettings(dir, { { "fileName", dir + "/app.log" }, { "msgFormat", "{user}:{msg}" } });
    {
        FileLogger logger(settings.get(), 0);
        Logger::set(QStringLiteral("user"), QStringLiteral("main"));
        logger.log(QtInfoMsg, QStringLiteral("a"));
        std::thread other([&] { logger.log(QtInfoMsg, QStringLiteral("b")); });
        other.join();
        logger.clear(false, true);
        logger.log(QtInfoMsg, QStringLiteral("c"));
    }
    QCOMPARE(testsupport::fileLines(dir + "/app.log"), QStringList({ "main:a", "{user}:b", "{user}:c" }));
}

void TestLogging::levelFiltering_data()
{
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("minLevel");
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QStringList>("expected");

    const Entries mixed
        = { { QtDebugMsg, "d" }, { QtWarningMsg, "w" }, { QtInfoMsg, "i" }, { QtCriticalMsg, "c" } };
    QTest::newRow("unbuffered, minimum 1") << 0 << 1 << mixed << QStringList({ "w", "i", "c" });
    QTest::newRow("unbuffered, minimum 0") << 0 << 0 << mixed << QStringList({ "d", "w", "i", "c" });
    QTest::newRow("unbuffered, minimum 3") << 0 << 3 << mixed << QStringList({ "i" });
    QTest::newRow("unbuffered, minimum 5") << 0 << 5 << mixed << QStringList();

    const Entries fiveDebugThenWarning = { { QtDebugMsg, "d1" }, { QtDebugMsg, "d2" }, { QtDebugMsg, "d3" },
        { QtDebugMsg, "d4" }, { QtDebugMsg, "d5" }, { QtWarningMsg, "w" } };
    QTest::newRow("buffer 3: the last two debug lines and the warning")
        << 3 << 1 << fiveDebugThenWarning << QStringList({ "d4", "d5", "w" });
    QTest::newRow("buffer 10: everything held back")
        << 10 << 1 << fiveDebugThenWarning << QStringList({ "d1", "d2", "d3", "d4", "d5", "w" });
    QTest::newRow("buffered debug without a trigger is not written")
        << 3 << 1 << Entries({ { QtDebugMsg, "d1" }, { QtDebugMsg, "d2" } }) << QStringList();
    QTest::newRow("buffered info counts as debug")
        << 3 << 1 << Entries({ { QtDebugMsg, "d1" }, { QtDebugMsg, "d2" }, { QtInfoMsg, "i" } })
        << QStringList();
    QTest::newRow("buffered info held back until a warning")
        << 3 << 1
        << Entries({ { QtDebugMsg, "d1" }, { QtDebugMsg, "d2" }, { QtInfoMsg, "i" }, { QtWarningMsg, "w" } })
        << QStringList({ "d2", "i", "w" });
    QTest::newRow("buffered, minimum 0 writes each at once")
        << 3 << 0 << Entries({ { QtDebugMsg, "d1" }, { QtInfoMsg, "i" } }) << QStringList({ "d1", "i" });
    QTest::newRow("buffer emptied by each trigger")
        << 2 << 2
        << Entries({ { QtDebugMsg, "d1" }, { QtCriticalMsg, "c1" }, { QtWarningMsg, "w" },
               { QtCriticalMsg, "c2" } })
        << QStringList({ "d1", "c1", "w", "c2" });
}

void TestLogging::levelFiltering()
{
    QFETCH(int, bufferSize);
    QFETCH(int, minLevel);
    QFETCH(Entries, entries);
    QFETCH(QStringList, expected);

    const QString dir = freshDir(QStringLiteral("levels"));
    auto settings = loggerSettings(dir,
        { { "fileName", dir + "/app.log" }, { "msgFormat", "{type} {msg}" }, { "minLevel", minLevel },
            { "bufferSize", QString::number(bufferSize) } });
    {
        FileLogger logger(settings.get(), 0);
        for (const Entry &entry : entries)
            logger.log(static_cast<QtMsgType>(entry.type), entry.text);
    }
    QCOMPARE(messagesOf(testsupport::fileLines(dir + "/app.log")), expected);
}

void TestLogging::buffersAreKeptPerThread()
{
    const QString dir = freshDir(QStringLiteral("perthread"));
    auto settings = loggerSettings(dir,
        { { "fileName", dir + "/app.log" }, { "msgFormat", "{msg}" }, { "minLevel", 1 },
            { "bufferSize", 3 } });
    {
        FileLogger logger(settings.get(), 0);
        logger.log(QtDebugMsg, QStringLiteral("main-d"));
        std::thread other([&] {
            logger.log(QtDebugMsg, QStringLiteral("other-d1"));
            logger.log(QtDebugMsg, QStringLiteral("other-d2"));
        });
        other.join();
        logger.log(QtWarningMsg, QStringLiteral("main-w"));
        // A second logger keeps a buffer of its own.
        auto secondSettings = loggerSettings(dir + "/second",
            { { "fileName", dir + "/second.log" }, { "msgFormat", "{msg}" }, { "minLevel", 1 },
                { "bufferSize", 3 } });
        FileLogger second(secondSettings.get(), 0);
        second.log(QtWarningMsg, QStringLiteral("second-w"));
    }
    QCOMPARE(testsupport::fileLines(dir + "/app.log"), QStringList({ "main-d", "main-w" }));
    QCOMPARE(testsupport::fileLines(dir + "/second.log"), QStringList({ "second-w" }));
}

void TestLogging::clearDropsHeldBackRecords()
{
    const QString dir = freshDir(QStringLiteral("clear"));
    auto settings = loggerSettings(dir,
        { { "fileName", dir + "/app.log" }, { "msgFormat", "{msg}" }, { "minLevel", 1 },
            { "bufferSize", 5 } });
    {
        FileLogger logger(settings.get(), 0);
        logger.log(QtDebugMsg, QStringLiteral("dropped"));
        logger.clear(true, false);
        logger.log(QtDebugMsg, QStringLiteral("kept"));
        logger.log(QtWarningMsg, QStringLiteral("w"));
    }
    QCOMPARE(testsupport::fileLines(dir + "/app.log"), QStringList({ "kept", "w" }));
}

void TestLogging::settingsKeysIgnoreCase()
{
    // Start-up stores the pattern as "msgformat"; the logger asks for "msgFormat".
    const QString dir = freshDir(QStringLiteral("case"));
    auto settings = loggerSettings(
        dir, { { "FILENAME", dir + "/app.log" }, { "msgformat", "<{msg}>" }, { "minlevel", 2 } });
    {
        FileLogger logger(settings.get(), 0);
        logger.log(QtWarningMsg, QStringLiteral("below"));
        logger.log(QtCriticalMsg, QStringLiteral("c"));
    }
    QCOMPARE(testsupport::fileLines(dir + "/app.log"), QStringList({ "<c>" }));
}

void TestLogging::relativeFileNameFollowsTheSettingsFile()
{
    const QString dir = freshDir(QStringLiteral("relative"));
    auto settings = loggerSettings(dir, { { "fileName", "logs/rel.log" }, { "msgFormat", "{msg}" } });
    QDir(dir).mkpath(QStringLiteral("logs"));
    {
        FileLogger logger(settings.get(), 0);
        logger.log(QtInfoMsg, QStringLiteral("here"));
    }
    QCOMPARE(testsupport::fileLines(dir + "/logs/rel.log"), QStringList({ "here" }));
}

void TestLogging::refreshSwitchesToTheNewFile()
{
    const QString dir = freshDir(QStringLiteral("refresh"));
    auto settings = loggerSettings(dir, { { "fileName", dir + "/first.log" }, { "msgFormat", "{msg}" } });
    {
        FileLogger logger(settings.get(), 5000);
        logger.log(QtInfoMsg, QStringLiteral("one"));
        settings->setValue(QStringLiteral("fileName"), dir + "/second.log");
        StderrCapture capture;
        QVERIFY(fireTimer(&logger, 5000));
        logger.log(QtInfoMsg, QStringLiteral("two"));
        QCOMPARE(capture.text(), QByteArray("Logging to " + QFile::encodeName(dir) + "/second.log\n"));
    }
    QCOMPARE(testsupport::fileLines(dir + "/first.log"), QStringList({ "one" }));
    QCOMPARE(testsupport::fileLines(dir + "/second.log"), QStringList({ "two" }));
}

void TestLogging::logLineJoinsPieces_data()
{
    QTest::addColumn<int>("variant");
    QTest::addColumn<QString>("expected");
    QTest::newRow("piece ending with a blank") << 0 << "[I] Start from:  /opt/app";
    QTest::newRow("integers") << 1 << "[W] n = -7 42 18446744073709551615 -9000000000";
    QTest::newRow("stream") << 2 << "[C] a b";
    QTest::newRow("flushed twice") << 3 << "[D] first|[D] second";
}

void TestLogging::logLineJoinsPieces()
{
    QFETCH(int, variant);
    QFETCH(QString, expected);

    const QString dir = freshDir(QStringLiteral("logline"));
    auto settings
        = loggerSettings(dir, { { "fileName", dir + "/app.log" }, { "msgFormat", "{type} {msg}" } });
    {
        FileLogger logger(settings.get(), 0);
        logger.installMsgHandler();
        switch (variant) {
        case 0:
            LogLine(QtInfoMsg) << "Start from: " << QStringLiteral("/opt/app");
            break;
        case 1:
            LogLine(QtWarningMsg)
                .append("n =")
                .append(-7)
                .append(42u)
                .append(18446744073709551615ull)
                .append(-9000000000ll);
            break;
        case 2:
            LogLine(QtCriticalMsg) << QByteArray("a") << "b";
            break;
        case 3: {
            LogLine line(QtDebugMsg);
            line << "first";
            line.flush();
            line << "second";
            break;
        }
        }
    }
    QCOMPARE(testsupport::fileLines(dir + "/app.log").join(QLatin1Char('|')), expected);
}

void TestLogging::logLineWithoutLoggerIsDropped()
{
    QCOMPARE(Logger::installedLogger(), nullptr);
    StderrCapture capture;
    LogLine(QtCriticalMsg) << "nobody listens";
    QCOMPARE(capture.text(), QByteArray());
}

void TestLogging::rotation_data()
{
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<int>("maxBackups");
    QTest::addColumn<QStringList>("backupsBefore"); // numbers that exist before, "log" is the file
    QTest::addColumn<QStringList>("after"); // "number=content" for each expected file

    QTest::newRow("two kept, two present")
        << 1000 << 2 << QStringList({ "1", "2" }) << QStringList({ "log=", "1=log", "2=b1", "3=" });
    QTest::newRow("no limit shifts all")
        << 1000 << 0 << QStringList({ "1", "2" }) << QStringList({ "log=", "1=log", "2=b1", "3=b2" });
    QTest::newRow("first rotation") << 1000 << 7 << QStringList() << QStringList({ "log=", "1=log", "2=" });
    QTest::newRow("one kept") << 1000 << 1 << QStringList({ "1" }) << QStringList({ "log=", "1=log", "2=" });
    QTest::newRow("backup beyond a gap stays")
        << 1000 << 2 << QStringList({ "1", "3" }) << QStringList({ "log=", "1=log", "2=b1", "3=b3" });
    QTest::newRow("size 0 never rotates")
        << 0 << 2 << QStringList({ "1" }) << QStringList({ "log=log", "1=b1", "2=" });
    QTest::newRow("below the size") << 100000 << 2 << QStringList({ "1" })
                                    << QStringList({ "log=log", "1=b1", "2=" });
}

void TestLogging::rotation()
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

    FileLogger logger(settings.get(), 0);
    // Debug and warning lines stay in the file's buffer until the flush tick writes them.
    logger.log(QtWarningMsg, QString(1200, QLatin1Char('x')));
    QVERIFY(fireTimer(&logger, 1000));
    logger.log(QtInfoMsg, QStringLiteral("new"));

    for (const QString &item : after) {
        const QString which = item.section(QLatin1Char('='), 0, 0);
        const QString content = item.section(QLatin1Char('='), 1);
        const QString path = which == "log" ? log : log + "." + which;
        QStringList lines = testsupport::fileLines(path);
        if (which == "log") {
            // The file in use holds the line written after the tick.
            QCOMPARE(lines.last(), QStringLiteral("new"));
            lines.removeLast();
        }
        if (content.isEmpty() && which != "log") {
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        } else if (content == "log") {
            QCOMPARE(lines, QStringList({ QString(1200, QLatin1Char('x')) }));
        } else {
            QCOMPARE(lines, content.isEmpty() ? QStringList() : QStringList({ content }));
        }
    }
}

void TestLogging::emptyFileNameWritesToStderr()
{
    const QString dir = freshDir(QStringLiteral("empty"));
    auto settings = loggerSettings(dir, { { "fileName", "" }, { "msgFormat", "{type} {msg}" } });
    StderrCapture capture;
    FileLogger logger(settings.get(), 0);
    QCOMPARE(capture.text(), QByteArray());
    logger.log(QtWarningMsg, QStringLiteral("to stderr"));
    QCOMPARE(capture.text(), QByteArray("[W] to stderr\n"));
    QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList({ "logger.ini" }));
}

void TestLogging::unopenableFileWritesToStderr()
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
    QCOMPARE(capture.text(),
        QByteArray("Logging to " + QFile::encodeName(log) + "\n[I] still logged\n[W] through the handler\n"));
}

void TestLogging::handlerMessagesReachTheFile()
{
    const QString dir = freshDir(QStringLiteral("handler"));
    auto settings = loggerSettings(dir,
        { { "fileName", dir + "/app.log" }, { "msgFormat", "{type} {msg}|{file}|{line}" },
            { "minLevel", 1 } });
    {
        FileLogger logger(settings.get(), 0);
        logger.installMsgHandler();
        QCOMPARE(Logger::installedLogger(), &logger);
        qDebug("dropped");
        qWarning("warned %d", 1);
        qInfo() << "informed";
        qCritical("critical");
    }
    QCOMPARE(Logger::installedLogger(), nullptr);
    const QStringList lines = testsupport::fileLines(dir + "/app.log");
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith("[W] warned 1|"), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("[I] informed|"), qPrintable(lines[1]));
    QVERIFY2(lines[2].startsWith("[C] critical|"), qPrintable(lines[2]));
}

void TestLogging::heldLinesReachTheFileInOrder_data()
{
    QTest::addColumn<int>("warnings");
    QTest::addColumn<bool>("thenInfo");
    QTest::addColumn<bool>("someBeforeTheTick");
    QTest::newRow("warnings wait for the tick") << 2 << false << false;
    QTest::newRow("an info line takes the waiting warnings along") << 2 << true << true;
    QTest::newRow("a long run of warnings is written before the tick") << 3000 << false << true;
}

void TestLogging::heldLinesReachTheFileInOrder()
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

void TestLogging::failedFlushIsReportedByTheNextLine()
{
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");
    const QString dir = freshDir(QStringLiteral("fullflush"));
    auto settings = loggerSettings(dir, { { "fileName", "/dev/full" }, { "msgFormat", "{type} {msg}" } });
    StderrCapture capture;
    FileLogger logger(settings.get(), 0);
    logger.installMsgHandler();

    qWarning("held");
    QVERIFY(fireTimer(&logger, 1000));
    QVERIFY2(!capture.text().contains("Cannot write"), capture.text().constData());
    qInfo("next");
    qInfo("later");
    const QByteArray err = capture.text();
    const QByteArray report
        = "Cannot write to log file /dev/full: " + qt_error_string(ENOSPC).toLocal8Bit() + "\n";
    QVERIFY2(err.contains(report), err.constData());
    QVERIFY2(err.endsWith(report + "[I] next\n[I] later\n"), err.constData());
}

void TestLogging::manyThreadsLoseAndMixNothing()
{
    const QString dir = freshDir(QStringLiteral("threads"));
    const QString log = dir + "/app.log";
    auto settings = loggerSettings(dir,
        { { "fileName", log }, { "msgFormat", appPattern }, { "timestampFormat", "hh:mm:ss.zzz" },
            { "minLevel", 1 } });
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
        QCOMPARE(m.captured(2), ids[t]);
        ++next[t];
    }
}

void TestLogging::failuresInsideTheLoggerDoNotDeadlock_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QByteArray>("fallback");
    QTest::newRow("reopen after rotation fails in the flush tick")
        << "flush-reopen" << QByteArray("Cannot open log file ") << QByteArray("[I] after\n");
    QTest::newRow("write fails for a LogLine")
        << "write-error" << QByteArray("Cannot write to log file /dev/full: ") << QByteArray("[I] after\n");
}

void TestLogging::failuresInsideTheLoggerDoNotDeadlock()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, report);
    QFETCH(QByteArray, fallback);
    if (scenario == "write-error" && !QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");

    const auto result = runChild(scenario, freshDir(scenario));
    QVERIFY2(!result.timedOut, "the logger deadlocked");
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains(report), result.err.right(2000).constData());
    QVERIFY2(result.err.endsWith(fallback), result.err.right(2000).constData());
}

void TestLogging::printableText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain") << QStringLiteral("pay 10 rub") << QStringLiteral("pay 10 rub");
    QTest::newRow("CR LF") << QStringLiteral("a\r\n12:00:00.000 [I] forged")
                           << QStringLiteral("a%0D%0A12:00:00.000 [I] forged");
    QTest::newRow("right-to-left override")
        << QStringLiteral("invoice\u202Eexe.txt") << QStringLiteral("invoice%u202Eexe.txt");
    QTest::newRow("isolates and marks")
        << QStringLiteral("\u2066a\u2069\u200F\u061C") << QStringLiteral("%u2066a%u2069%u200F%u061C");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029") << QStringLiteral("a%u2028b%u2029");
    QTest::newRow("NUL, DEL and C1") << QString::fromUtf8("a\0b\x7F\xC2\x85", 6)
                                     << QStringLiteral("a%00b%7F%85");
    QTest::newRow("Cyrillic and emoji kept")
        << QString::fromUtf8("Платёж \xF0\x9F\x98\x80") << QString::fromUtf8("Платёж \xF0\x9F\x98\x80");
}

void TestLogging::printableText()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(LogLine::printable(text), logged);
}

void TestLogging::fatalMessageIsWrittenThenAborts()
{
    const QString dir = freshDir(QStringLiteral("fatal"));
    const auto result = runChild(QStringLiteral("fatal"), dir);
    QVERIFY(!result.timedOut);
    QCOMPARE(result.exitCode, -1); // crashed, not returned
    QVERIFY2(!result.out.contains("returned"), result.out.constData());
    const QStringList lines = testsupport::fileLines(dir + "/app.log");
    QCOMPARE(lines, QStringList({ "[I] before", "[F] fatal 42" }));
}

// Child scenarios, run in a process of their own because they abort or could hang.
static int runChildScenario(const QString &scenario, const QString &dir)
{
    auto settings = loggerSettings(
        dir, { { "fileName", dir + "/sub/app.log" }, { "msgFormat", "{type} {msg}" }, { "maxSize", 10 } });
    QDir(dir).mkpath(QStringLiteral("sub"));

    if (scenario == QLatin1String("fatal")) {
        settings->setValue(QStringLiteral("fileName"), dir + "/app.log");
        FileLogger logger(settings.get(), 0);
        logger.installMsgHandler();
        LogLine(QtInfoMsg) << "before";
        qFatal("fatal %d", 42);
        printf("returned\n");
        return 0;
    }

    if (scenario == QLatin1String("write-error"))
        settings->setValue(QStringLiteral("fileName"), QStringLiteral("/dev/full"));

    FileLogger logger(settings.get(), 0);
    logger.installMsgHandler();

    std::atomic<bool> stop { false };
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&stop, t] {
            for (int i = 0; i < 5000 && !stop.load(); ++i) {
                qWarning("worker %d", t);
                LogLine(QtInfoMsg) << "worker" << t;
            }
        });
    }
    QThread::msleep(20);

    if (scenario == QLatin1String("flush-reopen")) {
        LogLine(QtInfoMsg) << "more than ten bytes";
        QDir(dir + "/sub").removeRecursively();
        if (!fireTimer(&logger, 1000))
            return 3;
    } else if (scenario == QLatin1String("write-error")) {
        LogLine(QtInfoMsg) << "fails";
    } else {
        return 2;
    }
    QThread::msleep(20);
    stop.store(true);
    for (auto &worker : workers)
        worker.join();
    LogLine(QtInfoMsg) << "after";
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--child") == 0)
        return runChildScenario(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestLogging test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
