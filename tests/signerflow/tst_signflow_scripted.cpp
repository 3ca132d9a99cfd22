/*
 * Drives the signing flow through a Signer whose dialogs are replaced by a ScriptedSignPrompt, in
 * a process with only a QCoreApplication. Before every test, init clears the settings, registers
 * three certificate entries with enc as the current one, builds a fresh prompt and Signer, empties
 * the remembered passwords and sets the hash to sha1. Each test then calls signArray2 or
 * signRequest and checks what the prompt was asked (asked, requests, errors), which lines the
 * CapturingLogger caught, and what stayed remembered. The data-driven cases at the end call
 * RememberedPasswords, previewText, MessagePreview and RequestSite::fromHeaders directly, without
 * signing.
 */
#include "CapturingLogger.h"
#include "ScriptedSignPrompt.h"
#include "SigningKeys.h"
#include "TestSupport.h"

#include "registry/SignSettings.h"
#include "signing/Signer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QSslCertificate>
#include <QtTest>

using namespace testsupport;
using Ternvik::Signer;
using Ternvik::SignMessage;

// Needed so that RequestSite can be the type of a QTest data column: addColumn and QFETCH in
// rememberedPasswordServesItsSite only accept registered metatypes.
Q_DECLARE_METATYPE(Ternvik::RequestSite)

namespace {

// Looked up through Signer::instance() on every call and never cached, so it follows whichever
// signer is current after init replaces it.
Ternvik::RememberedPasswords &remembered()
{
    return Signer::instance()->rememberedPasswords();
}

// A password kept as if typed in an earlier dialog of this computer with remembering on.
void rememberLocally(const QString &cert, const QString &password)
{
    // The last argument is the number of minutes to keep the password, as in
    // rememberedPasswordExpires. One minute is why the "expired" row of passwordSources moves the
    // clock 61 seconds ahead.
    remembered().remember(cert, Ternvik::RequestSite::local(), password, 1);
}

} // namespace

// The signing flow's branches over a scripted prompt: no widgets and no display.
class TestSignFlowScripted : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once and makes the keys. init runs before each test and resets all shared
    // state, so no test depends on the order in which the others ran.
    void initTestCase();
    void init();
    void cleanupTestCase();

    void passwordSources_data();
    void passwordSources();
    void cancelStopsTheRequest();
    void wrongPasswordAsksAgain_data();
    void wrongPasswordAsksAgain();
    void unknownCertificateIsShown();
    void wrongStorePinGivesEmptySignature();
    void logLinesInOrder();
    void pageTextLogsAsOneLine();
    void passwordsWipedWhenRequestEnds();
    void noPromptRefuses();
    void rememberedPasswordServesItsSite_data();
    void rememberedPasswordServesItsSite();
    void rememberedPasswordExpires_data();
    void rememberedPasswordExpires();
    void secondQuestionIsBusy();
    void questionNamesSiteAndMessages();
    void previewText_data();
    void previewText();
    void messagePreview_data();
    void messagePreview();
    void requestSite_data();
    void requestSite();

private:
    // Folder under testRoot() that holds the generated key and certificate files.
    QString dir;
    // Owned here: created once in initTestCase, reset in init, deleted in cleanupTestCase.
    CapturingLogger *logger = nullptr;
    // Shared with the Signer, so the test can set answers and read asked, requests and errors
    // after the Signer has used the prompt.
    std::shared_ptr<ScriptedSignPrompt> prompt;
    std::unique_ptr<Signer> signer; // over the prompt: Signer::instance()
    KeyPair enc, other, store;
    // Names the store key by the lower-case hex SHA-1 of its certificate. The same string keys the
    // remembered passwords for that key.
    CertificateEntry storeEntry;
};

void TestSignFlowScripted::initTestCase()
{
    // Nothing here may need a display: no application with a GUI exists.
    QVERIFY(!qobject_cast<QGuiApplication *>(QCoreApplication::instance()));
    // Set before any QSettings object is made, so that QSettings() in init always opens the same
    // settings location.
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    logger = new CapturingLogger(true);
    dir = testRoot() + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(dir));
    // Both file keys are protected by a password. The store key file has none, because its
    // protection is the PIN given when it is imported.
    enc = makeKeyPair(dir, QStringLiteral("enc"), QStringLiteral("right-pass"));
    other = makeKeyPair(dir, QStringLiteral("other"), QStringLiteral("other-pass"));

    // A store key whose container is protected by a PIN.
    store = makeKeyPair(dir, QStringLiteral("store"), QString());
    // "store-pin" is the PIN that opens the container. The store rows of wrongPasswordAsksAgain
    // type it as the right answer.
    const ProcessResult imported = importToStore(store.cert, store.key, QStringLiteral("store-pin"));
    QVERIFY2(imported.ok(), imported.err.constData());
    storeEntry.key_or_name = QStringLiteral("store");
    storeEntry.cert_or_fingerprint
        = QString::fromLatin1(QSslCertificate(readFile(store.cert)).digest(QCryptographicHash::Sha1).toHex());
    storeEntry.display_name = QStringLiteral("store");
    storeEntry.type = CertificateType::WindowsCert;
}

