// Replays the seed inputs of the command fuzz targets and every input they ever failed on, through
// the same drivers: command bodies through the command table, request blocks and answer files
// through the hand-off's readers.

#include "CommandBodyDriver.h"
#include "HandOffBlockDriver.h"
#include "TestSupport.h"

#include <QDir>
#include <QtTest>

#include <memory>

class TestCommandFuzzReplay : public QObject
{
    Q_OBJECT

    // One for the command body cases: it loads the system authorities and the key generation's
    // engine library once.
    std::unique_ptr<CommandBodyDriver> commandDriver;

    CommandBodyDriver &commandBodyDriver()
    {
        if (!commandDriver)
            commandDriver = std::make_unique<CommandBodyDriver>();
        return *commandDriver;
    }

    static void addInputs(const char *target)
    {
        QTest::addColumn<QString>("file");
        int count = 0;
        for (const char *kind : { "regressions", "corpus" }) {
            const QString folder
                = QStringLiteral("fuzz/%1/%2").arg(QLatin1String(target), QLatin1String(kind));
            const QDir dir(testsupport::sourcePath(folder));
            const QStringList names = dir.entryList(QDir::Files);
            for (const QString &name : names) {
                QTest::addRow("%s/%s", qPrintable(folder), qPrintable(name)) << dir.filePath(name);
                ++count;
            }
        }
        QVERIFY2(count > 0, "no inputs found");
    }

private slots:
    void commandBody_data() { addInputs("commandbody"); }

    // Each body also runs as the body of every other command.
    void commandBody()
    {
        QFETCH(QString, file);
        const QByteArray input = testsupport::readFile(file);
        QVERIFY(!input.isEmpty());

        CommandBodyDriver &driver = commandBodyDriver();
        QVERIFY(driver.isReady());
        QByteArray variant = input;
        for (int command = 0; command < 4; ++command) {
            variant[0] = char((quint8(input.at(0)) & ~3) | ((quint8(input.at(0)) + command) & 3));
            const QString fault = driver.run(variant);
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
        }
    }

    // The driver reaches the user's question, so that the fuzzer explores the requests up to it.
    void commandBodyReachesTheQuestion_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::addColumn<int>("questions");
        QTest::newRow("sign with the current certificate") << "sign_text_array" << 1;
        QTest::newRow("sign naming the registered certificate") << "sign_objects_registered" << 1;
        QTest::newRow("sign naming an unknown certificate") << "sign_unknown_cert" << 0;
        QTest::newRow("sign with an unknown hash") << "sign_unknown_hash" << 0;
        QTest::newRow("genkey") << "genkey_rsa" << 1;
        QTest::newRow("certificates") << "certificates" << 0;
    }

    void commandBodyReachesTheQuestion()
    {
        QFETCH(QString, seed);
        QFETCH(int, questions);
        CommandBodyDriver &driver = commandBodyDriver();
        QVERIFY(driver.isReady());
        const QString fault
            = driver.run(testsupport::readFile(testsupport::sourcePath("fuzz/commandbody/corpus/" + seed)));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QCOMPARE(driver.questions(), questions);
    }

    void handOffBlock_data()
    {
        // The block driver replaces the command dispatch while it exists.
        commandDriver.reset();
        addInputs("handoffblock");
    }

    // Each input also runs as each of the other kinds.
    void handOffBlock()
    {
        QFETCH(QString, file);
        const QByteArray input = testsupport::readFile(file);
        QVERIFY(!input.isEmpty());

        HandOffBlockDriver driver;
        QByteArray variant = input;
        for (int kind = 0; kind < 3; ++kind) {
            variant[0] = char((quint8(input.at(0)) + kind) % 3);
            const QString fault = driver.run(variant);
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
        }
    }
};

QTEST_GUILESS_MAIN(TestCommandFuzzReplay)
#include "tst_commandfuzzreplay.moc"
