/*
 * Checks how the service starts: the translation catalogs built into it, its embedded files, the
 * logger keys it rewrites in the settings, and how the built service program behaves when run as a
 * child in server and command-line modes with the port held, a folder made unusable, or a lock
 * already held. Helpers locate the program, its data folder and settings file from the XDG
 * variables, match log lines against the prefix the logger writes, and run the program with one
 * environment variable swapped. The class holds the service's port from the first test on, so each
 * server-mode run fails at its listener. Each test removes the log files it reads before the run
 * it checks.
 */
#include "CapturingLogger.h"
#include "TestSupport.h"

#include "app/PrivateFiles.h"
#include "app/Startup.h"
#include "logging/LogLine.h"
#include "logging/Logger.h"

#include <algorithm>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QIcon>
#include <QImageReader>
#include <QLockFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTranslator>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// The path of the built service program; each run and each "Start from" check uses it, so the
// logged path must equal it exactly.
const QString serviceBinary()
{
    return testsupport::binaryPath(QStringLiteral("src/app/TernvikSignService"));
}

// Follows XDG_DATA_HOME of this process; a test that swaps the variable for a child only still
// finds the usual folder here.
QString dataDir()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Dravinet/Ternvik client");
}

// Read directly in ini format by a test that wants the file the child wrote, not a cached view.
QString settingsFile()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Dravinet/Ternvik client.conf");
}

// "hh:mm:ss.zzz [T] '0x...' " in front of every line the service writes.
const QString linePrefix = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[%1\\] '0x[0-9a-f]+' ");

// anchoredPattern makes the prefix, the type letter and the message cover the whole line; the
// message is a pattern, so callers escape literal text and write times as \S.*. Example:
// "10:02:03.456 [W] '0x7f1a' a warning" matches type "W" and message "a warning".
bool matchesLine(const QString &line, const QString &type, const QString &message)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(linePrefix.arg(type) + message))
        .match(line)
        .hasMatch();
}

// Checks the four start lines at `from` of a log.
void verifyStartLines(const QStringList &lines, int from, const QString &program)
{
    // Fewer than four lines from `from` fails at once and prints the whole log rather than
    // indexing past its end.
    QVERIFY2(lines.size() >= from + 4, qPrintable(lines.join('\n')));
    // 120 asterisks, escaped because * is a quantifier in a pattern.
    const QString stars = QRegularExpression::escape(QString(120, QLatin1Char('*')));
    QVERIFY2(matchesLine(lines[from], "I", stars), qPrintable(lines[from]));
    QVERIFY2(matchesLine(lines[from + 1], "I", "Start from:  " + QRegularExpression::escape(program)),
        qPrintable(lines[from + 1]));
    QVERIFY2(matchesLine(lines[from + 2], "I", "Start time:  \\S.*"), qPrintable(lines[from + 2]));
    QVERIFY2(matchesLine(lines[from + 3], "I", stars), qPrintable(lines[from + 3]));
}

// Runs the service with an environment variable replaced for this run only.
testsupport::ProcessResult runService(
    const QStringList &args, const char *variable = nullptr, const QByteArray &value = {})
{
    // The variable is changed in this process for the span of the run and put back afterwards, so
    // later tests see the value they started with.
    const QByteArray saved = variable ? qgetenv(variable) : QByteArray();
    if (variable)
        qputenv(variable, value);
    // At most 60 s; callers check timedOut before they trust the exit code.
    auto result = testsupport::runProcess(serviceBinary(), args, {}, 60000);
    if (variable)
        qputenv(variable, saved);
    return result;
}

// One message of the source catalog, with the context named before it in the file.
struct CatalogMessage
{
    QString context;
    QString source;
    QString translation;
};

// Reads the catalog source in one flat pass: each name element sets the context for the messages
// after it, a source element stores the text, and a translation element closes the message and
// appends it. It relies on the source coming before the translation in each message; an unreadable
// file gives an empty list, which the caller rejects.
QVector<CatalogMessage> readCatalogSource()
{
    QVector<CatalogMessage> messages;
    QFile file(testsupport::sourcePath(QStringLiteral("resources/translations/ternvik_webclient_ru.ts")));
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    QString context;
    CatalogMessage current;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        // readElementText reads up to the element's end, so the text is taken whole.
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText();
        else if (xml.name() == QLatin1String("source"))
            current.source = xml.readElementText();
        else if (xml.name() == QLatin1String("translation")) {
            current.context = context;
            current.translation = xml.readElementText();
            messages.append(current);
        }
    }
    return messages;
}

} // namespace