void TestSignFlowScripted::init()
{
    // Clearing first removes entries a previous test may have written, so the list that follows is
    // exactly what this test sees.
    QSettings().clear();
    SignSettings::instance().reload().setCertificates(
        { enc.entry(), other.entry(), storeEntry }, enc.cert, true, 10);
    // A new prompt for each test, so answers, asked, requests and errors start empty and the
    // counts checked later belong only to this test.
    prompt = std::make_shared<ScriptedSignPrompt>();
    // Replacing the unique_ptr destroys the previous test's Signer.
    signer = std::make_unique<Signer>(prompt);
    // Undoes what earlier tests left: passwords remembered through rememberLocally, and the clock
    // that passwordSources moves forward.
    remembered().forgetAll();
    remembered().setClock(nullptr);
    // secondQuestionIsBusy switches the hash to md5 from inside its callback, so the hash has to
    // be set again for every test.
    Signer::instance()->setHash(QStringLiteral("sha1"));
    // Reset last, so the lines made while setting up are not counted by the test.
    logger->reset();
}

void TestSignFlowScripted::cleanupTestCase()
{
    // The signer is destroyed before the logger.
    signer.reset();
    delete logger;
}

// The three messages share one certificate. Only the first message needs a source outside this
// request, so questions + fromRemembered is 1 in every row, and fromRequestCache is always 2.
void TestSignFlowScripted::passwordSources_data()
{
    QTest::addColumn<QString>("rememberedState"); // "none", "valid" or "expired"
    QTest::addColumn<int>("questions");
    QTest::addColumn<int>("fromRequestCache");
    QTest::addColumn<int>("fromRemembered");
    // Three messages of one certificate: asked once, then this request's cache.
    QTest::newRow("asked once per request") << "none" << 1 << 2 << 0;
    // A remembered password signs the first message, the request's cache the others.
    QTest::newRow("remembered password") << "valid" << 0 << 2 << 1;
    // An expired one is forgotten and asked for again, never tried as an empty password.
    QTest::newRow("expired password asked again") << "expired" << 1 << 2 << 0;
}

void TestSignFlowScripted::passwordSources()
{
    QFETCH(QString, rememberedState);
    QFETCH(int, questions);
    QFETCH(int, fromRequestCache);
    QFETCH(int, fromRemembered);
    // The password is remembered for one minute. In the "expired" row, the clock then reads 61
    // seconds later, past that minute.
    if (rememberedState != QLatin1String("none"))
        rememberLocally(enc.cert, enc.password);
    if (rememberedState == QLatin1String("expired"))
        remembered().setClock([] { return QDateTime::currentDateTime().addSecs(61); });
    // Only one answer is scripted. The rows that ask zero times leave it unused.
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password) };
    const QStringList messages = { "one", QStringLiteral("Платёж 2"), "three" };
    // Empty entries make the flow use the current entry, enc. The loop below checks that each slot
    // has been filled in with the enc certificate.
    QStringList certs = { QString(), enc.pem(), QString() };
    QStringList result;
    // Three different method codes, all checked with verifiesRaw. "Платёж 2" is verified against
    // its cp1251 bytes.
    QVERIFY(Signer::instance()->signArray2({ 1, 0, 3 }, { 0, 0, 0 }, messages, certs, result));

    QCOMPARE(prompt->asked.size(), questions);
    QCOMPARE(logger->count(QStringLiteral("Has found password in cache.")), fromRequestCache);
    QCOMPARE(logger->count(QStringLiteral("Has found session`s saved password.")), fromRemembered);
    QVERIFY(prompt->errors.isEmpty());
    QCOMPARE(result.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(verifiesRaw(enc, cp1251(messages.at(i)), result.at(i)));
        QCOMPARE(QSslCertificate(certs.at(i).toLatin1()), QSslCertificate(readFile(enc.cert)));
    }
}

void TestSignFlowScripted::cancelStopsTheRequest()
{
    // A default PasswordAnswer stands for a refused question, as the "cancel" entries in
    // wrongPasswordAsksAgain show.
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password), Ternvik::PasswordAnswer() };
    QStringList certs = { enc.pem(), other.pem(), enc.pem() };
    QStringList result;
    // The second message needs other's password and its question is refused, so the whole request
    // returns false. The third message is never signed, even though enc's password is cached. Only
    // the first signature is kept.
    QVERIFY(!Signer::instance()->signArray2({ 1, 1, 1 }, { 0, 0, 0 }, { "a", "b", "c" }, certs, result));
    QCOMPARE(prompt->asked, QStringList({ enc.pem(), other.pem() }));
    QCOMPARE(logger->count(QStringLiteral("Password input was rejected.")), 1);
    QCOMPARE(result.size(), 1);
    QVERIFY(verifiesRaw(enc, "a", result.first()));
    QVERIFY(prompt->errors.isEmpty());
}

