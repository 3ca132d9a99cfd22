// Texts, keys, the request block and the commands the API runs.
#include "ApiTest.h"

using namespace apitest;

class TestApi : public ApiTest
{
    Q_OBJECT

private slots:
    // Control bytes become a percent sign with two upper-case hex digits ("\n" gives %0A, 0x7F
    // gives %7F), so they cannot start a new log line. Bytes from 0x80 up pass unchanged, so UTF-8
    // text stays readable.
    void printable_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("plain") << QByteArray("/sign?x=1") << QByteArray("/sign?x=1");
        QTest::newRow("line feed") << QByteArray("/a\n12:00:00.000 INFO forged")
                                   << QByteArray("/a%0A12:00:00.000 INFO forged");
        QTest::newRow("carriage return")
            << QByteArray("/a\r\nSet-Cookie: x") << QByteArray("/a%0D%0ASet-Cookie: x");
        // The explicit length 5 keeps the embedded NUL, which the constructor without a length
        // would stop at.
        QTest::newRow("nul and delete") << QByteArray("/a\0b\x7f", 5) << QByteArray("/a%00b%7F");
        QTest::newRow("utf-8 kept") << QByteArray("/\xC3\xA9") << QByteArray("/\xC3\xA9");
    }

    void printable()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, logged);
        QCOMPARE(RequestMapper::printable(text), logged);
    }

    // Only the braced form that QUuid::toString gives is accepted, in either letter case. The
    // unbraced form, paths, anything appended and the empty string are refused.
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
        // A braced UUID, as runCommand also uses, so that keys from different tests never meet at
        // one segment.
        const QString key = QUuid::createUuid().toString();
        QSharedMemory block(key);
        QVERIFY(writeRequestBlock(block, "{\"a\":1}"));
        QSharedMemory reader(key);
        QVERIFY(reader.attach(QSharedMemory::ReadOnly));
        // 11 bytes are the 4 length bytes plus the 7 body bytes: a length of 7 is written as 00 00
        // 00 07.
        QCOMPARE(QByteArray(static_cast<const char *>(reader.constData()), 11),
            QByteArray("\0\0\0\x07{\"a\":1}", 11));
        // The first reader is detached, so the later read goes through a fresh attach.
        reader.detach();
        QByteArray body;
        QSharedMemory second(key);
        QVERIFY(readRequestBlock(second, body));
        QCOMPARE(body, QByteArray("{\"a\":1}"));
        // readRequestBlock leaves the block detached after it has copied the body out.
        QVERIFY(!second.isAttached());
    }

    // The hand-off's block and QSharedMemory meet at one segment either way round, for bodies of the
    // sizes callers send; the hand-off's segment and key file go with its block.
    void requestBlockSizes_data()
    {
        QTest::addColumn<int>("size");
        // The four sizes cover an empty body, one byte, 4099 bytes (just past a 4096-byte page)
        // and 10 MiB.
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
        // Snapshot of the temp directory; the end of the test checks that nothing was added to it
        // or removed from it.
        const QStringList before = tempEntries();
        QString keyFile;
        {
            // The block lives only in this scope; leaving it must remove both the segment and its
            // key file, as checked just below.
            platform::SharedBlock block;
            QVERIFY(writeRequestBlock(block, key, body));
            keyFile = block.keyFile();
            // The hand-off's key file is the path QSharedMemory derives from the same key, so both
            // name one System V segment.
            QCOMPARE(keyFile, QSharedMemory(key).nativeKey());
            // The writer's mapping may go before the reader comes.
            block.unmap();
            QSharedMemory reader(key);
            QByteArray read;
            QVERIFY(readRequestBlock(reader, read));
            QCOMPARE(read, body);
        }
        QVERIFY(!QFileInfo::exists(keyFile));
        // Once the writer's block has gone, the segment is gone too, and attaching under the key
        // fails.
        QVERIFY(!RequestBody().attach(key));

        {
            // The same body the other way round: QSharedMemory writes, and RequestBody reads it in
            // place without copying.
            QSharedMemory writer(key);
            QVERIFY(writeRequestBlock(writer, body));
            RequestBody inPlace;
            QVERIFY(inPlace.attach(key));
            QCOMPARE(inPlace.bytes(), body);
            inPlace.release();
            // After release the bytes are null, not just empty.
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
        // A body of 100 bytes stays mapped once read, going back to the writer; one of 2 MiB is
        // unmapped as soon as the reader releases it.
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
            // ftok with the project id 'Q' over the key file gives the System V key, whose segment
            // mappingsOf finds as "/SYSV" followed by 8 hex digits in /proc/self/maps.
            systemKey = ftok(QFile::encodeName(block.keyFile()).constData(), 'Q');
            // A size and flags of 0 only look up an existing segment; -1 would mean that none
            // exists under the key.
            segment = shmget(systemKey, 0, 0);
            QVERIFY(segment != -1);
            QCOMPARE(mappingsOf(systemKey), 1);
            // The block reports itself unmapped while the map count stays at 1: the mapping is
            // handed over, not removed.
            block.lendMapping();
            QVERIFY(!block.isMapped());
            QCOMPARE(mappingsOf(systemKey), 1);
            if (read) {
                RequestBody reader;
                QVERIFY(reader.attach(key));
                // Attaching in this process takes the lent mapping instead of mapping the segment
                // a second time.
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
        // IPC_STAT fails once the segment has been removed together with the block.
        QCOMPARE(shmctl(segment, IPC_STAT, &status), -1);
        QCOMPARE(tempEntries(), before);
    }

    void commands_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        // A null answer means that the command must write no answer file at all; an empty one
        // means a file with empty content.
        QTest::addColumn<QByteArray>("answer"); // compact JSON of the answer; empty when none

        QTest::newRow("certificates, none registered")
            << "/certificates" << QByteArray("{}") << 0 << QByteArray("[]");
        QTest::newRow("certificates, body ignored")
            << "/certificates?r=1" << QByteArray("not json") << 0 << QByteArray("[]");
        // The serial 4294967295 is the largest 32-bit unsigned value, and "made" is the recording
        // generator's certificate text.
        QTest::newRow("genkey answers the generator's text")
            << "/genkey"
            << QByteArray("{\"algorithm\":\"RSA\",\"serial\":4294967295,\"subject\":{\"CN\":\"x\"}}") << 0
            << QByteArray("{\"certificate\":\"made\"}");
        QTest::newRow("genkey, not json") << "/genkey" << QByteArray("{") << -4 << QByteArray("");
        QTest::newRow("sign, not json") << "/sign" << QByteArray("sign me") << -4 << QByteArray("");
        // An empty body is refused like any other body that is not JSON, with -4.
        QTest::newRow("sign, empty body") << "/sign" << QByteArray() << -4 << QByteArray("");
        QTest::newRow("sign, invalid utf-8")
            << "/sign" << QByteArray("{\"data\":[\"\xff\xfe\"]}") << -4 << QByteArray("");
        // 100000 opening brackets, nesting far deeper than any request; the row expects the same
        // -4 as the other unparsable bodies.
        QTest::newRow("sign, deeply nested") << "/sign" << QByteArray(100000, '[') << -4 << QByteArray("");
        // A data array whose elements are not all items gives -5. The /signature path answers as
        // /sign does.
        QTest::newRow("sign, data element a string")
            << "/signature" << QByteArray("{\"data\":[[\"a\",3,0],\"b\"]}") << -5 << QByteArray("");
        QTest::newRow("sign, data element a number")
            << "/sign" << QByteArray("{\"data\":[1]}") << -5 << QByteArray("");
        // An unknown path returns 0 and leaves no answer file, so `written` stays null.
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
        // The check holds for every row, including those with no file: a missing file has no
        // permission bits set.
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
        // The answer file and the block's files are gone once the command has been run and read.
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

        // An item is [data, method, encoding, certificate]: "abc", method 3, encoding 0.
        const QByteArray item = "[\"abc\",3,0,CERT]";
        // The two-element item is passed over without failing the command, and only the full item
        // is signed.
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
        // 260 keeps its low 8 bits and reads as method 4, which signs as PKCS#7, whereas methods 0
        // and 3 give raw signatures.
        QTest::newRow("method beyond a byte keeps its low 8 bits")
            << QByteArray("{\"data\":[[\"abc\",260,0,CERT]]}") << "sha1"
            << "sha1" << QStringList { "pkcs7:abc" };
        // -252 in its low 8 bits is 4 as well (-252 + 256), so this object-form item also gives
        // PKCS#7.
        QTest::newRow("negative method keeps its low 8 bits")
            << QByteArray("{\"data\":[{\"data\":\"abc\",\"method\":-252,\"encoding\":0,\"cert\":CERT}]}")
            << "sha1"
            << "sha1" << QStringList { "pkcs7:abc" };
        // 1e10 does not fit an int and reads as method 0, a raw signature.
        QTest::newRow("method beyond an int reads as 0")
            << QByteArray("{\"data\":[[\"abc\",1e10,0,CERT]]}") << "sha1"
            << "sha1" << QStringList { "raw:abc" };
        QTest::newRow("non-integral encoding reads as Raw")
            << QByteArray("{\"data\":[[\"YWJj\",3,1.5,CERT]]}") << "sha1"
            << "sha1" << QStringList { "raw:YWJj" };
        // 257 keeps its low 8 bits and reads as encoding 1, under which the data is decoded first:
        // the signed bytes are "abc", not the text "YWJj".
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
        // The PIN is remembered again for each row so that the sign command never needs a prompt.
        rememberStorePin();
        // The signer's hash is set before the command, to show that the request's own hashAlg, or
        // its default, replaces it.
        Ternvik::Signer::instance()->setHash(signerHash);
        // The certificate is put in as a JSON string: QJsonDocument escapes the PEM inside a
        // one-element array, and mid(1).chopped(1) strips the brackets, leaving the quoted string.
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
        // Two answer shapes are read: an array of objects, each with a "signature", or an object
        // with a "sign" list and the hash under params.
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
            // openssl checks each signature against the store certificate, as a raw signature with
            // `hash` or as detached PKCS#7.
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
        // The time is given in UTC, so it compares equal to the parsed "2025-03-01T10:30:00Z".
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
        // 4294967296 is 2^32, one past the largest 32-bit value, and reads as 0 just as the
        // negative, fractional and 1e30 serials do.
        QTest::newRow("serial over 32 bits")
            << QByteArray("{\"serial\":4294967296}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("serial 1e30") << QByteArray("{\"serial\":1e30}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("serial a text")
            << QByteArray("{\"serial\":\"12\"}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("subject an array")
            << QByteArray("{\"subject\":[\"CN\",\"x\"]}") << 0u << QVariantMap() << QDateTime();
        QTest::newRow("subject a text")
            << QByteArray("{\"subject\":\"CN=x\"}") << 0u << QVariantMap() << QDateTime();
        // JSON numbers reach the subject as doubles, and nested objects stay nested maps.
        QTest::newRow("values numbers and objects")
            << QByteArray("{\"subject\":{\"O\":42,\"OU\":{\"a\":1}}}") << 0u
            << QVariantMap { { "O", 42.0 }, { "OU", QVariantMap { { "a", 1.0 } } } } << QDateTime();
        QTest::newRow("dates that are no dates") << QByteArray("{\"notBefore\":\"yesterday\",\"notAfter\":7}")
                                                 << 0u << QVariantMap() << QDateTime();
        // A body that is an array rather than an object yields a request with every field at its
        // default; the command still returns 0.
        QTest::newRow("top-level array") << QByteArray("[1,2]") << 0u << QVariantMap() << QDateTime();
    }

    void genkeyRequest()
    {
        QFETCH(QByteArray, body);
        QFETCH(quint32, serial);
        QFETCH(QVariantMap, subject);
        QFETCH(QDateTime, notBefore);
        // The generator is shared by every row, so its list of requests is cleared first; the
        // check below then sees this row's request only.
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
        // Only the first row has valid dates. For the others, notAfter must be invalid as well.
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
        // A context with no generator. The usual parts are restored before the comparison, so that
        // a failing QCOMPARE, which returns from the slot, does not leave later slots without the
        // generator.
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
        // -1 when the key argument is missing; -2 when the key names no block or is not a key at
        // all.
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
        // A key such as "../escape" must not cause a file to appear outside the temp directory.
        QVERIFY(!QFileInfo::exists(QDir::tempPath() + "/../escape"));
    }
};

// Creates the application object and runs every private slot of TestApi, with the fixture's
// initTestCase first and its cleanupTestCase last.
QTEST_MAIN(TestApi)
#include "tst_api.moc"
