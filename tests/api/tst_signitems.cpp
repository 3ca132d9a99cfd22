// The items of a sign request as the signer gets them (the bytes of each message, its method and
// encoding, certificates, hash) are compared with what Qt's document gives for the same body: the
// message through QJsonValue::toString, then the Windows-1251 codec, QString::toUtf8 or a strict
// Base64 decoding of the whole text.

#include "TestSupport.h"

#include "api/JsonText.h"
#include "api/SignItems.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTextCodec>
#include <QtTest>

#include <cmath>
#include <limits>
#include <optional>

namespace {

// One item as the document reads it.
struct ReferenceItem
{
    QString text;
    // Already passed through referenceInteger, so any number that was not a whole int is 0 here.
    int method = 0;
    int encoding = 0;
    QString cert;
};

// The expected reading of a body: result code, hash name, items in order, and whether any item
// used the object form.
struct Reference
{
    CommandResult result = CommandResult::Success;
    QString hashAlg;
    QList<ReferenceItem> items;
    // Set as soon as one item is an object, even when others are arrays.
    bool objectForm = false;
};

int referenceInteger(const QJsonValue &value)
{
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max() || std::trunc(number) != number)
        return 0;
    return int(number);
}

Reference readReference(const QByteArray &body)
{
    Reference reference;
    // Uses the same parseRequestJson as the code under test, so repeated keys and broken text both
    // give BadJson here.
    const QJsonDocument document = parseRequestJson(body);
    if (document.isNull()) {
        reference.result = CommandResult::BadJson;
        return reference;
    }
    // A top-level array yields an empty object, so its hashAlg is empty and it has no items.
    const QJsonObject request = document.object();
    reference.hashAlg = request.value(QLatin1String("hashAlg")).toString();
    // A missing data key, or one that is not an array, gives no items and Success.
    for (const QJsonValue &element : request.value(QLatin1String("data")).toArray()) {
        if (element.isArray()) {
            const QJsonArray item = element.toArray();
            // Arrays shorter than three are skipped; a fourth element is the certificate, and
            // anything after it is ignored.
            if (item.size() < 3)
                continue;
            // toString gives an empty text for a non-string, so numbers, null, objects or arrays
            // as message or certificate read as empty.
            reference.items.append({ item.at(0).toString(), referenceInteger(item.at(1)),
                referenceInteger(item.at(2)), item.size() > 3 ? item.at(3).toString() : QString() });
        } else if (element.isObject()) {
            const QJsonObject item = element.toObject();
            reference.items.append({ item.value(QLatin1String("data")).toString(),
                referenceInteger(item.value(QLatin1String("method"))),
                referenceInteger(item.value(QLatin1String("encoding"))),
                item.value(QLatin1String("cert")).toString() });
            reference.objectForm = true;
        } else {
            // Any element that is neither array nor object makes the whole request BadSignItem.
            reference.result = CommandResult::BadSignItem;
            return reference;
        }
    }
    return reference;
}