// Two example rows. In "three wrong end it" there are three questions: the first is not marked
// wrong, the next two are, tries go 3, 2, 1, and then one error about the password ends the
// request. In "remembered wrong asks", the stale remembered password is tried without a question.
// Its failure marks the first question wrong but still leaves 3 tries.
void TestSignFlowScripted::wrongPasswordAsksAgain_data()
{
    QTest::addColumn<bool>("storeKey");
    QTest::addColumn<QString>("rememberedText"); // empty: nothing remembered
    QTest::addColumn<QStringList>("typed"); // "cancel" refuses the question
    QTest::addColumn<bool>("signedAll");
    QTest::addColumn<QString>("wrongShown"); // per question: 1 when it said the last one was wrong
    QTest::addColumn<QList<int>>("triesLeft");
    QTest::addColumn<int>("errors");
    // Reading enc in a data function works because QtTest runs initTestCase before any data
    // function.
    const QString pass = enc.password;
    QTest::newRow("wrong, then right")
        << false << QString() << QStringList { "wrong", pass } << true << "01" << QList<int> { 3, 2 } << 0;
    QTest::newRow("three wrong end it")
        << false << QString() << QStringList { "wrong", "wronger", "wrongest" } << false << "011"
        << QList<int> { 3, 2, 1 } << 1;
    QTest::newRow("cancel after a wrong one") << false << QString() << QStringList { "wrong", "cancel" }
                                              << false << "01" << QList<int> { 3, 2 } << 0;
    QTest::newRow("remembered wrong asks")
        << false << "stale" << QStringList { pass } << true << "1" << QList<int> { 3 } << 0;
    QTest::newRow("remembered wrong leaves three tries")
        << false << "stale" << QStringList { "wrong", "wronger", "wrongest" } << false << "111"
        << QList<int> { 3, 2, 1 } << 1;
    QTest::newRow("store PIN wrong, then right")
        << true << QString() << QStringList { "not-the-pin", "store-pin" } << true << "01"
        << QList<int> { 3, 2 } << 0;
}

void TestSignFlowScripted::wrongPasswordAsksAgain()
{
    QFETCH(bool, storeKey);
    QFETCH(QString, rememberedText);
    QFETCH(QStringList, typed);
    QFETCH(bool, signedAll);
    QFETCH(QString, wrongShown);
    QFETCH(QList<int>, triesLeft);
    QFETCH(int, errors);
    const CertificateEntry entry = storeKey ? storeEntry : enc.entry();
    if (!rememberedText.isEmpty())
        rememberLocally(entry.cert_or_fingerprint, rememberedText);
    // Each typed text becomes one scripted answer, in order. "cancel" becomes the default, refused
    // answer.
    for (const QString &password : qAsConst(typed))
        prompt->answers << (password == QLatin1String("cancel")
                ? Ternvik::PasswordAnswer()
                : ScriptedSignPrompt::accept(entry, password));

    // Two messages of one certificate: the retries belong to the first, the second signs with the
    // password that worked.
    // The file key is the current entry; the store key is named by its certificate.
    const QString pem = storeKey ? store.pem() : QString();
    // Method 3 on a store key turns a wrong PIN into an empty signature, not a new question (see
    // wrongStorePinGivesEmptySignature). So the store row uses 4 to reach the retry path. An empty
    // pem makes the file row use the current entry.
    const quint8 method = storeKey ? 4 : 1;
    QStringList certs = { pem, pem };
    QStringList result;
    QCOMPARE(
        Signer::instance()->signArray2({ method, method }, { 0, 0 }, { "first", "second" }, certs, result),
        signedAll);

    // One prompt request per question, and wrongShown holds one character per question. The
    // lengths must agree before the loop indexes both.
    QCOMPARE(prompt->requests.size(), wrongShown.size());
    for (int i = 0; i < prompt->requests.size(); ++i) {
        QCOMPARE(prompt->requests.at(i).wrongPassword, wrongShown.at(i) == QLatin1Char('1'));
        QCOMPARE(prompt->requests.at(i).triesLeft, triesLeft.at(i));
    }
    QCOMPARE(prompt->errors.size(), errors);
    if (errors)
        QVERIFY2(
            prompt->errors.first().contains(QLatin1String("password")), qPrintable(prompt->errors.first()));
    // A password that failed is never kept.
    QVERIFY(!remembered().contains(entry.cert_or_fingerprint));
    if (!signedAll) {
        // The retries belong to the first message, so when they run out or are refused, not even
        // that message has a signature.
        QVERIFY(result.isEmpty());
        return;
    }
    QCOMPARE(result.size(), 2);
    if (storeKey) {
        // Method 4 gives detached PKCS#7, which verifiesRaw does not check, so only non-empty
        // output is required.
        QVERIFY(!result.at(0).isEmpty() && !result.at(1).isEmpty());
        return;
    }
    QVERIFY(verifiesRaw(enc, "first", result.at(0)));
    QVERIFY(verifiesRaw(enc, "second", result.at(1)));
}

