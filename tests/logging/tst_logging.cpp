// The log line: its format and timestamps, the thread's variables, level filtering and the records
// held back per thread, settings, log lines built from pieces and printable text.
#include "LoggingTest.h"

using namespace loggingtest;

// Qt Test runs each slot below as a test, and a slot with a matching "_data" slot runs once per
// row that the data slot adds.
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
};

void TestLogging::lineFormat_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected"); // regular expression; THREAD stands for the thread id

    // Matches the "hh:mm:ss.zzz" timestamp: two digits each for hours, minutes and seconds and
    // three for milliseconds.
    const QString time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
    QTest::newRow("warning") << appPattern << int(QtWarningMsg) << "x" << time + " \\[W\\] 'THREAD' x\n";
    QTest::newRow("debug") << appPattern << int(QtDebugMsg) << "d" << time + " \\[D\\] 'THREAD' d\n";
    QTest::newRow("critical") << appPattern << int(QtCriticalMsg) << "c" << time + " \\[C\\] 'THREAD' c\n";
    QTest::newRow("fatal") << appPattern << int(QtFatalMsg) << "f" << time + " \\[F\\] 'THREAD' f\n";
    QTest::newRow("info") << appPattern << int(QtInfoMsg) << "i" << time + " \\[I\\] 'THREAD' i\n";
    // 5 is not one of the Qt message types used above, so "{type}" has no text and stays literal,
    // while "{typeNr}" prints the raw number 5.
    QTest::newRow("unknown type keeps the placeholder") << QStringLiteral("{type}|{typeNr}|{msg}") << 5 << "m"
                                                        << "\\{type\\}\\|5\\|m\n";
    // QtInfoMsg has the value 4 in Qt's enum, so "{typeNr} {msg}" becomes "4 m".
    QTest::newRow("type number") << QStringLiteral("{typeNr} {msg}") << int(QtInfoMsg) << "m"
                                 << "4 m\n";
    // Placeholders in the message are expanded too, so "at {timestamp}!" becomes, for example, "at
    // 21:05:07.009!".
    QTest::newRow("timestamp inside the message")
        << QStringLiteral("{msg}") << int(QtInfoMsg) << "at {timestamp}!"
        << "at " + time + "!\n";
    // Every occurrence of a placeholder is replaced, not only the first one.
    QTest::newRow("every occurrence")
        << QStringLiteral("{type}{type} {msg} {msg}") << int(QtWarningMsg) << "a"
        << "\\[W\\]\\[W\\] a a\n";
    QTest::newRow("source position") << QStringLiteral("{file}:{line} {function} {msg}") << int(QtDebugMsg)
                                     << "m"
                                     << "a\\.cpp:17 fn m\n";
    QTest::newRow("unknown placeholder stays") << QStringLiteral("{nothing} {msg}") << int(QtDebugMsg) << "m"
                                               << "\\{nothing\\} m\n";
    // "{a" does not close before the next "{", so it stays as text, and "{msg}" right after it is
    // still expanded: "{a{msg}" with "m" gives "{am".
    QTest::newRow("stray brace before a placeholder") << QStringLiteral("{a{msg}") << int(QtInfoMsg) << "m"
                                                      << "\\{am\n";
    // With an empty message, expanding "{msg}" leaves "{type}", and that is expanded in turn to
    // "[I]", so the text that results from one replacement is scanned again.
    QTest::newRow("placeholder completed by the message")
        << QStringLiteral("{ty{msg}pe}") << int(QtInfoMsg) << ""
        << "\\[I\\]\n";
    QTest::newRow("placeholder inside the message")
        << QStringLiteral("<{msg}>") << int(QtInfoMsg) << "{typeNr}|{type}"
        << "<4\\|\\[I\\]>\n";
    // A long message, or one with non-ASCII text before a placeholder, checks that positions stay
    // right once the text has grown; in the UTF-8 form a character such as "é" takes more bytes
    // than characters.
    QTest::newRow("placeholder deep inside a long message")
        << QStringLiteral("{msg}") << int(QtInfoMsg) << "0123456789abcdefghij {typeNr}"
        << "0123456789abcdefghij 4\n";
    QTest::newRow("placeholder after non-ASCII text in the message")
        << QStringLiteral("{msg}") << int(QtInfoMsg) << QString::fromUtf8("été 0123456789 {typeNr}")
        << QString::fromUtf8("été 0123456789 4\n");
    // The pattern has no "{msg}", so the message and its braces never reach the line.
    QTest::newRow("brace in a message the pattern leaves out")
        << QStringLiteral("{type}") << int(QtInfoMsg) << "{typeNr}"
        << "\\[I\\]\n";
    // Non-ASCII text in both pattern and message, including a character outside the Basic
    // Multilingual Plane that UTF-16 stores as two units, passes through unchanged.
    QTest::newRow("non-ASCII text") << QString::fromUtf8("«{msg}»") << int(QtInfoMsg)
                                    << QString::fromUtf8("подпись \U0001F58A ok")
                                    << QString::fromUtf8("«подпись \U0001F58A ok»\n");
    // A "{" with nothing after it stays as a literal brace at the end of the line.
    QTest::newRow("unclosed brace") << QStringLiteral("{msg} {") << int(QtInfoMsg) << "m"
                                    << "m \\{\n";
}

