// Command bodies whose objects repeat a key are refused before Qt's parser, which leaks the value it
// drops for a repeated key.

#include "api/JsonText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

// Checks repeatsJsonKey on texts whose keys repeat or only look alike, and that parseRequestJson
// refuses every text that repeats one.
class TestRequestJson : public QObject
{
    Q_OBJECT

private slots:
    void repeatsJsonKey_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("repeats");
        QTest::newRow("sign body") << QByteArray(
            R"({"hashAlg":"sha1","data":[["x",0,0,""],{"data":"y","cert":""}]})")
                                   << false;
        QTest::newRow("top level") << QByteArray(R"({"data":[["x",0,0]],"data":[]})") << true;
        QTest::newRow("nested") << QByteArray(R"({"subject":{"CN":"a","O":"b","CN":"c"}})") << true;
        QTest::newRow("inside an array") << QByteArray(R"([1,{"a":[1],"a":1}])") << true;
        QTest::newRow("escaped the same") << QByteArray(R"({"a":1,"\u0061":2})") << true;
        QTest::newRow("escaped quote in a key") << QByteArray(R"({"a\"":1,"a\u0022":2})") << true;
        // Each object has its own set of keys, so the same name in sibling or nested objects is no
        // repeat.
        QTest::newRow("same key in sibling objects") << QByteArray(R"([{"a":1},{"a":{"a":2}}])") << false;
        QTest::newRow("values equal to keys") << QByteArray(R"({"a":"a","b":"a","c":["b","c"]})") << false;
        // Braces, quotes and key-like text inside string values must not be taken as structure.
        QTest::newRow("braces and quotes in strings") << QByteArray(R"({"a":"}\",{\"a\":","b":1})") << false;
        QTest::newRow("after a closed value") << QByteArray(R"({"a":{"b":[{}]},"a":1})") << true;
        // A text cut short is still scanned: a repeat before the cut is found, and nothing is
        // reported when the cut comes first.
        QTest::newRow("cut before the repeat") << QByteArray(R"({"a":[1],"b)") << false;
        QTest::newRow("repeat in a broken text") << QByteArray(R"({"a":[1],"a":)") << true;
        // Keys are compared exactly, so a change of case makes a different key.
        QTest::newRow("case differs") << QByteArray(R"({"CN":1,"cn":2})") << false;
        QTest::newRow("non-ASCII keys") << QByteArray("{\"\xd0\x98\":1,\"\\u0418\":2}") << true;
    }

    void repeatsJsonKey()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, repeats);
        // The leading :: reaches the free function rather than the slot of the same name.
        QCOMPARE(::repeatsJsonKey(text), repeats);
        // A text that repeats a key never reaches the parser.
        if (repeats)
            QVERIFY(parseRequestJson(text).isNull());
    }

    void parsesOtherBodies()
    {
        const QJsonDocument document = parseRequestJson(R"({"hashAlg":"sha256","data":[["eA==",0,1,""]]})");
        QVERIFY(!document.isNull());
        QCOMPARE(document.object().value("hashAlg").toString(), QStringLiteral("sha256"));
        QCOMPARE(document.object().value("data").toArray().size(), 1);
        // Truncated and empty texts give a null document as well.
        QVERIFY(parseRequestJson("{\"data\":").isNull());
        QVERIFY(parseRequestJson("").isNull());
    }
};

QTEST_GUILESS_MAIN(TestRequestJson)
#include "tst_requestjson.moc"