// Tests of the service's start-up, with data-driven pairs named foo_data and foo.
class TestStartup : public QObject
{
    Q_OBJECT

    // Holds the service's port, so that a server-mode run cannot start its listener and ends with
    // -1 after its start and stop lines.
    QTcpServer portBlocker;

private slots:
    void initTestCase();
    void embeddedCatalogTranslates_data();
    void embeddedCatalogTranslates();
    void everyCatalogMessageIsTranslated();
    void qtCatalogSpeaksTheSameLanguage();
    void embeddedFiles();
    void logFileNames();
    void configureLoggerRewritesItsKeys();
    void serverModeWithPortTaken_data();
    void serverModeWithPortTaken();
    void serverModeWithoutServerPair();
    void commandLineModeWritesTheWorkerLog_data();
    void commandLineModeWritesTheWorkerLog();
    void everyStartRewritesTheLoggerKeys();
    void unusableLogFolderLeavesRecordsOnStderr();
    void unwritableSettingsStoreChangesNothingElse();
    void secondStartEndsQuietly();
    void lockOfAnEndedServerIsTakenOver();
    void refusalsAreLoggedOncePerMinute_data();
    void refusalsAreLoggedOncePerMinute();
};

// With the identity set here, the QSettings this process opens are the ones the child reads, which
// lets tests plant keys before a run and read them after.
void TestStartup::initTestCase()
{
    Startup::setApplicationIdentity();
    // Taken before any run; if something already holds the port, the suite stops here.
    QVERIFY2(portBlocker.listen(QHostAddress::LocalHost, 45678), qPrintable(portBlocker.errorString()));
    QVERIFY2(QFileInfo(serviceBinary()).isExecutable(), qPrintable(serviceBinary()));
}

// Rows of context, source key and expected text; the last two expect the key back, because
// translate returns the source when no catalog holds it in that context.
void TestStartup::embeddedCatalogTranslates_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");
    QTest::newRow("tray quit") << "QObject"
                               << "#quit" << QString::fromUtf8("Закрыть");
    QTest::newRow("version with placeholder") << "QObject"
                                              << "#version" << QString::fromUtf8("Версия: %1");
    QTest::newRow("namespaced context") << "Ternvik::Signer"
                                        << "Sign error" << QString::fromUtf8("Ошибка подписи");
    QTest::newRow("same key, other context")
        << "CryptoHelper"
        << "#cert_not_valid" << QString::fromUtf8("Сертификат недействителен (%1)");
    QTest::newRow("misspelt source kept") << "SignDialog"
                                          << "Current cetificate" << QString::fromUtf8("Текущий сертификат");
    QTest::newRow("unknown key stays") << "QObject"
                                       << "#no_such_key"
                                       << "#no_such_key";
    QTest::newRow("key of another context stays") << "SignDialog"
                                                  << "#quit"
                                                  << "#quit";
}

void TestStartup::embeddedCatalogTranslates()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, expected);

    Startup::Translators translators = Startup::installTranslators();
    // A loaded catalog is not empty; an empty one would let every row but the last two fail
    // silently.
    QVERIFY(!translators.application->isEmpty());
    QCOMPARE(
        QCoreApplication::translate(context.toUtf8().constData(), source.toUtf8().constData()), expected);
    // Dropping the translator destroys it, and Qt removes a destroyed translator from the
    // application, so the same lookup now gives the source back.
    translators.application.reset();
    QCOMPARE(QCoreApplication::translate(context.toUtf8().constData(), source.toUtf8().constData()), source);
}

void TestStartup::everyCatalogMessageIsTranslated()
{
    // Ties the embedded catalog to the source catalog: every message read must translate to
    // exactly its translation.
    const QVector<CatalogMessage> messages = readCatalogSource();
    // The reader found the catalog: a message it is known to hold is among those read.
    QVERIFY(!messages.isEmpty());
    QVERIFY(std::any_of(messages.cbegin(), messages.cend(),
        [](const CatalogMessage &m) { return m.source == QLatin1String("Current cetificate"); }));
    Startup::Translators translators = Startup::installTranslators();
    for (const CatalogMessage &m : messages) {
        // A missing or untranslated message fails, named by its source.
        QVERIFY2(!m.translation.isEmpty() && m.translation != m.source, qPrintable(m.source));
        QCOMPARE(QCoreApplication::translate(m.context.toUtf8().constData(), m.source.toUtf8().constData()),
            m.translation);
        // A placeholder of the source text survives translation.
        if (m.source.contains(QStringLiteral("%1")))
            QVERIFY2(m.translation.contains(QStringLiteral("%1")), qPrintable(m.source));
    }
}