// Strict Base64 of the whole text: blanks and line breaks skipped, anything else outside the Base64
// alphabet refused, padding only at the end.
std::optional<QByteArray> referenceBase64(const QString &text)
{
    QByteArray ascii;
    // Works on UTF-16 units: blanks are dropped, any unit above 0x7f refuses the text, and the
    // rest become ASCII bytes.
    for (const QChar c : text) {
        const ushort unit = c.unicode();
        if (unit == ' ' || unit == '\t' || unit == '\r' || unit == '\n')
            continue;
        if (unit > 0x7f)
            return std::nullopt;
        ascii += char(unit);
    }
    // Only the first '=' is checked, and at most two characters may follow it: QQ== passes, while
    // SGk=SGk= has five after its first '=' and is refused.
    const int padding = ascii.indexOf('=');
    if (padding >= 0 && ascii.size() - padding > 2)
        return std::nullopt;
    // Aborting on decoding errors makes the Qt decoder refuse whatever the checks above let
    // through, such as a character outside the alphabet.
    const auto result = QByteArray::fromBase64Encoding(
        ascii, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    return result.decoded;
}

// Compares what the request reads with the reference; an empty text when they agree.
QString compareWithReference(const QByteArray &body)
{
    // Reads the body twice, through the reference and through readSignRequest, and reports the
    // first difference it finds.
    const Reference reference = readReference(body);
    SignItems items;
    const CommandResult result = readSignRequest(body, items);
    if (result != reference.result)
        return QStringLiteral("result %1, reference %2").arg(toInt(result)).arg(toInt(reference.result));
    // On BadJson the reference has nothing further to compare.
    if (result == CommandResult::BadJson)
        return QString();
    // The hash name is compared even for BadSignItem, since the reference reads it before the
    // items.
    if (items.hashAlg != reference.hashAlg)
        return QStringLiteral("hash %1, reference %2").arg(items.hashAlg, reference.hashAlg);
    if (result != CommandResult::Success)
        return QString();
    if (items.objectForm != reference.objectForm)
        return QStringLiteral("object form differs");
    // Each item must give one message and one certificate, even when the certificate is empty.
    if (items.messages.size() != reference.items.size() || items.certs.size() != reference.items.size())
        return QStringLiteral("%1 messages and %2 certificates, reference %3")
            .arg(items.messages.size())
            .arg(items.certs.size())
            .arg(reference.items.size());
    // Text messages are expected as this codec's bytes of the decoded JSON string.
    QTextCodec *const codec = QTextCodec::codecForName("windows-1251");
    for (int i = 0; i < items.messages.size(); ++i) {
        const Ternvik::SignMessage &message = items.messages.at(i);
        const ReferenceItem &item = reference.items.at(i);
        const QString where = QStringLiteral("item %1: ").arg(i);
        // The reference value is narrowed to quint8, so a JSON 256 must arrive as 0 and -1 as 255.
        if (message.method() != quint8(item.method) || message.encoding() != quint8(item.encoding))
            return where
                + QStringLiteral("method %1 encoding %2, reference %3 %4")
                      .arg(message.method())
                      .arg(message.encoding())
                      .arg(quint8(item.method))
                      .arg(quint8(item.encoding));
        if (items.certs.at(i) != item.cert)
            return where + QStringLiteral("certificate differs");
        if (message.isText()) {
            // A text message must be valid and must match the codec's output byte for byte,
            // including for characters the codec cannot map.
            if (!message.isValid() || message.bytes() != codec->fromUnicode(item.text))
                return where
                    + QStringLiteral("Windows-1251 bytes %1, reference %2")
                          .arg(QString::fromLatin1(message.bytes().left(64).toHex(' ')),
                              QString::fromLatin1(codec->fromUnicode(item.text).left(64).toHex(' ')));
            // Only method 4 carries a UTF-8 copy; for every other method utf8() must be empty.
            const QByteArray utf8 = quint8(item.method) == 4 ? item.text.toUtf8() : QByteArray();
            if (message.utf8() != utf8)
                return where + QStringLiteral("UTF-8 bytes differ");
            // The head is the first headLength units of the text; the failure message shows the
            // reference cut to 20 units.
            if (message.head() != item.text.left(Ternvik::SignMessage::headLength))
                return where
                    + QStringLiteral("head %1, reference %2").arg(message.head(), item.text.left(20));
        } else {
            // Any other message is checked as Base64: its validity must match the strict
            // reference, and its bytes must equal that decoding, or be empty when the reference
            // refuses.
            const std::optional<QByteArray> decoded = referenceBase64(item.text);
            if (message.isValid() != decoded.has_value())
                return where
                    + QStringLiteral("valid Base64 %1, reference %2")
                          .arg(message.isValid())
                          .arg(decoded.has_value());
            if (message.bytes() != decoded.value_or(QByteArray()))
                return where + QStringLiteral("decoded bytes differ");
        }
    }
    return QString();
}

QByteArray repeated(const char *piece, int count)
{
    return QByteArray(piece).repeated(count);
}

// The bodies compared (outside the test class: moc misreads some of these raw strings).
void addBodies()
{
    QTest::addColumn<QByteArray>("body");
    // Units before a character so that it lands on the boundary of two decoded pieces.
    const int beforeBoundary = JsonTextValue::pieceLength - 1;
    // These many letters put the character that follows right where one decoded piece ends and the
    // next begins.
    const QByteArray straddle = repeated("a", beforeBoundary);
    // One array item with method 4 and encoding 0, so it is read as text and also gets a UTF-8
    // copy.
    const auto text = [](const QByteArray &message) {
        return R"({"hashAlg":"SHA256","data":[[")" + message + R"(",4,0]]})";
    };
    // Object form with encoding 1, so it is read as Base64; there is no hashAlg, so the hash name
    // is empty on both sides.
    const auto base64 = [](const QByteArray &message) {
        return R"({"data":[{"data":")" + message + R"(","method":1,"encoding":1}]})";
    };

    QTest::newRow("escapes") << text(R"(\u0041\/\\\"\b\f\n\r\t end)");
    QTest::newRow("unknown escapes read as the character") << text(R"(\a\'\q)");
    QTest::newRow("Cyrillic") << text("Платёж 100 руб., №5 «ок»");
    QTest::newRow("Cyrillic as escapes") << text(R"(\u041F\u043b\u0430\u0442\u0451\u0436)");
    QTest::newRow("not in Windows-1251") << text("€ ‰ 中文 ✓ ą ß");
    QTest::newRow("pair as UTF-8") << text("a😀b");
    QTest::newRow("pair as escapes") << text(R"(a\ud83d\ude00b)");
    QTest::newRow("lone high surrogate escape") << text(R"(a\ud800b)");
    QTest::newRow("lone low surrogate escape") << text(R"(a\udc00b)");
    QTest::newRow("high surrogate ends the text") << text(R"(a\ud800)");
    QTest::newRow("two highs then a low") << text(R"(\ud800\ud83d\ude00)");
    QTest::newRow("control characters") << text("a\x01\x1f\x7f\\u0000b");
    QTest::newRow("pair as UTF-8 across pieces") << text(straddle + "😀tail");
    QTest::newRow("pair as escapes across pieces") << text(straddle + R"(\ud83d\ude00tail)");
    QTest::newRow("high surrogate ends a piece") << text(straddle + R"(\ud800tail)");
    QTest::newRow("Cyrillic across pieces") << text(repeated("ж", 5000));
    // Far longer than the head, with an escape in every step, so the head must be cut from the
    // decoded text.
    QTest::newRow("long head") << text(repeated("Щ\\n", 200));
    QTest::newRow("PKCS#7 text is also UTF-8")
        << QByteArray(R"({"data":[["Платёж 😀 \ud800 €",4,0],{"data":"x\ud83d","method":4}]})");

    QTest::newRow("Base64") << base64("SGVsbG8sIHdvcmxkIQ==");
    QTest::newRow("Base64 with escaped line breaks") << base64(R"(SGVs\nbG8s\r\nIHdv\tcmxk IQ==)");
    QTest::newRow("Base64 with an escaped slash") << base64(R"(ab\/+)");
    QTest::newRow("Base64 with non-ASCII") << base64("SGVsbG8é");
    QTest::newRow("Base64 with non-ASCII as escape") << base64(R"(SGVsbG8\u00e9)");
    QTest::newRow("Base64 with a bad character") << base64("SGVs*bG8=");
    QTest::newRow("Base64 padding inside") << base64("SGk=SGk=");
    QTest::newRow("Base64 without padding") << base64("SGk");
    QTest::newRow("Base64 of one character") << base64("S");
    // Groups each followed by an escaped newline, then a padded end: blanks must be skipped
    // throughout a long text.
    QTest::newRow("Base64 long with line breaks") << base64(repeated(R"(QUJD\n)", 3000) + "QQ==");
    // Padding early, followed by a long tail, must be refused even though the tail lies far beyond
    // it.
    QTest::newRow("Base64 padding in an early piece") << base64("QQ==" + repeated("QUJD", 2000));
    // 1023 groups fill 4092 characters, so the padding ends at character 4096; the twelve
    // characters after it make the reference refuse the text.
    QTest::newRow("Base64 padding at a piece's end")
        << base64(repeated("QUJD", 1023) + "QQ==" + repeated("QUJD", 3));
    QTest::newRow("encoding 7 is Base64") << QByteArray(R"({"data":[["QUJD",1,7]]})");

    QTest::newRow("array and object forms mixed")
        << QByteArray(R"({"data":[["a",3,0,"CERT1"],{"cert":"CERT2","encoding":1,"data":"QUJD","method":4},)"
                      R"(["b",1,0],{"data":"c"}]})");
    // Arrays of zero, one and two elements are skipped, so only the last one becomes an item.
    QTest::newRow("short arrays are skipped") << QByteArray(R"({"data":[[],["a"],["a",1],["b",1,0]]})");
    // Elements after the fourth are ignored, even when they are objects or arrays.
    QTest::newRow("longer arrays read four") << QByteArray(R"({"data":[["a",1,0,"C",{"x":1},[2]]]})");
    QTest::newRow("non-string messages and certificates")
        << QByteArray(R"({"data":[[1,1,0,2],[null,1,1,true],[{"a":"b"},1,0,["c"]],{"data":[1],"cert":{}}]})");
    // Numbers given as strings read as 0 in the reference.
    QTest::newRow("numbers as strings")
        << QByteArray(R"({"data":[["a","1","1"],{"data":"b","method":"4"}]})");
    QTest::newRow("numbers of every form")
        << QByteArray(R"({"data":[["a",1.0,-0],["a",1e0,1E1],["a",2.5,-1],["a",1.,256],["a",-7e-0,0.0e5]]})");
    // Values at the int limits are kept; those one beyond and any larger are 0 in the reference,
    // as with 4294967297.
    QTest::newRow("huge numbers") << QByteArray(
        R"({"data":[["a",2147483647,2147483648],["a",-2147483648,-2147483649],)"
        R"(["a",9223372036854775807,18446744073709551616],["a",1e308,-1e308],)"
        R"(["a",123456789012345678901234567890,4294967297]]})");
    QTest::newRow("top-level array") << QByteArray(R"([{"data":[["a",1,0]]}])");
    QTest::newRow("data not an array") << QByteArray(R"({"data":{"0":["a",1,0]}})");
    QTest::newRow("no data") << QByteArray(R"({"hashAlg":"md5"})");
    // A bare string among the items makes the whole request BadSignItem.
    QTest::newRow("item of another type") << QByteArray(R"({"hashAlg":"sha1","data":[["a",1,0],"b"]})");
    // Data keys and brackets inside other values or strings must not count; in the item, its own
    // data yes and method 3 win over those nested in junk.
    QTest::newRow("nested junk") << QByteArray(
        R"( {"x":[{"data":[["no",1,0]]},"\"]}",{"a":{"b":[[[]]]}}],"data":[)"
        R"({"junk":{"data":"no","method":9},"data":"yes","z":[{"}":"]"}],"method":3},)"
        R"(["m\"]",2,0,"c"]],"tail":{"data":[]}})");
    QTest::newRow("keys with escapes")
        << QByteArray(R"({"d\u0061ta":[{"dat\u0061":"x","m\u0065thod":4,"cert":"\u0043"}]})");
    QTest::newRow("white space and byte order mark") << QByteArray(
        "\xef\xbb\xbf \r\n\t{ \"data\" :\n[ [ \"a\" , 1 , 0 , \"c\" ] ,\t{ \"data\" : \"b\" } ] } \n");
    // A repeated key gives BadJson on both sides, because the reference uses parseRequestJson too.
    QTest::newRow("repeated key") << QByteArray(R"({"data":[],"data":[["a",1,0]]})");
    QTest::newRow("not JSON") << QByteArray(R"({"data":[["a",1,0]])");
    QTest::newRow("empty body") << QByteArray();
}

} // namespace

