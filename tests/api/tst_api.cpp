#include "ContextFakes.h"
#include "ScriptedSignPrompt.h"
#include "TestSupport.h"

#include "api/CommandHandOff.h"
#include "api/RequestMapper.h"
#include "api/ServiceContext.h"
#include "api/SiteApproval.h"
#include "api/WebServer.h"
#include "platform/files/SharedBlock.h"
#include "platform/stores/RegistryKey.h"
#include "registry/SignSettings.h"
#include "signing/KeyGenerator.h"
#include "signing/Signer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSharedMemory>
#include <QUuid>
#include <QtTest>

#include <future>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

namespace {

QStringList tempEntries()
{
    return QDir(QDir::tempPath()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

// How many times this process maps the segment of a System V key, as /proc/self/maps lists them.
int mappingsOf(key_t systemKey)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = "/SYSV" + QByteArray::number(uint(systemKey), 16).rightJustified(8, '0') + ' ';
    int count = 0;
    for (const QByteArray &line : maps.readAll().split('\n'))
        count += line.contains(name) ? 1 : 0;
    return count;
}

} // namespace

class TestApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<ServiceContext> context;
    WebServer *server = nullptr;
    // A key pair in the personal store whose PIN is remembered, so that sign commands run without a
    // dialog.
    QString storeDir;
    QByteArray storePem;
    QString storeFingerprint;
    const QString storePin = QStringLiteral("store-pin");

    // As if the user had typed the PIN for this computer with remembering on: execCommand signs for
    // this computer.
    void rememberStorePin()
    {
        Ternvik::Signer::instance()->rememberedPasswords().remember(
            storeFingerprint, Ternvik::RequestSite::local(), storePin, 10);
    }

    bool importStoreKey()
    {
        storeDir = testsupport::testRoot() + QStringLiteral("/store");
        QDir().mkpath(storeDir);
        if (!testsupport::makeSelfSigned(storeDir, QStringLiteral("store"), QStringLiteral("/CN=Api store")))
            return false;
        const QString p12 = storeDir + QStringLiteral("/store.p12");
        if (!testsupport::openssl({ "pkcs12", "-export", "-in", storeDir + "/store.crt", "-inkey",
                                      storeDir + "/store.key", "-out", p12, "-passout", "pass:p12" })
                 .ok())
            return false;
        const testsupport::ProcessResult imported
            = testsupport::runProcess(testsupport::binaryPath(QStringLiteral("src/platform/ternvik-store")),
                { "import", p12, "--pin" }, "p12\n" + storePin.toUtf8() + "\n");
        storePem = QSslCertificate(testsupport::readFile(storeDir + "/store.crt")).toPem();
        storeFingerprint
            = QString::fromLatin1(QSslCertificate(storePem).digest(QCryptographicHash::Sha1).toHex());
        return imported.ok();
    }

    // Whether `signature` (Base64) is the store key's raw signature of `message` with `digest`, or with
    // `pkcs7` its detached PKCS#7 signature of `message`.
    bool storeSigned(const QString &signature, const QByteArray &message, const QString &digest, bool pkcs7)
    {
        const QString base = storeDir + QStringLiteral("/check");
        if (!testsupport::writeFile(base + ".msg", message)
            || !testsupport::writeFile(base + ".sig", QByteArray::fromBase64(signature.toLatin1())))
            return false;
        if (pkcs7)
            return testsupport::openssl(
                { "cms", "-verify", "-inform", "DER", "-binary", "-in", base + ".sig", "-content",
                    base + ".msg", "-noverify", "-certfile", storeDir + "/store.crt", "-out", base + ".out" })
                .ok();
        return testsupport::openssl(
                   { "x509", "-pubkey", "-noout", "-in", storeDir + "/store.crt", "-out", base + ".pub" })
                   .ok()
            && testsupport::openssl({ "dgst", "-" + digest, "-verify", base + ".pub", "-signature",
                                        base + ".sig", base + ".msg" })
                   .ok();
    }
    std::shared_ptr<RecordingKeyGenerator> generator = std::make_shared<RecordingKeyGenerator>();

    // The context of most cases: the recording key generator, no prompt, every site served.
    ServiceContext::Parts usualParts() const
    {
        ServiceContext::Parts parts;
        parts.keyGenerator = generator;
        return parts;
    }