// The standard buttons of dialogs and message boxes come from Qt's own catalog.
void TestStartup::qtCatalogSpeaksTheSameLanguage()
{
    // Buttons built after the install take their texts from Qt's own catalog.
    Startup::Translators translators = Startup::installTranslators();
    QVERIFY(translators.qt && !translators.qt->isEmpty());
    QDialogButtonBox buttons(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No);
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("Отмена"));
    // The mnemonic marker is removed, since it may sit anywhere in a button text.
    QCOMPARE(buttons.button(QDialogButtonBox::Yes)->text().remove('&'), QString::fromUtf8("Да"));
    QCOMPARE(buttons.button(QDialogButtonBox::No)->text().remove('&'), QString::fromUtf8("Нет"));
}

void TestStartup::embeddedFiles()
{
    QFile script(QStringLiteral(":/static/api.js"));
    QVERIFY(script.open(QIODevice::ReadOnly));
    // The embedded script must equal the source file byte for byte.
    QCOMPARE(script.readAll(), testsupport::readFile(testsupport::sourcePath("resources/static/api.js")));

    // The icon is stored zlib-compressed, the script and the catalog plain.
    QCOMPARE(QResource(QStringLiteral(":/ternvik.ico")).compressionAlgorithm(), QResource::ZlibCompression);
    // Each resource's stored compression is checked on its own path.
    QCOMPARE(QResource(QStringLiteral(":/static/api.js")).compressionAlgorithm(), QResource::NoCompression);
    QCOMPARE(QResource(QStringLiteral(":/res/translations/ternvik_webclient_ru.qm")).compressionAlgorithm(),
        QResource::NoCompression);

    // "://" opens the same embedded file as ":/".
    QImageReader reader(QStringLiteral("://ternvik.ico"));
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    QSet<int> sizes;
    // Collects the width of each image the icon holds; the four sizes below must all be present.
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        sizes.insert(reader.read().width());
    }
    for (int size : { 16, 32, 48, 256 })
        QVERIFY2(sizes.contains(size), qPrintable(QString::number(size)));
}

void TestStartup::logFileNames()
{
    // False selects the server log, true the "_gui" log used by the command-line worker and by
    // configureLogger(true).
    QCOMPARE(Startup::logFilePath(false), dataDir() + "/TernvikClient.log");
    QCOMPARE(Startup::logFilePath(true), dataDir() + "/TernvikClient_gui.log");
}

void TestStartup::configureLoggerRewritesItsKeys()
{
    {
        // The block ends before configureLogger, so the planted keys are written out first;
        // SignDialog/kept must survive, showing only the logger group is rewritten.
        QSettings settings;
        settings.setValue(QStringLiteral("logger/maxSize"), 5);
        settings.setValue(QStringLiteral("logger/msgformat"), QStringLiteral("junk {msg}"));
        settings.setValue(QStringLiteral("SignDialog/kept"), QStringLiteral("yes"));
    }
    Startup::configureLogger(true);
    QVERIFY(webnest::Logger::installedLogger());
    LogLine(QtInfoMsg) << "in process";
    // Dropped as below the level, so the log holds only the info and warning lines.
    qDebug("below the level");
    qWarning("a warning");
    // Uninstalled before the file is read and the keys checked.
    Startup::tearDownLogger();
    QCOMPARE(webnest::Logger::installedLogger(), nullptr);

    QSettings settings;
    settings.beginGroup(QStringLiteral("logger"));
    QCOMPARE(settings.value("fileName").toString(), dataDir() + "/TernvikClient_gui.log");
    QCOMPARE(settings.value("maxSize").toInt(), 16000000);
    QCOMPARE(settings.value("maxBackups").toInt(), 7);
    QCOMPARE(settings.value("minLevel").toInt(), 1);
    QCOMPARE(settings.value("msgformat").toString(), QStringLiteral("{timestamp} {type} '{thread}' {msg}"));
    QCOMPARE(settings.value("readTimeout").toInt(), 60000);
    QCOMPARE(settings.value("timestampFormat").toString(), QStringLiteral("hh:mm:ss.zzz"));
    // Compared as text because the key holds "0" as a string.
    QCOMPARE(settings.value("bufferSize").toString(), QStringLiteral("0"));
    settings.endGroup();
    QCOMPARE(settings.value("SignDialog/kept").toString(), QStringLiteral("yes"));

    const QStringList lines = testsupport::fileLines(dataDir() + "/TernvikClient_gui.log");
    QCOMPARE(lines.size(), 2);
    QVERIFY2(matchesLine(lines[0], "I", "in process"), qPrintable(lines[0]));
    QVERIFY2(matchesLine(lines[1], "W", "a warning"), qPrintable(lines[1]));
}