void TestLogging::timestampFormats_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("format");
    // The list mixes common layouts with unusual ones: single letters, "ap", quoted text, a zone
    // name "t", repeated letters, an empty format and brackets. Each must agree with Qt's own
    // output.
    const char *formats[] = { "hh:mm:ss.zzz", "yyyy-MM-dd hh:mm:ss.zzz", "dd.MM.yyyy hh:mm:ss.zzz",
        "yyyy-MM-ddThh:mm", "h:m:s.z", "hh:mm ap", "'at' hh", "yy MMM d t", "hhh mmmm", "", "[hh]" };
    // 4 zones times 11 formats give 44 rows, each named "<zone> <format>".
    for (const char *zone : { "UTC", "Europe/Moscow", "America/New_York", "Asia/Kolkata" }) {
        for (const char *format : formats)
            QTest::addRow("%s %s", zone, format) << QByteArray(zone) << QString::fromLatin1(format);
    }
}

void TestLogging::timestampFormats()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, format);
    // Keeping the old TZ value, including whether it was set at all, lets the end of the test put
    // the process back as it was.
    const QByteArray savedZone = qgetenv("TZ");
    qputenv("TZ", zone);
    // tzset makes the C library read the new TZ now; without it, local time could still use the
    // zone of an earlier row.
    tzset();
    // Instants around a day change, a summer-time change in New York and before the year 1000;
    // each zone row gets its own seconds so that no offset is carried over from another zone.
    const qint64 shift = qHash(zone) % 1000 * 1000;
    // The third instant subtracts the shift so it stays just before the year 2000. The two March 8
    // instants lie half a second either side of 07:00 UTC, the summer-time change in New York.
    // Every instant carries a millisecond part for "zzz" and "z" to show.
    const QVector<QDateTime> moments = {
        QDateTime(QDate(2026, 12, 12), QTime(21, 5, 7, 9), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0, 0), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC).addMSecs(-shift),
        QDateTime(QDate(2026, 3, 8), QTime(6, 59, 59, 500), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(2026, 3, 8), QTime(7, 0, 0, 500), Qt::UTC).addMSecs(shift),
        QDateTime(QDate(812, 3, 4), QTime(12, 30, 0, 50), Qt::UTC).addMSecs(shift),
    };
    for (const QDateTime &moment : moments) {
        // QDateTime::toLocalTime().toString is the reference, so the logger's formatter must agree
        // with Qt for every zone, instant and format.
        QCOMPARE(webnest::formatLocalTimestamp(moment, format), moment.toLocalTime().toString(format));
    }
    // isNull, not isEmpty, tells an unset TZ apart from an empty one, so an unset variable is
    // removed again rather than left empty.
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
    // The type must come back unchanged, even the value 5 that is not a known type.
    QCOMPARE(int(record.getType()), type);
    const QString line = record.toString(pattern, QStringLiteral("hh:mm:ss.zzz"));
    // The thread text is escaped before it goes into the pattern, so its characters match
    // literally and not as regular expression syntax.
    expected.replace(QStringLiteral("THREAD"), QRegularExpression::escape(threadText()));
    // anchoredPattern makes the whole line match, including the trailing newline that every
    // expected value ends with.
    const QRegularExpression re(QRegularExpression::anchoredPattern(expected));
    QVERIFY2(re.match(line).hasMatch(), qPrintable(line));

    // The file logger's direct UTF-8 form of the same line.
    QByteArray bytes("kept ");
    // appendUtf8Line adds to the buffer's existing bytes; the "kept " prefix shows nothing before
    // them is replaced, and the rest must equal the UTF-8 of toString.
    record.appendUtf8Line(bytes, pattern, QStringLiteral("hh:mm:ss.zzz"));
    QCOMPARE(bytes, "kept " + line.toUtf8());
}