    // A new controller over a new context of these parts.
    void serveWith(ServiceContext::Parts parts)
    {
        delete server;
        server = nullptr;
        context.reset();
        context = std::make_unique<ServiceContext>(std::move(parts));
        server = new WebServer(*context, this);
    }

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

    // A sign body of one raw message that names the store certificate.
    QByteArray signBody(const QByteArray &message) const
    {
        return "{\"hashAlg\":\"sha256\",\"data\":[[\"" + message + "\",3,0,"
            + QJsonDocument(QJsonArray { QString::fromLatin1(storePem) })
                  .toJson(QJsonDocument::Compact)
                  .mid(1)
                  .chopped(1)
            + "]]}";
    }

    // Runs one command as a connection thread does, while this (the controller's) thread serves the
    // queued calls: a site not yet asked about is asked when the head arrives (Busy answers 503 at once),
    // then the command runs with the body in memory. `answer` is the command's answer.
    int runFromConnection(
        const QString &path, const QByteArray &body, const Ternvik::RequestSite &site, QByteArray &answer)
    {
        std::future<CommandAnswer> done = std::async(std::launch::async, [this, path, body, site] {
            const Command command = commandOfPath(path);
            const std::shared_ptr<ISiteApproval> &approval = server->context().siteApproval;
            if (approval
                && siteVerdict(approval->policy(), site, approval->standing(site), command)
                    == SiteVerdict::Ask
                && server->askSiteFromConnection(site) == SiteAnswer::Busy)
                return CommandAnswer { CommandResult::ServiceUnavailable, QByteArray() };
            return server->handOff().execute(command, body, site);
        });
        while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents();
        const CommandAnswer outcome = done.get();
        answer = outcome.answer;
        return toInt(outcome.result);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
        serveWith(usualParts());
        QCOMPARE(WebServer::instance(), server);
    }

    void cleanupTestCase()
    {
        delete server;
        QCOMPARE(WebServer::instance(), nullptr);
        context.reset();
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

    // The hand-off's block and QSharedMemory meet at one segment either way round, for bodies of the
    // sizes callers send; the hand-off's segment and key file go with its block.
    void requestBlockSizes_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one byte") << 1;
        QTest::newRow("a page and more") << 4099;
        QTest::newRow("ten megabytes") << 10 * 1024 * 1024;
    }

    void requestBlockSizes()
    {
        QFETCH(int, size);
        QByteArray body(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            body[i] = char(i * 7 + i / 251);
        const QString key = QUuid::createUuid().toString();
        const QStringList before = tempEntries();
        QString keyFile;
        {
            platform::SharedBlock block;
            QVERIFY(writeRequestBlock(block, key, body));
            keyFile = block.keyFile();
            QCOMPARE(keyFile, QSharedMemory(key).nativeKey());
            // The writer's mapping may go before the reader comes.
            block.unmap();
            QSharedMemory reader(key);
            QByteArray read;
            QVERIFY(readRequestBlock(reader, read));
            QCOMPARE(read, body);
        }
        QVERIFY(!QFileInfo::exists(keyFile));
        QVERIFY(!RequestBody().attach(key));

        {
            QSharedMemory writer(key);
            QVERIFY(writeRequestBlock(writer, body));
            RequestBody inPlace;
            QVERIFY(inPlace.attach(key));
            QCOMPARE(inPlace.bytes(), body);
            inPlace.release();
            QVERIFY(inPlace.bytes().isNull());
        }
        QCOMPARE(tempEntries(), before);
    }

    // The writer lends its mapping to the reader in this process: one mapping serves both. A small one
    // goes back to the writer when read, a large one goes at once; nothing stays mapped or behind once
    // the writer's block goes, taken or not.
    void lentMapping_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("read");
        QTest::addColumn<int>("mappedAfterRead");
        QTest::newRow("small, read") << 100 << true << 1;
        QTest::newRow("large, read") << 2 * 1024 * 1024 << true << 0;
        QTest::newRow("small, never read") << 100 << false << 1;
    }