// The program's own name counts as an argument, so "two arguments" passes one extra.
void TestStartup::serverModeWithPortTaken_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("program only") << QStringList();
    QTest::newRow("two arguments") << QStringList({ "extra" });
}

// The pair is made, but the listener cannot bind the port this test holds.
void TestStartup::serverModeWithPortTaken()
{
    QFETCH(QStringList, args);
    // Both logs are removed so the checks below, including that no "_gui" log exists, describe
    // this run alone.
    QFile::remove(dataDir() + "/TernvikClient.log");
    QFile::remove(dataDir() + "/TernvikClient_gui.log");

    const auto result = runService(args);
    QVERIFY(!result.timedOut);
    // The child's -1 reaches the parent as its low 8 bits, 255.
    QCOMPARE(result.exitCode, 255); // -1

    const QStringList lines = testsupport::fileLines(dataDir() + "/TernvikClient.log");
    verifyStartLines(lines, 0, serviceBinary());
    const QString text = lines.join('\n');
    QVERIFY2(text.contains("Server FAILED to start."), qPrintable(text));
    QVERIFY2(!text.contains("Server SUCCESSFULL started."), qPrintable(text));
    QVERIFY2(matchesLine(lines.last(), "I", "Stop time:  \\S.*"), qPrintable(lines.last()));
    QVERIFY2(!text.contains("Error install app translator."), qPrintable(text));
    // Qt's offscreen platform has no notification area: the server goes on without a tray icon.
    QVERIFY2(lines.indexOf(QRegularExpression(
                 linePrefix.arg("W") + "No system tray available, the service runs without a tray icon"))
            >= 0,
        qPrintable(text));
    QVERIFY(!QFile::exists(dataDir() + "/TernvikClient_gui.log"));
    // Whoever started it learns which program holds the port: this test, by pid and name.
    QFile comm(QStringLiteral("/proc/self/comm"));
    QVERIFY(comm.open(QIODevice::ReadOnly));
    const QString holder = QStringLiteral("127.0.0.1:45678 is held by another program: process %1 (%2)")
                               .arg(QCoreApplication::applicationPid())
                               .arg(QString::fromLocal8Bit(comm.readAll().trimmed()));
    QVERIFY2(QString::fromLocal8Bit(result.err).contains(holder), result.err.constData());
    QVERIFY2(!result.out.contains("Serving"), result.out.constData());
}

// No pair can be made (the platform root lies below a regular file, so no "ROOT" store opens): no
// listener is made at all, although the port is free, and the run ends with -1 after the stop line.
void TestStartup::serverModeWithoutServerPair()
{
    // A regular file, so blocker + "/root" can never be a folder.
    const QString blocker = testsupport::testRoot() + "/not-a-platform-folder";
    QVERIFY(testsupport::writeFile(blocker, "x"));
    QFile::remove(dataDir() + "/TernvikClient.log");
    // The port is freed so the failure can come only from the missing pair.
    portBlocker.close();

    const auto result = runService({}, "TERNVIK_PLATFORM_DIR", QFile::encodeName(blocker + "/root"));
    // Retaken right after the run, before any check that might fail, so later tests still meet a
    // held port.
    QVERIFY2(portBlocker.listen(QHostAddress::LocalHost, 45678), qPrintable(portBlocker.errorString()));
    QVERIFY(!result.timedOut);
    QCOMPARE(result.exitCode, 255); // -1

    const QStringList lines = testsupport::fileLines(dataDir() + "/TernvikClient.log");
    verifyStartLines(lines, 0, serviceBinary());
    const QString text = lines.join('\n');
    // The CA error with no start, failure or "Stop server..." line shows the run ended before any
    // listener was made.
    QVERIFY2(text.contains("Error generate CA cert."), qPrintable(text));
    QVERIFY2(!text.contains("Server FAILED to start."), qPrintable(text));
    QVERIFY2(!text.contains("Server SUCCESSFULL started."), qPrintable(text));
    QVERIFY2(!text.contains("Stop server..."), qPrintable(text));
    QVERIFY2(matchesLine(lines.last(), "I", "Stop time:  \\S.*"), qPrintable(lines.last()));
}

