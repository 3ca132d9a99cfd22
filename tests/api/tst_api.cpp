#include "TestSupport.h"

#include "api/CommandHandOff.h"
#include "api/RequestMapper.h"
#include "api/WebServer.h"
#include "signing/KeyGenerator.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSharedMemory>
#include <QUuid>
#include <QtTest>

namespace {

QStringList tempEntries()
{
    return QDir(QDir::tempPath()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

// Records what reaches key generation and answers a fixed text.
class RecordingKeyGenerator : public Ternvik::IKeyGenerator
{
public:
    QString generateKey(const Ternvik::KeyRequest &request) override
    {
        requests.append(request);
        return QStringLiteral("made");
    }
    QList<Ternvik::KeyRequest> requests;
};

} // namespace

class TestApi : public QObject
{
    Q_OBJECT

    WebServer *server = nullptr;
    std::shared_ptr<RecordingKeyGenerator> generator = std::make_shared<RecordingKeyGenerator>();

    // Runs one command as another process would: the block under a fresh key, execCommand, the answer
    // file. Returns the result; `answer` is the file's content (null when there is none), `ownerOnly`
    // whether the file was closed to group and others.
    int runCommand(const QString &path, const QByteArray &body, QByteArray &answer, bool &ownerOnly)
    {
        const QString key = QUuid::createUuid().toString();
        QSharedMemory block(key);
        if (!writeRequestBlock(block, body))
            return 1000;
        const int result = server->execCommand({ path, key });
        answer = QByteArray();
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
            | QFileDevice::ExeOther;
        ownerOnly = !(QFile::permissions(answerFilePath(key)) & others);
        if (QFileInfo::exists(answerFilePath(key)) && !readAnswerFile(key, answer))
            return 1001;
        return result;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
        server = new WebServer(this);
        QCOMPARE(WebServer::instance(), server);
        Ternvik::installKeyGenerator(generator);
    }

    void cleanupTestCase()
    {
        delete server;
        QCOMPARE(WebServer::instance(), nullptr);
        Ternvik::installKeyGenerator(nullptr);
    }

    void printable_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("plain") << QByteArray("/sign?x=1") << QByteArray("/sign?x=1");
        QTest::newRow("line feed") << QByteArray("/a\n12:00:00.000 INFO forged")
                                   << QByteArray("/a%0A12:00:00.000 INFO forged");
        QTest::newRow("carriage return")
            << QByteArray("/a\r\nSet-Cookie: x") << QByteArray("/a%0D%0ASet-Cookie: x");
        QTest::newRow("nul and delete") << QByteArray("/a\0b\x7f", 5) << QByteArray("/a%00b%7F");
        QTest::newRow("utf-8 kept") << QByteArray("/\xC3\xA9") << QByteArray("/\xC3\xA9");
    }

    void printable()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, logged);
        QCOMPARE(RequestMapper::printable(text), logged);
    }

    void keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("made by the hand-off") << QUuid::createUuid().toString() << true;
        QTest::newRow("upper case") << QUuid::createUuid().toString().toUpper() << true;
        QTest::newRow("without braces") << QUuid::createUuid().toString(QUuid::WithoutBraces) << false;
        QTest::newRow("path") << "../../home/user/.bashrc" << false;
        QTest::newRow("uuid and more") << QUuid::createUuid().toString() + "/../x" << false;
        QTest::newRow("line break after") << QUuid::createUuid().toString() + "\n" << false;
        QTest::newRow("empty") << QString() << false;
    }

    void keys()
    {
        QFETCH(QString, key);
        QFETCH(bool, accepted);
        QCOMPARE(isCommandKey(key), accepted);
    }

    // The block as another process must write it: 4-byte big-endian length, then the body.
    void requestBlockLayout()
    {
        const QString key = QUuid::createUuid().toString();
        QSharedMemory block(key);
        QVERIFY(writeRequestBlock(block, "{\"a\":1}"));
        QSharedMemory reader(key);
        QVERIFY(reader.attach(QSharedMemory::ReadOnly));
        QCOMPARE(QByteArray(static_cast<const char *>(reader.constData()), 11),
            QByteArray("\0\0\0\x07{\"a\":1}", 11));
        reader.detach();
        QByteArray body;
        QSharedMemory second(key);
        QVERIFY(readRequestBlock(second, body));
        QCOMPARE(body, QByteArray("{\"a\":1}"));
        QVERIFY(!second.isAttached());
    }

    void commands_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("answer"); // compact JSON of the answer; empty when none

        QTest::newRow("certificates, none registered")
            << "/certificates" << QByteArray("{}") << 0 << QByteArray("[]");
        QTest::newRow("certificates, body ignored")
            << "/certificates?r=1" << QByteArray("not json") << 0 << QByteArray("[]");
        QTest::newRow("genkey answers the generator's text")
            << "/genkey"
            << QByteArray("{\"algorithm\":\"RSA\",\"serial\":4294967295,\"subject\":{\"CN\":\"x\"}}") << 0
            << QByteArray("{\"certificate\":\"made\"}");
        QTest::newRow("genkey, not json") << "/genkey" << QByteArray("{") << -4 << QByteArray("");
        QTest::newRow("sign, not json") << "/sign" << QByteArray("sign me") << -4 << QByteArray("");
        QTest::newRow("sign, empty body") << "/sign" << QByteArray() << -4 << QByteArray("");
        QTest::newRow("sign, invalid utf-8")
            << "/sign" << QByteArray("{\"data\":[\"\xff\xfe\"]}") << -4 << QByteArray("");
        QTest::newRow("sign, deeply nested") << "/sign" << QByteArray(100000, '[') << -4 << QByteArray("");
        QTest::newRow("sign, data element a string")
            << "/signature" << QByteArray("{\"data\":[[\"a\",3,0],\"b\"]}") << -5 << QByteArray("");
        QTest::newRow("sign, data element a number")
            << "/sign" << QByteArray("{\"data\":[1]}") << -5 << QByteArray("");
        QTest::newRow("unknown command") << "/other" << QByteArray("{}") << 0 << QByteArray();
    }

    void commands()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        QFETCH(QByteArray, answer);
        const QStringList before = tempEntries();
        QByteArray written;
        bool ownerOnly = false;
        QCOMPARE(runCommand(path, body, written, ownerOnly), result);
        QVERIFY(ownerOnly);
        if (answer.isNull())
            QVERIFY(written.isNull());
        else if (answer.isEmpty())
            QCOMPARE(written, QByteArray()); // a failed command leaves an empty answer
        else
            QCOMPARE(QJsonDocument::fromJson(written).toJson(QJsonDocument::Compact), answer);
        // The answer layout is QJsonDocument's indented one.
        if (!answer.isEmpty())
            QCOMPARE(written, QJsonDocument::fromJson(written).toJson());
        QCOMPARE(tempEntries(), before);
    }

    // What a genkey body hands to key generation.
    void genkeyRequest_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<quint32>("serial");
        QTest::addColumn<QVariantMap>("subject");
        QTest::addColumn<QDateTime>("notBefore");
        const QDateTime start(QDate(2025, 3, 1), QTime(10, 30), Qt::UTC);
        const QVariantMap cn { { "CN", "Иван" } };
        QTest::newRow("largest serial, ISO dates") << QByteArray(
            "{\"algorithm\":\"RSA\",\"hash\":\"sha256\",\"notBefore\":\"2025-03-01T10:30:00Z\","
            "\"notAfter\":\"2026-03-01T10:30:00Z\",\"subject\":{\"CN\":\"Иван\"},\"serial\":4294967295}")
                                                   << 4294967295u << cn << start;
        QTest::newRow("negative serial")
            << QByteArray("{\"serial\":-1}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("fractional serial")
            << QByteArray("{\"serial\":1.5}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("serial over 32 bits")
            << QByteArray("{\"serial\":4294967296}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("serial 1e30") << QByteArray("{\"serial\":1e30}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("serial a text")
            << QByteArray("{\"serial\":\"12\"}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("subject an array")
            << QByteArray("{\"subject\":[\"CN\",\"x\"]}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("subject a text")
            << QByteArray("{\"subject\":\"CN=x\"}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("values numbers and objects")
            << QByteArray("{\"subject\":{\"O\":42,\"OU\":{\"a\":1}}}") << 0u
            << QVariantMap { { "O", 42.0 }, { "OU", QVariantMap { { "a", 1.0 } } } } << QDateTime();
        QTest::newRow("dates that are no dates") << QByteArray("{\"notBefore\":\"yesterday\",\"notAfter\":7}")
                                                 << 0u << QVariantMap() << QDateTime();
        QTest::newRow("top-level array") << QByteArray("[1,2]") << 0u << QVariantMap() << QDateTime();
    }

    void genkeyRequest()
    {
        QFETCH(QByteArray, body);
        QFETCH(quint32, serial);
        QFETCH(QVariantMap, subject);
        QFETCH(QDateTime, notBefore);
        generator->requests.clear();
        QByteArray written;
        bool ownerOnly = false;
        QCOMPARE(runCommand("/genkey", body, written, ownerOnly), 0);
        QCOMPARE(QJsonDocument::fromJson(written).toJson(QJsonDocument::Compact),
            QByteArray("{\"certificate\":\"made\"}"));
        QCOMPARE(generator->requests.size(), 1);
        const Ternvik::KeyRequest &request = generator->requests.at(0);
        QCOMPARE(request.serial, serial);
        QCOMPARE(request.subject, subject);
        QCOMPARE(request.notBefore.isValid(), notBefore.isValid());
        if (notBefore.isValid()) {
            QCOMPARE(request.notBefore, notBefore);
            QCOMPARE(request.algorithm, QStringLiteral("RSA"));
            QCOMPARE(request.hash, QStringLiteral("sha256"));
        } else {
            QVERIFY(!request.notAfter.isValid());
        }
    }

    // Without a generator nothing is made and the answer is empty.
    void genkeyWithoutGenerator()
    {
        Ternvik::installKeyGenerator(nullptr);
        QByteArray written;
        bool ownerOnly = false;
        QCOMPARE(runCommand("/genkey", "{\"subject\":{\"CN\":\"x\"}}", written, ownerOnly), 0);
        Ternvik::installKeyGenerator(generator);
        QCOMPARE(QJsonDocument::fromJson(written).toJson(QJsonDocument::Compact),
            QByteArray("{\"certificate\":\"\"}"));
    }

    void refusedExecutorArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("result");
        QTest::newRow("none") << QStringList() << -1;
        QTest::newRow("path only") << QStringList { "/certificates" } << -1;
        QTest::newRow("no such block")
            << QStringList { "/certificates", QUuid::createUuid().toString() } << -2;
        QTest::newRow("key naming a path") << QStringList { "/certificates", "../escape" } << -2;
    }

    void refusedExecutorArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, result);
        const QStringList before = tempEntries();
        QCOMPARE(server->execCommand(arguments), result);
        QCOMPARE(tempEntries(), before);
        QVERIFY(!QFileInfo::exists(QDir::tempPath() + "/../escape"));
    }

    // A key taken by a planted link: the answer replaces the link and never reaches its target.
    void answerFileDoesNotFollowLinks()
    {
        const QString key = QUuid::createUuid().toString();
        const QString target = testsupport::testRoot() + "/target";
        QVERIFY(testsupport::writeFile(target, "original"));
        QVERIFY(QFile::link(target, answerFilePath(key)));
        QVERIFY(writeAnswerFile(key, "answer"));
        QCOMPARE(testsupport::readFile(target), QByteArray("original"));
        QVERIFY(!QFileInfo(answerFilePath(key)).isSymLink());
        QByteArray answer;
        QVERIFY(readAnswerFile(key, answer));
        QCOMPARE(answer, QByteArray("answer"));
        QVERIFY(!QFileInfo::exists(answerFilePath(key)));
    }
};

QTEST_MAIN(TestApi)
#include "tst_api.moc"