    void lentMapping()
    {
        QFETCH(int, size);
        QFETCH(bool, read);
        QFETCH(int, mappedAfterRead);
        const QByteArray body(size, 'b');
        const QString key = QUuid::createUuid().toString();
        const QStringList before = tempEntries();
        key_t systemKey = -1;
        int segment = -1;
        {
            platform::SharedBlock block;
            QVERIFY(writeRequestBlock(block, key, body));
            systemKey = ftok(QFile::encodeName(block.keyFile()).constData(), 'Q');
            segment = shmget(systemKey, 0, 0);
            QVERIFY(segment != -1);
            QCOMPARE(mappingsOf(systemKey), 1);
            block.lendMapping();
            QVERIFY(!block.isMapped());
            QCOMPARE(mappingsOf(systemKey), 1);
            if (read) {
                RequestBody reader;
                QVERIFY(reader.attach(key));
                QCOMPARE(mappingsOf(systemKey), 1);
                QCOMPARE(reader.bytes(), body);
                reader.release();
            }
            QCOMPARE(mappingsOf(systemKey), mappedAfterRead);
            // Another process would still find the segment.
            QSharedMemory other(key);
            QByteArray again;
            QVERIFY(readRequestBlock(other, again));
            QCOMPARE(again, body);
        }
        QCOMPARE(mappingsOf(systemKey), 0);
        shmid_ds status {};
        QCOMPARE(shmctl(segment, IPC_STAT, &status), -1);
        QCOMPARE(tempEntries(), before);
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

    // How a sign body's items reach the signer, seen in the signatures made with the store key: the
    // expected list holds per signature "raw:" or "pkcs7:" and the signed bytes.
    void signItems_data()
    {
        QTest::addColumn<QByteArray>("body"); // CERT stands for the store certificate
        QTest::addColumn<QString>("signerHash"); // the signer's hash before the command
        QTest::addColumn<QString>("hash"); // the hash of the answer and of the raw signatures
        QTest::addColumn<QStringList>("expected");

        const QByteArray item = "[\"abc\",3,0,CERT]";
        QTest::newRow("two-element item skipped")
            << QByteArray("{\"data\":[[\"skipped\",3]," + item + "]}") << "sha1"
            << "sha1" << QStringList { "raw:abc" };
        QTest::newRow("hashAlg in capitals")
            << QByteArray("{\"hashAlg\":\"SHA256\",\"data\":[" + item + "]}") << "sha1"
            << "sha256" << QStringList { "raw:abc" };
        // A request's hash is its own: an empty name gets the default, whatever came before.
        QTest::newRow("empty hashAlg gets the default hash")
            << QByteArray("{\"hashAlg\":\"\",\"data\":[" + item + "]}") << "sha256"
            << "sha1" << QStringList { "raw:abc" };
        QTest::newRow("non-integral method reads as 0")
            << QByteArray("{\"data\":[[\"abc\",4.5,0,CERT]]}") << "sha1"
            << "sha1" << QStringList { "raw:abc" };
        QTest::newRow("method beyond a byte keeps its low 8 bits")
            << QByteArray("{\"data\":[[\"abc\",260,0,CERT]]}") << "sha1"
            << "sha1" << QStringList { "pkcs7:abc" };
        QTest::newRow("negative method keeps its low 8 bits")
            << QByteArray("{\"data\":[{\"data\":\"abc\",\"method\":-252,\"encoding\":0,\"cert\":CERT}]}")
            << "sha1"
            << "sha1" << QStringList { "pkcs7:abc" };
        QTest::newRow("method beyond an int reads as 0")
            << QByteArray("{\"data\":[[\"abc\",1e10,0,CERT]]}") << "sha1"
            << "sha1" << QStringList { "raw:abc" };
        QTest::newRow("non-integral encoding reads as Raw")
            << QByteArray("{\"data\":[[\"YWJj\",3,1.5,CERT]]}") << "sha1"
            << "sha1" << QStringList { "raw:YWJj" };
        QTest::newRow("encoding beyond a byte keeps its low 8 bits")
            << QByteArray("{\"data\":[[\"YWJj\",3,257,CERT]]}") << "sha1"
            << "sha1" << QStringList { "raw:abc" };
    }

    void signItems()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, signerHash);
        QFETCH(QString, hash);
        QFETCH(QStringList, expected);
        // Made here, after the listing tests, which expect an empty store.
        if (storePem.isEmpty())
            QVERIFY(importStoreKey());
        rememberStorePin();
        Ternvik::Signer::instance()->setHash(signerHash);
        body.replace("CERT",
            QJsonDocument(QJsonArray { QString::fromLatin1(storePem) })
                .toJson(QJsonDocument::Compact)
                .mid(1)
                .chopped(1));