class TestSignItems : public QObject
{
    Q_OBJECT

private slots:
    void sameAsTheDocument_data() { addBodies(); }

    void sameAsTheDocument()
    {
        QFETCH(QByteArray, body);
        const QString difference = compareWithReference(body);
        // Any difference text becomes the failure message.
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Every input the command fuzz target keeps, as the body it is and as the body its driver makes
    // of it (the first byte picks the command).
    void sameAsTheDocumentForFuzzInputs_data()
    {
        QTest::addColumn<QString>("file");
        int count = 0;
        for (const char *kind : { "corpus", "regressions" }) {
            // Files are looked up under the source tree, one row per file, named by folder and
            // file name.
            const QString folder = QStringLiteral("fuzz/commandbody/%1").arg(QLatin1String(kind));
            const QDir dir(testsupport::sourcePath(folder));
            for (const QString &name : dir.entryList(QDir::Files)) {
                QTest::addRow("%s/%s", qPrintable(folder), qPrintable(name)) << dir.filePath(name);
                ++count;
            }
        }
        // An empty corpus would otherwise pass without checking anything.
        QVERIFY2(count > 0, "no inputs found");
    }

    void sameAsTheDocumentForFuzzInputs()
    {
        QFETCH(QString, file);
        const QByteArray input = testsupport::readFile(file);
        // input.mid(1) drops the byte the driver uses to pick the command, giving the body it
        // would run.
        for (const QByteArray &body : { input, input.mid(1) }) {
            const QString difference = compareWithReference(body);
            QVERIFY2(difference.isEmpty(), qPrintable(difference));
        }
    }

    // The builder cuts nothing at its own pieces: whole texts of every length around them give the
    // bytes of the whole conversion.
    void wholeTextsAsTheCodecGivesThem_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("encoding");
        // 0, 1 and lengths just below, at and past multiples of 4096 make texts end inside, on and
        // after each such boundary.
        for (const int length : { 0, 1, 4095, 4096, 4097, 8192, 12289 }) {
            QTest::addRow("text of %d units", length) << length << 0;
            QTest::addRow("Base64 of %d units", length) << length << 1;
        }
    }