void TestSignFlowScripted::unknownCertificateIsShown()
{
    // This key pair is neither registered nor imported into the store, so no entry can match its
    // certificate.
    const KeyPair stranger = makeKeyPair(dir, QStringLiteral("stranger"), QString());
    QStringList certs = { stranger.pem() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 3 }, { 0 }, { "message" }, certs, result));
    // The lookup fails before any password is needed: no question, one error shown through the
    // prompt, and no result.
    QCOMPARE(prompt->asked.size(), 0);
    QCOMPARE(prompt->errors, QStringList({ QStringLiteral("Failed to find certificate.") }));
    QCOMPARE(logger->count(QStringLiteral("Certificate is not found. 3")), 1);
    QVERIFY(result.isEmpty());
}

void TestSignFlowScripted::wrongStorePinGivesEmptySignature()
{
    // The stale PIN is tried silently for the first message. It fails there, gives an empty
    // signature and is forgotten. Only the second message asks, which is why asked is 1.
    rememberLocally(storeEntry.cert_or_fingerprint, QStringLiteral("not-the-pin"));
    QStringList certs = { store.pem(), store.pem() };
    QStringList result;
    // A raw store signature that fails is no error: the message gets an empty signature, and the
    // password that failed is forgotten, so the next message asks.
    prompt->answers = { ScriptedSignPrompt::accept(storeEntry, QStringLiteral("store-pin")) };
    QVERIFY(Signer::instance()->signArray2({ 3, 3 }, { 0, 0 }, { "first", "second" }, certs, result));
    QCOMPARE(result.size(), 2);
    QCOMPARE(result.first(), QString());
    QCOMPARE(logger->count(QStringLiteral("Message hasn`t signed, remove session`s saved password.")), 1);
    QCOMPARE(prompt->asked.size(), 1);
    QVERIFY(verifiesRaw(store, "second", result.at(1)));
    QVERIFY(prompt->errors.isEmpty());
}

void TestSignFlowScripted::logLinesInOrder()
{
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password) };
    QStringList certs = { QString(), QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1, 1 }, { 0, 0 }, { "first", "second" }, certs, result));
    QStringList flow;
    // Only the prefixes listed below are kept, in log order. The first message asks the GUI, and
    // the second takes the password from the request's cache. Each success logs the save line.
    for (const QString &line : logger->texts()) {
        for (const char *known : { "Sign message: ", "Ask password from GUI.", "Has found password in cache.",
                 "Message has signed, save password in cache." }) {
            if (line.startsWith(QLatin1String(known)))
                flow << QString::fromLatin1(known);
        }
    }
    QCOMPARE(flow,
        QStringList({ "Sign message: ", "Ask password from GUI.",
            "Message has signed, save password in cache.", "Sign message: ", "Has found password in cache.",
            "Message has signed, save password in cache." }));
}

// A message with a line break and a right-to-left override can neither start a log line of its
// own nor turn the rest of the line around.
void TestSignFlowScripted::pageTextLogsAsOneLine()
{
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password) };
    QStringList certs = { QString() };
    QStringList result;
    // The embedded CR LF, a fake time and level, and U+202E would forge a second log line and
    // reverse the text if logged raw.
    const QString message = QStringLiteral("pay 10\r\n12:00:00.000 INFO forged\u202Etxt.exe");
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { message }, certs, result));
    const QStringList lines = logger->linesStartingWith(QStringLiteral("Sign message: "));
    // A single line with this prefix shows the forged "12:00:00.000 INFO" did not start a line of
    // its own.
    QCOMPARE(lines.size(), 1);
    // The line's own ending follows the message; the message itself is on the first line.
    const QString first = lines.first().section(QLatin1Char('\n'), 0, 0);
    // CR and LF appear as %0D%0A and U+202E as %u202E, so the message stays within the first line.
    QCOMPARE(first, QStringLiteral("Sign message:  pay 10%0D%0A12:00:00.000 INFO forged%u202Etxt.exe "));
}

// The password the user typed is overwritten where it is stored once the request is over: a copy
// that shares its characters reads zeros, while a remembered password stays usable.
void TestSignFlowScripted::passwordsWipedWhenRequestEnds()
{
    // A round trip through UTF-8 gives typed its own buffer, not shared with enc.password. Wiping
    // typed therefore leaves enc.password usable for the later requests.
    const QString typed = QString::fromUtf8(enc.password.toUtf8());
    // Implicit sharing makes sharedCopy point at typed's characters. When the flow overwrites
    // them, this copy shows the zeros.
    const QString sharedCopy = typed;
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), typed) };
    QStringList certs = { QString(), QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1, 1 }, { 0, 0 }, { "first", "second" }, certs, result));
    QCOMPARE(result.size(), 2);
    QVERIFY(!result.at(1).isEmpty());
    QCOMPARE(sharedCopy, QString(enc.password.size(), QChar(0)));

    // Confirmed with remembering on: the password outlives the request.
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password, 1) };
    certs = QStringList { QString() };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "third" }, certs, result));
    QCOMPARE(remembered().peek(enc.cert, Ternvik::RequestSite::local()), enc.password);
    certs = QStringList { QString() };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "fourth" }, certs, result));
    // result is never cleared, so the third and fourth signatures are appended at indexes 2 and 3.
    QCOMPARE(result.size(), 4);
    QVERIFY(!result.at(3).isEmpty());
}