void TestStartup::commandLineModeWritesTheWorkerLog_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("commandResult");
    // Either key names no block: the block cannot be attached.
    QTest::newRow("braced UUID naming no block") << QUuid::createUuid().toString() << -2;
    QTest::newRow("malformed key") << "no-such-key" << -2;
}

void TestStartup::commandLineModeWritesTheWorkerLog()
{
    QFETCH(QString, key);
    QFETCH(int, commandResult);
    QFile::remove(dataDir() + "/TernvikClient.log");
    QFile::remove(dataDir() + "/TernvikClient_gui.log");

    // Two arguments select command-line mode; the server log then holds only the four start lines.
    const auto result = runService({ "/sign", key });
    QVERIFY(!result.timedOut);

    const QStringList serverLines = testsupport::fileLines(dataDir() + "/TernvikClient.log");
    QCOMPARE(serverLines.size(), 4);
    verifyStartLines(serverLines, 0, serviceBinary());

    const QStringList workerLines = testsupport::fileLines(dataDir() + "/TernvikClient_gui.log");
    QVERIFY2(!workerLines.isEmpty(), "no worker log");
    QVERIFY2(
        matchesLine(workerLines.last(), "I", QStringLiteral("ExecCommand result = %1").arg(commandResult)),
        qPrintable(workerLines.join('\n')));
    // The parent sees the low 8 bits.
    QCOMPARE(result.exitCode, commandResult & 0xff);
    // No file named by the key is left in the temp folder.
    QVERIFY(!QFile::exists(QDir::tempPath() + "/" + key));
    // The immediate exit skips the stop line.
    QVERIFY(!(serverLines + workerLines).join('\n').contains("Stop time:"));
    QVERIFY(!workerLines.join('\n').contains("Start from:"));
}

void TestStartup::everyStartRewritesTheLoggerKeys()
{
    // Every planted value differs from what a start writes, so each is proved rewritten; the run
    // must not log to `elsewhere`.
    const QString elsewhere = testsupport::testRoot() + "/elsewhere.log";
    {
        QSettings settings;
        settings.beginGroup(QStringLiteral("logger"));
        settings.setValue(QStringLiteral("fileName"), elsewhere);
        settings.setValue(QStringLiteral("minLevel"), 5);
        settings.setValue(QStringLiteral("msgformat"), QStringLiteral("junk {msg}"));
        settings.setValue(QStringLiteral("timestampFormat"), QStringLiteral("yyyy"));
        settings.setValue(QStringLiteral("bufferSize"), 9);
    }
    QFile::remove(dataDir() + "/TernvikClient.log");

    const auto result = runService({});
    // 255 because the listener finds the port held.
    QCOMPARE(result.exitCode, 255);
    QVERIFY(!QFile::exists(elsewhere));
    const QStringList lines = testsupport::fileLines(dataDir() + "/TernvikClient.log");
    verifyStartLines(lines, 0, serviceBinary());

    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("logger"));
    QCOMPARE(settings.value("fileName").toString(), dataDir() + "/TernvikClient.log");
    QCOMPARE(settings.value("minLevel").toInt(), 1);
    QCOMPARE(settings.value("msgformat").toString(), QStringLiteral("{timestamp} {type} '{thread}' {msg}"));
    QCOMPARE(settings.value("timestampFormat").toString(), QStringLiteral("hh:mm:ss.zzz"));
    QCOMPARE(settings.value("bufferSize").toString(), QStringLiteral("0"));
}