    void wholeTextsAsTheCodecGivesThem()
    {
        QFETCH(int, length);
        QFETCH(int, encoding);
        QString text;
        // The text alphabet mixes an ASCII letter, a Cyrillic letter, a euro sign, a surrogate
        // pair and a lone high surrogate; the Base64 one is a single group and a newline.
        const QString alphabet
            = encoding == 0 ? QStringLiteral("aЖ€\U0001F600\xd800") : QStringLiteral("QUJD\n");
        while (text.size() < length)
            text += alphabet;
        // Truncating can split a surrogate pair, which the comparison with the codec then covers
        // as well.
        text.truncate(length);
        // Built with method 4, so utf8() is expected to equal the whole UTF-8 conversion.
        const Ternvik::SignMessage message = Ternvik::SignMessage::fromText(text, 4, quint8(encoding));
        if (encoding == 0) {
            QCOMPARE(message.bytes(), QTextCodec::codecForName("windows-1251")->fromUnicode(text));
            QCOMPARE(message.utf8(), text.toUtf8());
        } else {
            const std::optional<QByteArray> decoded = referenceBase64(text);
            QCOMPARE(message.isValid(), decoded.has_value());
            QCOMPARE(message.bytes(), decoded.value_or(QByteArray()));
        }
    }
};

QTEST_GUILESS_MAIN(TestSignItems)
#include "tst_signitems.moc"