void TestSignFlowScripted::noPromptRefuses()
{
    // A Signer with no prompt cannot ask. The request is refused and logs the same line as a
    // cancelled question.
    signer = std::make_unique<Signer>(nullptr);
    QStringList certs = { QString() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(logger->count(QStringLiteral("Password input was rejected.")), 1);
    QVERIFY(result.isEmpty());
}

namespace {

Ternvik::RequestSite webSite(const char *origin)
{
    return Ternvik::RequestSite::fromUrlText(origin);
}

} // namespace

// A match needs the same scheme, host and port after normalising. Upper-case host, explicit 443
// and a trailing slash still count as "bank.example". A password confirmed on this computer never
// serves a web request. A site without an origin never matches.
void TestSignFlowScripted::rememberedPasswordServesItsSite_data()
{
    QTest::addColumn<Ternvik::RequestSite>("confirmedFor");
    QTest::addColumn<Ternvik::RequestSite>("requestFrom");
    QTest::addColumn<bool>("asked");
    const Ternvik::RequestSite bank = webSite("https://bank.example");
    QTest::newRow("same site") << bank << webSite("https://BANK.example:443/") << false;
    QTest::newRow("other site") << bank << webSite("https://evil.example") << true;
    QTest::newRow("same host, other port") << bank << webSite("https://bank.example:8443") << true;
    QTest::newRow("same host, other scheme") << bank << webSite("http://bank.example") << true;
    QTest::newRow("site without origin") << bank << Ternvik::RequestSite() << true;
    QTest::newRow("this computer, web request") << Ternvik::RequestSite::local() << bank << true;
    QTest::newRow("this computer") << Ternvik::RequestSite::local() << Ternvik::RequestSite::local() << false;
}

void TestSignFlowScripted::rememberedPasswordServesItsSite()
{
    QFETCH(Ternvik::RequestSite, confirmedFor);
    QFETCH(Ternvik::RequestSite, requestFrom);
    QFETCH(bool, asked);
    // The user confirms the first site's request with remembering on.
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password, 5),
        ScriptedSignPrompt::accept(enc.entry(), enc.password) };
    QStringList certs = { QString() };
    QStringList result;
    Ternvik::SignOutcome outcome;
    // The first argument pairs the site with the hash. fromTexts takes methods, encodings and
    // texts as parallel lists.
    QVERIFY(Signer::instance()->signRequest({ confirmedFor, QStringLiteral("sha256") },
        SignMessage::fromTexts({ 1 }, { 0 }, { "log in" }), certs, result, outcome));
    QCOMPARE(prompt->asked.size(), 1);
    certs = QStringList { QString() };
    result.clear();
    QVERIFY(Signer::instance()->signRequest({ requestFrom, QStringLiteral("sha256") },
        SignMessage::fromTexts({ 1 }, { 0 }, { "pay 100" }), certs, result, outcome));
    QCOMPARE(prompt->asked.size(), asked ? 2 : 1);
    QVERIFY(verifiesRaw(enc, "pay 100", result.value(0), QStringLiteral("sha256")));
    // Another site's question leaves the first site's password where it was.
    QCOMPARE(remembered().peek(enc.cert, confirmedFor), enc.password);
}

void TestSignFlowScripted::rememberedPasswordExpires_data()
{
    QTest::addColumn<bool>("withSite");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("later"); // seconds after it was remembered
    QTest::addColumn<bool>("kept");
    // Ten minutes are 600 seconds: 599 seconds later the password is still kept, 601 seconds later
    // it is gone.
    QTest::newRow("within its minutes") << true << 10 << 599 << true;
    QTest::newRow("after its minutes") << true << 10 << 601 << false;
    // Remembering for no time forgets the password remembered before.
    QTest::newRow("no minutes") << true << 0 << 0 << false;
    // Without a site, the password is remembered under an empty RequestSite, which the lookup for
    // bank never matches.
    QTest::newRow("a request without a site") << false << 10 << 0 << false;
}

void TestSignFlowScripted::rememberedPasswordExpires()
{
    QFETCH(bool, withSite);
    QFETCH(int, minutes);
    QFETCH(int, later);
    QFETCH(bool, kept);
    QDateTime now = QDateTime::currentDateTime();
    Ternvik::RememberedPasswords passwords;
    // The clock lambda reads now by reference, so moving now below moves time for this standalone
    // store without waiting. The signer's own store is not used here.
    passwords.setClock([&now] { return now; });
    const Ternvik::RequestSite bank = webSite("https://bank.example");
    // The "earlier" password gives the "no minutes" row something to forget. Its expected empty
    // result shows that remembering for 0 minutes removes it.
    if (withSite)
        passwords.remember(enc.cert, bank, QStringLiteral("earlier"), 5);
    passwords.remember(enc.cert, withSite ? bank : Ternvik::RequestSite(), enc.password, minutes);
    now = now.addSecs(later);
    const QString expected = kept ? enc.password : QString();
    // Both lookups must agree. Per the comment below, an expired entry looked up is removed, which
    // contains then shows.
    QCOMPARE(passwords.peek(enc.cert, bank), expected);
    QCOMPARE(passwords.passwordFor(enc.cert, bank), expected);
    // Looked up once expired, it is gone.
    QCOMPARE(passwords.contains(enc.cert), kept);
}