void TestStartup::unusableLogFolderLeavesRecordsOnStderr()
{
    // A data folder below a regular file can be neither created nor written, even by root.
    const QString blocker = testsupport::testRoot() + "/not-a-folder";
    QVERIFY(testsupport::writeFile(blocker, "x"));

    // With the data folder below a file, the log cannot open, and the records go to stderr
    // instead.
    const auto result = runService({}, "XDG_DATA_HOME", QFile::encodeName(blocker));
    QVERIFY(!result.timedOut);
    QCOMPARE(result.exitCode, 255);
    const QString err = QString::fromLocal8Bit(result.err);
    QVERIFY2(err.contains("Cannot open log file " + blocker + "/Dravinet/Ternvik client/TernvikClient.log"),
        qPrintable(err));
    QStringList lines = err.split('\n');
    // Other text may come first on stderr, so the first line of 120 stars marks where the start
    // lines begin.
    const int first = lines.indexOf(QRegularExpression(linePrefix.arg("I") + "\\*{120}"));
    QVERIFY2(first >= 0, qPrintable(err));
    verifyStartLines(lines, first, serviceBinary());
    QVERIFY2(err.contains(QRegularExpression(linePrefix.arg("I") + "Stop time:  ")), qPrintable(err));
}

void TestStartup::unwritableSettingsStoreChangesNothingElse()
{
    // A config folder below a file cannot hold settings; both modes must still run to their usual
    // end.
    const QString blocker = testsupport::testRoot() + "/not-a-config-folder";
    QVERIFY(testsupport::writeFile(blocker, "x"));
    QFile::remove(dataDir() + "/TernvikClient.log");
    QFile::remove(dataDir() + "/TernvikClient_gui.log");

    auto result = runService({}, "XDG_CONFIG_HOME", QFile::encodeName(blocker));
    QVERIFY(!result.timedOut);
    QCOMPARE(result.exitCode, 255);
    QStringList lines = testsupport::fileLines(dataDir() + "/TernvikClient.log");
    verifyStartLines(lines, 0, serviceBinary());
    QVERIFY2(matchesLine(lines.last(), "I", "Stop time:  \\S.*"), qPrintable(lines.last()));

    result = runService({ "/sign", "key" }, "XDG_CONFIG_HOME", QFile::encodeName(blocker));
    QVERIFY(!result.timedOut);
    // A negative command result reaches the parent as a positive low-8-bit code.
    QVERIFY(result.exitCode > 0);
    lines = testsupport::fileLines(dataDir() + "/TernvikClient_gui.log");
    QVERIFY2(!lines.isEmpty() && matchesLine(lines.last(), "I", "ExecCommand result = -\\d+"),
        qPrintable(lines.join('\n')));
}

// A second server of the same user, known by the lock in the runtime folder (the test holds it as a
// running server would), says so in its log and ends with 0 before it touches the stores, also when
// the running one cannot be asked for its configuration.
void TestStartup::secondStartEndsQuietly()
{
    QFile::remove(dataDir() + "/TernvikClient.log");
    // Held here as a running server would hold it; tryLock(0) does not wait.
    QLockFile lock(Startup::instanceLockPath());
    QVERIFY(Startup::instanceLockPath().startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + '/'));
    QVERIFY(lock.tryLock(0));
    const QDir rootStore(qEnvironmentVariable("TERNVIK_PLATFORM_DIR") + "/stores/ROOT");
    // The ROOT store is listed before the run and compared after, to show the second start left it
    // untouched.
    const QStringList authorities = rootStore.entryList(QDir::Files | QDir::NoDotAndDotDot);

    const auto result = runService({});
    // Released only after the child has ended, so the child met it held throughout.
    lock.unlock();
    QVERIFY(!result.timedOut);
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = testsupport::fileLines(dataDir() + "/TernvikClient.log");
    verifyStartLines(lines, 0, serviceBinary());
    // Seven lines: four start lines, the two warnings, then the stop line.
    QCOMPARE(lines.size(), 7);
    QVERIFY2(matchesLine(lines[4], "W",
                 QStringLiteral("The service already runs: process %1 holds %2")
                     .arg(QCoreApplication::applicationPid())
                     .arg(QRegularExpression::escape(Startup::instanceLockPath()))),
        qPrintable(lines[4]));
    // The lock's holder here has no socket to ask for the configuration.
    QVERIFY2(matchesLine(lines[5], "W", "Cannot ask the running service for its configuration: .+"),
        qPrintable(lines[5]));
    QVERIFY2(matchesLine(lines[6], "I", "Stop time:  \\S.*"), qPrintable(lines[6]));
    QCOMPARE(rootStore.entryList(QDir::Files | QDir::NoDotAndDotDot), authorities);
}