        QByteArray written;
        bool ownerOnly = false;
        QCOMPARE(runCommand(QStringLiteral("/sign"), body, written, ownerOnly), 0);
        const QJsonDocument answer = QJsonDocument::fromJson(written);
        QStringList signatures;
        if (answer.isArray()) {
            for (const QJsonValue &value : answer.array())
                signatures << value.toObject().value("signature").toString();
        } else {
            for (const QJsonValue &value : answer.object().value("sign").toArray())
                signatures << value.toString();
            QCOMPARE(answer.object().value("params").toObject().value("hash").toString(), hash);
        }
        QCOMPARE(signatures.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const bool pkcs7 = expected.at(i).startsWith("pkcs7:");
            const QByteArray message = expected.at(i).section(QLatin1Char(':'), 1).toUtf8();
            QVERIFY2(storeSigned(signatures.at(i), message, hash, pkcs7), qPrintable(expected.at(i)));
        }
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
        serveWith({});
        QByteArray written;
        bool ownerOnly = false;
        QCOMPARE(runCommand("/genkey", "{\"subject\":{\"CN\":\"x\"}}", written, ownerOnly), 0);
        serveWith(usualParts());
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

    void siteVerdicts_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<QByteArray>("origin"); // "local" for this computer, empty for no site
        QTest::addColumn<int>("standing");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("verdict");
        const int ask = int(SitePolicy::Ask), any = int(SitePolicy::Any);
        const int unknown = int(SiteStanding::Unknown), approved = int(SiteStanding::Approved),
                  refused = int(SiteStanding::Refused);
        const int serve = int(SiteVerdict::Serve), refuse = int(SiteVerdict::Refuse),
                  question = int(SiteVerdict::Ask);
        const QByteArray web("https://bank.example");
        for (const char *path : { "/certificates?r=1", "/sign", "/signature", "/genkey", "/install" }) {
            const QString command = QString::fromLatin1(path);
            QTest::addRow("ask, unknown site, %s", path) << ask << web << unknown << command << question;
            QTest::addRow("ask, approved site, %s", path) << ask << web << approved << command << serve;
            QTest::addRow("ask, refused site, %s", path) << ask << web << refused << command << refuse;
            QTest::addRow("ask, no site, %s", path) << ask << QByteArray() << unknown << command << refuse;
            QTest::addRow("ask, this computer, %s", path)
                << ask << QByteArray("local") << unknown << command << serve;
            QTest::addRow("any, unknown site, %s", path) << any << web << unknown << command << serve;
            QTest::addRow("any, refused site, %s", path) << any << web << refused << command << serve;
            QTest::addRow("any, no site, %s", path) << any << QByteArray() << unknown << command << serve;
        }
        // Origins that name no site are refused without a question; written another way, a site is one.
        QTest::newRow("ask, origin null")
            << ask << QByteArray("null") << unknown << "/certificates" << refuse;
        QTest::newRow("ask, origin not a url")
            << ask << QByteArray("bank example") << unknown << "/sign" << refuse;
        QTest::newRow("ask, origin 100 KB long")
            << ask << "https://" + QByteArray(100 * 1024, 'a') + ".example" << unknown << "/sign" << refuse;
        QTest::newRow("ask, origin with a control character")
            << ask << QByteArray("https://bank.example\r\nX: 1") << unknown << "/genkey" << refuse;
        QTest::newRow("ask, origin in capitals with its default port")
            << ask << QByteArray("HTTPS://BANK.EXAMPLE:443") << unknown << "/sign" << question;
        QTest::newRow("ask, IPv6 origin")
            << ask << QByteArray("http://[::1]:8080") << unknown << "/sign" << question;
        QTest::newRow("ask, unknown site, another path") << ask << web << unknown << "/other" << serve;
        QTest::newRow("ask, no site, a path in other case")
            << ask << QByteArray() << unknown << "/Sign" << serve;
    }

    void siteVerdicts()
    {
        QFETCH(int, policy);
        QFETCH(QByteArray, origin);
        QFETCH(int, standing);
        QFETCH(QString, path);
        QFETCH(int, verdict);
        const Ternvik::RequestSite site = origin == "local"
            ? Ternvik::RequestSite::local()
            : Ternvik::RequestSite::fromHeaders(origin, QByteArray());
        QCOMPARE(
            int(siteVerdict(SitePolicy(policy), site, SiteStanding(standing), commandOfPath(path))), verdict);
    }

    void sitePolicyTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("policy");
        QTest::newRow("any") << "any" << int(SitePolicy::Any);
        QTest::newRow("any, other case and blanks") << " Any " << int(SitePolicy::Any);
        QTest::newRow("ask") << "ask" << int(SitePolicy::Ask);
        QTest::newRow("missing") << QString() << int(SitePolicy::Ask);
        QTest::newRow("unknown value") << "anybody" << int(SitePolicy::Ask);
    }

    void sitePolicyTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, policy);
        QCOMPARE(int(sitePolicyFromText(text)), policy);
    }

    // Commands of a web site through the connection path with an installed approval: what is asked,
    // what is answered, and that the key generator learns the site.
    void approvedCommands_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("standing");
        QTest::addColumn<int>("reply");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<bool>("served");
        QTest::addColumn<bool>("busy");
        const int ask = int(SitePolicy::Ask), any = int(SitePolicy::Any);
        const int unknown = int(SiteStanding::Unknown), approved = int(SiteStanding::Approved),
                  refused = int(SiteStanding::Refused);
        const int yes = int(SiteAnswer::Approved), no = int(SiteAnswer::Refused),
                  busy = int(SiteAnswer::Busy);
        const QByteArray web("https://bank.example");
        QTest::newRow("new site, yes") << ask << web << unknown << yes << true << true << false;
        QTest::newRow("new site, no") << ask << web << unknown << no << true << false << false;
        QTest::newRow("new site, another dialog open")
            << ask << web << unknown << busy << true << false << true;
        QTest::newRow("approved site") << ask << web << approved << no << false << true << false;
        QTest::newRow("refused site") << ask << web << refused << yes << false << false << false;
        QTest::newRow("no site") << ask << QByteArray("null") << unknown << yes << false << false << false;
        QTest::newRow("any site, policy any") << any << web << refused << no << false << true << false;
    }

    void approvedCommands()
    {
        QFETCH(int, policy);
        QFETCH(QByteArray, origin);
        QFETCH(int, standing);
        QFETCH(int, reply);
        QFETCH(bool, asks);
        QFETCH(bool, served);
        QFETCH(bool, busy);
        if (storePem.isEmpty())
            QVERIFY(importStoreKey());
        const QByteArray allCertificates
            = QJsonDocument(QJsonArray::fromStringList(Ternvik::Signer::certificateList())).toJson();
        QVERIFY(Ternvik::Signer::certificateList().contains(QString::fromLatin1(storePem)));

        const Ternvik::RequestSite site = Ternvik::RequestSite::fromHeaders(origin, QByteArray());
        for (const QString &path :
            { QStringLiteral("/certificates"), QStringLiteral("/genkey"), QStringLiteral("/sign") }) {
            auto approval = std::make_shared<ScriptedApproval>();
            approval->sitePolicy = SitePolicy(policy);
            approval->known.insert(site.origin, SiteStanding(standing));
            approval->reply = SiteAnswer(reply);
            generator->requests.clear();
            const QByteArray body
                = path == QLatin1String("/sign") ? signBody("x") : QByteArray("{\"subject\":{\"CN\":\"x\"}}");
            auto prompt = std::make_shared<ScriptedSignPrompt>();
            ServiceContext::Parts parts = usualParts();
            parts.prompt = prompt;
            parts.siteApproval = approval;
            serveWith(parts);
            QByteArray answer;
            const int result = runFromConnection(path, body, site, answer);
            serveWith(usualParts());

            QCOMPARE(approval->asked, asks ? QStringList { site.origin } : QStringList());
            if (busy) {
                QCOMPARE(result, 503);
                continue;
            }
            if (path == QLatin1String("/certificates")) {
                QCOMPARE(result, 0);
                QCOMPARE(answer, served ? allCertificates : QJsonDocument(QJsonArray()).toJson());
            } else if (path == QLatin1String("/genkey")) {
                QCOMPARE(result, served ? 0 : -6);
                QCOMPARE(generator->requests.size(), served ? 1 : 0);
                if (served)
                    QCOMPARE(generator->requests.at(0).site, site);
            } else {
                // The scripted user cancels: a served request got as far as the password question.
                QCOMPARE(result, -6);
                QCOMPARE(prompt->requests.size(), served ? 1 : 0);
                if (served)
                    QCOMPARE(prompt->requests.at(0).site, site);
            }
        }
    }

    // A store certificate that a sign command names joins the registry only once it signed.
    void storeCertificateKeptOnlyWhenSigned()
    {
        if (storePem.isEmpty())
            QVERIFY(importStoreKey());
        SignSettings::instance().removeCertificate(storeFingerprint);
        Ternvik::Signer::instance()->rememberedPasswords().forgetAll();
        auto prompt = std::make_shared<ScriptedSignPrompt>();
        ServiceContext::Parts parts = usualParts();
        parts.prompt = prompt;
        serveWith(parts);
        QByteArray written;
        bool ownerOnly = false;
        // Cancelled in the dialog.
        QCOMPARE(runCommand(QStringLiteral("/sign"), signBody("x"), written, ownerOnly), -6);
        QCOMPARE(prompt->requests.size(), 1);
        QVERIFY(
            SignSettings::instance().reload().entryByCert(storeFingerprint).cert_or_fingerprint.isEmpty());
        // Confirmed, but the key cannot be read: the signature fails.
        prompt->answers << ScriptedSignPrompt::accept(
            CertificateEntry { storeDir + QStringLiteral("/missing.key"), storeFingerprint,
                QStringLiteral("x"), CertificateType::OpenSSL },
            QStringLiteral("x"));
        QCOMPARE(runCommand(QStringLiteral("/sign"), signBody("x"), written, ownerOnly), -6);
        QVERIFY(
            SignSettings::instance().reload().entryByCert(storeFingerprint).cert_or_fingerprint.isEmpty());
        // Signed: kept.
        rememberStorePin();
        QCOMPARE(runCommand(QStringLiteral("/sign"), signBody("x"), written, ownerOnly), 0);
        serveWith(usualParts());
        QCOMPARE(SignSettings::instance().reload().entryByCert(storeFingerprint).type,
            CertificateType::WindowsCert);
    }

    // A name taken before the answer is written (a planted link, or a file readable by others): the
    // answer replaces it, owner-only, and never reaches a link's target.
    void answerFileDoesNotFollowLinks_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("link to a file") << "link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("file readable by all") << "file";
        QTest::newRow("nothing") << "";
    }

    void answerFileDoesNotFollowLinks()
    {
        QFETCH(QString, planted);
        const QString key = QUuid::createUuid().toString();
        const QString target = testsupport::testRoot() + "/target";
        QFile::remove(target);
        if (planted == "link") {
            QVERIFY(testsupport::writeFile(target, "original"));
            QVERIFY(QFile::link(target, answerFilePath(key)));
        } else if (planted == "dangling") {
            QVERIFY(QFile::link(target, answerFilePath(key)));
        } else if (planted == "file") {
            QVERIFY(testsupport::writeFile(answerFilePath(key), "planted content, longer than the answer"));
            QVERIFY(QFile::setPermissions(
                answerFilePath(key), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }
        QVERIFY(writeAnswerFile(key, "answer"));
        QCOMPARE(testsupport::readFile(target), QByteArray(planted == "link" ? "original" : ""));
        QVERIFY(!QFileInfo::exists(target) || planted == "link");
        QVERIFY(!QFileInfo(answerFilePath(key)).isSymLink());
        struct stat info = {};
        QCOMPARE(::lstat(QFile::encodeName(answerFilePath(key)).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QByteArray answer;
        QVERIFY(readAnswerFile(key, answer));
        QCOMPARE(answer, QByteArray("answer"));
        QVERIFY(!QFileInfo::exists(answerFilePath(key)));
    }
};

QTEST_MAIN(TestApi)
#include "tst_api.moc"