void TestSignFlowScripted::secondQuestionIsBusy()
{
    // While the first request's question is open, a second one that needs a question is refused at
    // once, and one that needs none (no data, another hash) runs without touching the first.
    Ternvik::SignOutcome nestedBusy;
    Ternvik::SignOutcome nestedEmpty;
    // Both flags start at the opposite of the value expected, so the checks below also prove the
    // callback ran.
    bool nestedBusyResult = true;
    bool nestedEmptyResult = false;
    // The prompt runs this while the outer question is open. The first nested request needs a
    // password question. The second has no messages.
    prompt->duringQuestion = [&] {
        QStringList certs = { QString() };
        QStringList result;
        nestedBusyResult = Signer::instance()->signRequest({ webSite("https://evil.example"), "sha1" },
            SignMessage::fromTexts({ 1 }, { 0 }, { "evil" }), certs, result, nestedBusy);
        QStringList noCerts;
        nestedEmptyResult = Signer::instance()->signRequest(
            { webSite("https://evil.example"), "md5" }, {}, noCerts, result, nestedEmpty);
        // Changing the hash mid-question must not affect the outer request, whose signature is
        // still verified as sha256 below.
        Signer::instance()->setHash(QStringLiteral("md5"));
    };
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password) };
    QStringList certs = { QString() };
    QStringList result;
    Ternvik::SignOutcome outcome;
    QVERIFY(Signer::instance()->signRequest({ webSite("https://bank.example"), "sha256" },
        SignMessage::fromTexts({ 1 }, { 0 }, { "pay 100" }), certs, result, outcome));
    QCOMPARE(prompt->asked.size(), 1);
    QVERIFY(!nestedBusyResult);
    QVERIFY(nestedBusy.busy);
    QVERIFY(nestedEmptyResult);
    QVERIFY(nestedEmpty.answerParameters.isEmpty());
    QVERIFY(!outcome.busy);
    QVERIFY(verifiesRaw(enc, "pay 100", result.value(0), QStringLiteral("sha256")));
    // The gate closes again once the outer question ends, so the next request can open a question,
    // as checked at the end.
    QVERIFY(!Ternvik::UserPromptGate::isOpen());
    // A later question may open again.
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password) };
    QStringList again = { QString() };
    result.clear();
    QVERIFY(Signer::instance()->signRequest({ webSite("https://evil.example"), "sha1" },
        SignMessage::fromTexts({ 1 }, { 0 }, { "x" }), again, result, outcome));
    QCOMPARE(prompt->asked.size(), 2);
}

void TestSignFlowScripted::questionNamesSiteAndMessages()
{
    prompt->answers = { ScriptedSignPrompt::accept(enc.entry(), enc.password) };
    QStringList certs = { QString(), QString(), QString() };
    QStringList result;
    Ternvik::SignOutcome outcome;
    const Ternvik::RequestSite site = webSite("https://shop.example:8443/pay");
    // Encodings {1, 0, 0}: only the first message is Base64. All three use the current entry, so
    // one question covers them.
    QVERIFY(Signer::instance()->signRequest({ site, "sha1" },
        SignMessage::fromTexts(
            { 1, 1, 1 }, { 1, 0, 0 }, { "YmluYXJ5", QStringLiteral("Pay \u202Eevil\nnow"), "third" }),
        certs, result, outcome));
    QCOMPARE(prompt->requests.size(), 1);
    const Ternvik::SignPromptRequest &asked = prompt->requests.first();
    // The origin drops the path "/pay" and keeps the non-default port.
    QCOMPARE(asked.site.origin, QStringLiteral("https://shop.example:8443"));
    // Every message, the Base64 one as the text it decodes to.
    QCOMPARE(asked.messages.size(), 3);
    QStringList shown;
    for (const SignMessage &message : asked.messages)
        shown << Ternvik::MessagePreview::of(message).text;
    // The Base64 message is shown as its decoded text. U+202E and the line break are shown as
    // escape text.
    QCOMPARE(shown, QStringList({ "binary", "Pay \\u202Eevil\\nnow", "third" }));
    QCOMPARE(outcome.answerParameters.value(QStringLiteral("cert_body")).toString().isEmpty(), false);
}