void TestLogging::variablesOfTheThread()
{
    QHash<QString, QString> vars;
    vars.insert(QStringLiteral("user"), QStringLiteral("anna"));
    // The variables table applies both to the pattern and to placeholders in the message, so
    // "{user}" is expanded in both places.
    const LogMessage record(QtInfoMsg, QStringLiteral("hi {user}"), &vars, {}, {}, 0);
    QCOMPARE(record.toString(QStringLiteral("[{user}] {msg}"), {}), QStringLiteral("[anna] hi anna\n"));

    // Variables set through the logger belong to the thread that set them.
    const QString dir = freshDir(QStringLiteral("vars"));
    auto settings
        = loggerSettings(dir, { { "fileName", dir + "/app.log" }, { "msgFormat", "{user}:{msg}" } });
    {
        FileLogger logger(settings.get(), 0);
        // Logger::set stores the value for the calling thread only.
        Logger::set(QStringLiteral("user"), QStringLiteral("main"));
        logger.log(QtInfoMsg, QStringLiteral("a"));
        // The second thread set no "user", so its line keeps "{user}" literally.
        std::thread other([&] { logger.log(QtInfoMsg, QStringLiteral("b")); });
        other.join();
        // With the second flag set, clear drops the calling thread's variables, so "c" also shows
        // the placeholder unexpanded.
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
    // Held records that no trigger follows are dropped when the logger is destroyed, not written.
    QTest::newRow("buffered debug without a trigger is not written")
        << 3 << 1 << Entries({ { QtDebugMsg, "d1" }, { QtDebugMsg, "d2" } }) << QStringList();
    // At minimum 1, info does not trigger a write; it is held like debug and only a warning
    // releases it.
    QTest::newRow("buffered info counts as debug")
        << 3 << 1 << Entries({ { QtDebugMsg, "d1" }, { QtDebugMsg, "d2" }, { QtInfoMsg, "i" } })
        << QStringList();
    QTest::newRow("buffered info held back until a warning")
        << 3 << 1
        << Entries({ { QtDebugMsg, "d1" }, { QtDebugMsg, "d2" }, { QtInfoMsg, "i" }, { QtWarningMsg, "w" } })
        << QStringList({ "d2", "i", "w" });
    // Minimum 0 leaves nothing below the level, so every record is written at once.
    QTest::newRow("buffered, minimum 0 writes each at once")
        << 3 << 0 << Entries({ { QtDebugMsg, "d1" }, { QtInfoMsg, "i" } }) << QStringList({ "d1", "i" });
    // At minimum 2, d1 is held and c1 writes it. w is held again because warning is below 2, and
    // c2 writes it. Each trigger empties the buffer.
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
        // The logger is destroyed at the end of this block, before the file is read, so everything
        // it wrote is in the file.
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
        // Held in the main thread's buffer.
        logger.log(QtDebugMsg, QStringLiteral("main-d"));
        std::thread other([&] {
            // These two are held in the other thread's buffer, which the main thread's warning
            // does not release.
            logger.log(QtDebugMsg, QStringLiteral("other-d1"));
            logger.log(QtDebugMsg, QStringLiteral("other-d2"));
        });
        other.join();
        // This warning releases only the main thread's held "main-d".
        logger.log(QtWarningMsg, QStringLiteral("main-w"));
        // A second logger keeps a buffer of its own.
        auto secondSettings = loggerSettings(dir + "/second",
            { { "fileName", dir + "/second.log" }, { "msgFormat", "{msg}" }, { "minLevel", 1 },
                { "bufferSize", 3 } });
        // A warning from a logger with no held records writes just that line.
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
        // With the first flag set, clear drops the records the calling thread holds, so "dropped"
        // never reaches the file.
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
    // "logs/rel.log" is resolved against the settings file's directory, not the working directory.
    auto settings = loggerSettings(dir, { { "fileName", "logs/rel.log" }, { "msgFormat", "{msg}" } });
    // The log directory is created before the logger opens the file.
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
        // The second argument is the timer interval; fireTimer below fires the timer with that
        // interval, after which the logger reads the settings again.
        FileLogger logger(settings.get(), 5000);
        logger.log(QtInfoMsg, QStringLiteral("one"));
        settings->setValue(QStringLiteral("fileName"), dir + "/second.log");
        // Capturing starts after the settings change, so the only stderr text is the switch
        // message.
        StderrCapture capture;
        // After this tick the new file name is in use, and the logger reports it on stderr as
        // "Logging to <path>".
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
    // Pieces are joined with one space even when a piece already ends with a blank, so "Start
    // from: " and "/opt/app" give two spaces.
    QTest::newRow("piece ending with a blank") << 0 << "[I] Start from:  /opt/app";
    // Signed and unsigned 32- and 64-bit integers are printed in full, including the unsigned
    // 64-bit maximum and a negative value below the 32-bit range.
    QTest::newRow("integers") << 1 << "[W] n = -7 42 18446744073709551615 -9000000000";
    QTest::newRow("stream") << 2 << "[C] a b";
    // flush writes the pieces so far as one line and starts a new one, and the rest is written as
    // a second line when the LogLine is destroyed.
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
        // LogLine writes through the installed logger, so without this call nothing would reach
        // the file.
        logger.installMsgHandler();
        switch (variant) {
        case 0:
            // The temporary LogLine is written when it is destroyed at the end of the statement.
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
    // No logger is installed, because every earlier test's logger removed itself when it was
    // destroyed.
    QCOMPARE(Logger::installedLogger(), nullptr);
    StderrCapture capture;
    LogLine(QtCriticalMsg) << "nobody listens";
    // With no logger, the line is dropped; it does not fall back to stderr.
    QCOMPARE(capture.text(), QByteArray());
}

void TestLogging::printableText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain") << QStringLiteral("pay 10 rub") << QStringLiteral("pay 10 rub");
    // CR and LF become %0D%0A, so a message cannot start a second line in the file that looks like
    // a record of its own.
    QTest::newRow("CR LF") << QStringLiteral("a\r\n12:00:00.000 [I] forged")
                           << QStringLiteral("a%0D%0A12:00:00.000 [I] forged");
    // Characters above U+00FF are written as "%u" and four hex digits, here the right-to-left
    // override that would otherwise reverse the text that follows it.
    QTest::newRow("right-to-left override")
        << QStringLiteral("invoice\u202Eexe.txt") << QStringLiteral("invoice%u202Eexe.txt");
    QTest::newRow("isolates and marks")
        << QStringLiteral("\u2066a\u2069\u200F\u061C") << QStringLiteral("%u2066a%u2069%u200F%u061C");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029") << QStringLiteral("a%u2028b%u2029");
    // The length 6 is given because the embedded NUL would end a C string. The bytes are a, NUL,
    // b, DEL and the two-byte UTF-8 form of U+0085, which become %00, %7F and %85.
    QTest::newRow("NUL, DEL and C1") << QString::fromUtf8("a\0b\x7F\xC2\x85", 6)
                                     << QStringLiteral("a%00b%7F%85");
    // Printable non-ASCII text, including a character outside the Basic Multilingual Plane, is
    // kept as it is.
    QTest::newRow("Cyrillic and emoji kept")
        << QString::fromUtf8("Платёж \xF0\x9F\x98\x80") << QString::fromUtf8("Платёж \xF0\x9F\x98\x80");
}

void TestLogging::printableText()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(LogLine::printable(text), logged);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Given exactly "--child <scenario> <dir>", the program runs one scenario instead of the
    // tests; runChild starts it in a separate process so that a crash or deadlock can be seen from
    // outside. The check comes before qExec, which would otherwise receive these arguments.
    if (argc == 4 && qstrcmp(argv[1], "--child") == 0)
        return runChildScenario(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestLogging test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