// A server that ended without removing its lock (killed) does not keep the next one from starting.
void TestStartup::lockOfAnEndedServerIsTakenOver()
{
    // A program that ends at once leaves a pid that no longer runs.
    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    QVERIFY(ended.waitForStarted());
    const qint64 pid = ended.processId();
    QVERIFY(ended.waitForFinished());
    // Written in QLockFile's layout of pid, application name and host, so the lock reads as held
    // by a process on this host that has ended.
    QVERIFY(testsupport::writeFile(Startup::instanceLockPath(),
        QByteArray::number(pid) + "\nTernvikSignService\n" + QSysInfo::machineHostName().toUtf8() + "\n"));
    QFile::remove(dataDir() + "/TernvikClient.log");

    const auto result = runService({});
    QVERIFY(!result.timedOut);
    QCOMPARE(result.exitCode, 255); // on to the listener, which finds the port taken
    const QString log = testsupport::fileLines(dataDir() + "/TernvikClient.log").join('\n');
    QVERIFY2(!log.contains("already runs"), qPrintable(log));
    // The run took the stale lock over and removed it on its way out.
    QVERIFY(!QFile::exists(Startup::instanceLockPath()));
}

// Example of the rule: a uid's first refusal logs a line; later ones within 60 s of that line are
// counted; the first after that logs again with the count, if any.
void TestStartup::refusalsAreLoggedOncePerMinute_data()
{
    // Refusals as "seconds:uid" (uid -1: owner unknown) and the lines they log, in order.
    QTest::addColumn<QStringList>("refusals");
    QTest::addColumn<QStringList>("lines");
    const QString line = QStringLiteral("Refused a connection from uid %1");
    const QString unknown = QStringLiteral("Refused a connection from an unknown owner");
    const QString more = QStringLiteral(" (%1 more refused since the previous line)");

    // 3390 refusals spread over 15 s, the i-th at i*15/3390 s, all from uid 65534.
    QStringList flood;
    for (int i = 0; i < 3390; ++i)
        flood << QStringLiteral("%1:65534").arg(i * 15 / 3390.0);
    QTest::newRow("3390 in 15 s: one line") << flood << QStringList { line.arg(65534) };
    // The flood's 3389 after its first line plus 59.9 make 3390 counted; 60 s is a minute after
    // the 0 s line and logs with that count; 61 is counted again.
    QTest::newRow("the minute after: one line with the count")
        << (flood + QStringList { "59.9:65534", "60:65534", "61:65534" })
        << QStringList { line.arg(65534), line.arg(65534) + more.arg(3390) };
    // Each uid, and the unknown owner, has its own minute: 1000 at 0 and 1001 at 1 log, 1000 at 2
    // is counted, unknown logs at 3, 4 and 5 are counted.
    QTest::newRow("each uid on its own") << QStringList { "0:1000", "1:1001", "2:1000", "3:-1", "4:-1",
        "5:1001" } << QStringList { line.arg(1000), line.arg(1001), unknown };
    // 100 logs without a count, nothing having been counted since 0; 100.5 is counted, so 200 logs
    // with 1 more; the second 200 is counted for 300.
    QTest::newRow("a quiet minute: the next refusal without a count")
        << QStringList { "0:7", "100:7", "100.5:7", "200:7", "200:7", "300:7" }
        << QStringList { line.arg(7), line.arg(7), line.arg(7) + more.arg(1), line.arg(7) + more.arg(1) };
}

// The log's clock is `now`, set from each row's seconds in milliseconds before the call; uid -1
// passes no owner.
void TestStartup::refusalsAreLoggedOncePerMinute()
{
    QFETCH(QStringList, refusals);
    QFETCH(QStringList, lines);
    CapturingLogger logger;
    qint64 now = 0;
    Startup::RefusalLog log([&now] { return now; });
    for (const QString &refusal : refusals) {
        now = qint64(refusal.section(QLatin1Char(':'), 0, 0).toDouble() * 1000);
        const int uid = refusal.section(QLatin1Char(':'), 1).toInt();
        log.refused(uid < 0 ? std::nullopt : std::optional<uid_t>(uid_t(uid)));
    }
    // Only warning lines starting with the refusal text are compared, in the order logged.
    QCOMPARE(logger.linesStartingWith(QStringLiteral("Refused a connection"), QtWarningMsg), lines);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