void TestSignFlowScripted::previewText_data()
{
    // Characters are counted, not UTF-16 units, with a limit of 80. Longer text is cut to 80 and
    // followed by U+2026. "cut after a pair at the limit" has 79 x's plus one surrogate pair as
    // its 80th character, so "zz" is cut without splitting the pair. Exactly 80 characters is not
    // cut.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("preview");
    QTest::newRow("plain") << QStringLiteral("Платёж 100 ₽")
                           << QStringLiteral("Платёж 100 ₽");
    QTest::newRow("controls") << QStringLiteral("a\tb\r\nc\x01\x7f")
                              << QStringLiteral("a\\tb\\r\\nc\\u0001\\u007F");
    QTest::newRow("bidi overrides") << QStringLiteral("\u202Etxt.exe\u2066\u200F")
                                    << QStringLiteral("\\u202Etxt.exe\\u2066\\u200F");
    QTest::newRow("zero width and separators")
        << QStringLiteral("a\u200Bb\u2028c\uFEFF") << QStringLiteral("a\\u200Bb\\u2028c\\uFEFF");
    // A lone surrogate is no character: it is shown as the replacement character.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QString(QChar(0xFFFD));
    QTest::newRow("outside the basic plane")
        << QString::fromUcs4(U"\U0001F600") << QString::fromUcs4(U"\U0001F600");
    QTest::newRow("cut") << QString(100, QLatin1Char('x')) << QString(80, QLatin1Char('x')) + QChar(0x2026);
    QTest::newRow("cut outside the basic plane")
        << QString::fromUcs4(U"\U0001F600").repeated(100)
        << QString::fromUcs4(U"\U0001F600").repeated(80) + QChar(0x2026);
    QTest::newRow("cut after a pair at the limit")
        << QString(79, QLatin1Char('x')) + QString::fromUcs4(U"\U0001F600") + QStringLiteral("zz")
        << QString(79, QLatin1Char('x')) + QString::fromUcs4(U"\U0001F600") + QChar(0x2026);
    QTest::newRow("exactly the limit") << QString(80, QLatin1Char('y')) << QString(80, QLatin1Char('y'));
    // No HTML escaping: markup is returned as plain text.
    QTest::newRow("markup stays text") << QStringLiteral("<b>x</b>") << QStringLiteral("<b>x</b>");
}

void TestSignFlowScripted::previewText()
{
    QFETCH(QString, message);
    QFETCH(QString, preview);
    QCOMPARE(Ternvik::SignPromptRequest::previewText(message), preview);
}

// What the dialog shows of a message: text as text, Base64 that decodes to printable UTF-8 as that
// text, anything else as its size and SHA-256 (the whole message decides, not its head).
void TestSignFlowScripted::messagePreview_data()
{
    using Kind = Ternvik::MessagePreview::Kind;
    QTest::addColumn<QString>("sent");
    QTest::addColumn<int>("encoding");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("data"); // Data: the bytes whose size and digest are shown

    // Used to build sent values, so each row states the decoded bytes it expects.
    const auto base64 = [](const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); };
    const QByteArray binary = [] {
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        return all;
    }();
    // 3 MiB of text followed by one NUL. Only a check over the whole message, not its head, can
    // classify it as Data.
    const QByteArray textThenBinary = QByteArray(3 * 1024 * 1024, 'a') + QByteArray(1, '\0');

    QTest::newRow("text") << QStringLiteral("Платёж 100 ₽") << 0 << int(Kind::Text)
                          << QStringLiteral("Платёж 100 ₽") << QByteArray();
    QTest::newRow("text escaped") << QStringLiteral("a\u202Eb\n") << 0 << int(Kind::Text)
                                  << QStringLiteral("a\\u202Eb\\n") << QByteArray();
    QTest::newRow("base64 of text") << base64(QStringLiteral("Договор № 5\tот\r\n").toUtf8()) << 1
                                    << int(Kind::DecodedText) << QStringLiteral("Договор № 5\\tот\\r\\n")
                                    << QByteArray();
    QTest::newRow("base64 of long text, cut")
        << base64(QByteArray(500, 'x')) << 1 << int(Kind::DecodedText)
        << QString(80, QLatin1Char('x')) + QChar(0x2026) << QByteArray();
    QTest::newRow("base64 of long Cyrillic text, cut")
        << base64(QStringLiteral("ж").repeated(500).toUtf8()) << 1 << int(Kind::DecodedText)
        << QStringLiteral("ж").repeated(80) + QChar(0x2026) << QByteArray();
    QTest::newRow("base64 of format characters, escaped")
        << base64(QStringLiteral("\u202Eexe").toUtf8()) << 1 << int(Kind::DecodedText)
        << QStringLiteral("\\u202Eexe") << QByteArray();
    // Empty Base64 decodes to empty text, not to Data.
    QTest::newRow("empty base64") << QString() << 1 << int(Kind::DecodedText) << QString() << QByteArray();
    QTest::newRow("binary") << base64(binary) << 1 << int(Kind::Data) << QString() << binary;
    QTest::newRow("control character")
        << base64("abc\x01") << 1 << int(Kind::Data) << QString() << QByteArray("abc\x01");
    // Malformed UTF-8 in any form counts as Data: a Latin-1 byte, an overlong encoding, or a
    // sequence cut off at the end.
    QTest::newRow("not UTF-8") << base64("caf\xe9") << 1 << int(Kind::Data) << QString()
                               << QByteArray("caf\xe9");
    QTest::newRow("overlong UTF-8") << base64("\xc0\xaf") << 1 << int(Kind::Data) << QString()
                                    << QByteArray("\xc0\xaf");
    QTest::newRow("UTF-8 cut at the end")
        << base64("ab\xd0") << 1 << int(Kind::Data) << QString() << QByteArray("ab\xd0");
    QTest::newRow("text head, binary tail")
        << base64(textThenBinary) << 1 << int(Kind::Data) << QString() << textThenBinary;
    // Text that is not valid Base64 gets its own kind, with no text, size or digest.
    QTest::newRow("not base64") << QStringLiteral("not base64!") << 1 << int(Kind::NotBase64) << QString()
                                << QByteArray();
}

void TestSignFlowScripted::messagePreview()
{
    QFETCH(QString, sent);
    QFETCH(int, encoding);
    QFETCH(int, kind);
    QFETCH(QString, shown);
    QFETCH(QByteArray, data);
    const Ternvik::MessagePreview preview
        = Ternvik::MessagePreview::of(SignMessage::fromText(sent, 1, quint8(encoding)));
    QCOMPARE(int(preview.kind), kind);
    QCOMPARE(preview.text, shown);
    // Size and SHA-256 are filled in only for Data. Every other kind must leave them at 0 and
    // empty.
    const bool isData = kind == int(Ternvik::MessagePreview::Kind::Data);
    QCOMPARE(preview.size, isData ? qint64(data.size()) : 0);
    QCOMPARE(
        preview.sha256, isData ? QCryptographicHash::hash(data, QCryptographicHash::Sha256) : QByteArray());
}

void TestSignFlowScripted::requestSite_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("referer");
    QTest::addColumn<QString>("site"); // empty: none
    QTest::newRow("origin") << QByteArray("https://Bank.Example") << QByteArray()
                            << "https://bank.example:443";
    QTest::newRow("default port written")
        << QByteArray("https://bank.example:443") << QByteArray() << "https://bank.example:443";
    QTest::newRow("http default port")
        << QByteArray("HTTP://bank.example:80") << QByteArray() << "http://bank.example:80";
    QTest::newRow("other port") << QByteArray("https://bank.example:8443") << QByteArray()
                                << "https://bank.example:8443";
    QTest::newRow("referer when no origin")
        << QByteArray() << QByteArray("https://shop.example/cart?x=1#y") << "https://shop.example:443";
    QTest::newRow("origin wins") << QByteArray("https://a.example") << QByteArray("https://b.example/")
                                 << "https://a.example:443";
    QTest::newRow("null origin") << QByteArray("null") << QByteArray("https://b.example/") << QString();
    QTest::newRow("ipv6") << QByteArray("https://[::1]:8443") << QByteArray() << "https://[::1]:8443";
    QTest::newRow("ipv6 upper case") << QByteArray("http://[FE80::1]") << QByteArray()
                                     << "http://[fe80::1]:80";
    QTest::newRow("ipv4") << QByteArray("http://127.0.0.1:8000") << QByteArray() << "http://127.0.0.1:8000";
    QTest::newRow("unicode host") << QByteArray("https://xn--80ak6aa92e.com") << QByteArray()
                                  << "https://xn--80ak6aa92e.com:443";
    QTest::newRow("not a url") << QByteArray("bank.example") << QByteArray() << QString();
    QTest::newRow("other scheme") << QByteArray("file:///etc/passwd") << QByteArray() << QString();
    QTest::newRow("javascript") << QByteArray("javascript:alert(1)") << QByteArray() << QString();
    QTest::newRow("control character")
        << QByteArray("https://bank.example\x01.evil") << QByteArray() << QString();
    QTest::newRow("line break") << QByteArray("https://a.example\r\nX: y") << QByteArray() << QString();
    QTest::newRow("blank inside") << QByteArray("https://a b.example") << QByteArray() << QString();
    QTest::newRow("latin-1 bytes") << QByteArray("https://b\xe4nk.example") << QByteArray() << QString();
    QTest::newRow("100 KB") << QByteArray("https://") + QByteArray(100 * 1024, 'a') + QByteArray(".example")
                            << QByteArray() << QString();
    QTest::newRow("100 KB referer") << QByteArray()
                                    << QByteArray("https://a.example/") + QByteArray(100 * 1024, 'p')
                                    << QString();
    QTest::newRow("port out of range") << QByteArray("https://a.example:70000") << QByteArray() << QString();
    QTest::newRow("no host") << QByteArray("https://") << QByteArray() << QString();
    QTest::newRow("user info ignored")
        << QByteArray() << QByteArray("https://user:pw@a.example/") << "https://a.example:443";
    QTest::newRow("percent in host") << QByteArray("https://a%2eexample") << QByteArray() << QString();
    QTest::newRow("neither") << QByteArray() << QByteArray() << QString();
}

void TestSignFlowScripted::requestSite()
{
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, referer);
    QFETCH(QString, site);
    const Ternvik::RequestSite parsed = Ternvik::RequestSite::fromHeaders(origin, referer);
    // Kind, origin and hasScope must agree: a Web site with a scope exactly when a site is
    // expected.
    QCOMPARE(parsed.kind == Ternvik::RequestSite::Kind::Web, !site.isEmpty());
    QCOMPARE(parsed.origin, site);
    QVERIFY(parsed.hasScope() == !site.isEmpty());
}

// Creates a QCoreApplication, which initTestCase checks is not a QGuiApplication.
QTEST_GUILESS_MAIN(TestSignFlowScripted)
#include "tst_signflow_scripted.moc"
