// The signing flow from a sign request to verified signatures, with the sign dialog answered from
// the test as a person would (type the password, press Sign) and every signature checked with the
// openssl command line.
#include "CapturingLogger.h"
#include "ModalAnswerer.h"
#include "SigningKeys.h"
#include "TestSupport.h"

#include "platform/stores/CertContext.h"
#include "registry/SignSettings.h"
#include "signing/Signer.h"
#include "ui/SignDialog.h"
#include "ui/SignPromptDialogs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QTextCodec>
#include <QTranslator>

using namespace testsupport;
using Ternvik::Signer;

namespace {

Ternvik::RememberedPasswords &remembered()
{
    return Signer::instance()->rememberedPasswords();
}

// A password kept as if typed in an earlier dialog of this computer with remembering on.
void rememberLocally(const QString &cert, const QString &password)
{
    remembered().remember(cert, Ternvik::RequestSite::local(), password, 1);
}

// What a person does with the sign dialog: per dialog the next answer, a password to type and
// Sign, or a null string to press Cancel.
struct DialogScript
{
    QStringList answers;
    int dialogs = 0;
    QStringList selectedCerts; // cert_or_fingerprint shown in each dialog
    QStringList wrongPasswordTexts; // what each dialog said of a refused password; empty: nothing
};

enum class Setup { Plain, FilesGone, RememberedFilesGone };

} // namespace

Q_DECLARE_METATYPE(Setup)

class TestSignerFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void asksOnceForThreeMessages_data();
    void asksOnceForThreeMessages();
    void rememberedPassword_data();
    void rememberedPassword();
    void cancelAtSecondMessage();
    void unknownCertificate();
    void wrongPasswordIsForgotten();
    void base64Messages_data();
    void base64Messages();
    void hashNameKeepsCase();
    void badInput_data();
    void badInput();
    void emptyRequestClearsAnswer();
    void messageLogLine_data();
    void messageLogLine();
    void certificateListAcceptsAndDeduplicates();
    void certificateListFollowsDefaultAuthorities();
    void invokableOrder();
    void storeCertificateNamedByRequest_data();
    void storeCertificateNamedByRequest();
    void storeCertificateListedOnce();
    void wrongStorePinGivesEmptySignature();
    void certificateListFollowsRootStore();

private:
    KeyPair makePair(const QString &name, const QString &password, int days = 365)
    {
        return makeKeyPair(dir, name, password, days);
    }
    void answerDialogs();
    // A certificate valid from 2020 to 2099 with a new key, `<name>.crt` and `<name>.key` in `dir`:
    // an authority signed by itself when `caName` is empty, else issued by `<caName>`.
    bool signBackdated(const QString &name, const QString &subject, const QString &caName);
    // An authority `caName` and a key file certificate `name` it issued (both made by signBackdated),
    // registered as the only and current entry. Returns the certificate's PEM, empty on failure.
    QString registerIssued(const QString &caName, const QString &name);
    bool verifies(const KeyPair &pair, const QByteArray &message, const QString &signature,
        const QString &digest = QStringLiteral("sha1"))
    {
        return verifiesRaw(pair, message, signature, digest);
    }

    QString dir;
    CapturingLogger *logger = nullptr;
    std::unique_ptr<Ternvik::Signer> signer; // over the real dialogs: Signer::instance()
    QTranslator translator;
    KeyPair enc, other, plain, stranger, store;
    QString storeFingerprint;
    // Every sign dialog and error box of every test is answered: a dialog nobody expected is
    // cancelled at once instead of waiting for its timeout.
    ModalAnswerer *answerer = nullptr;
    DialogScript script;
};

void TestSignerFlow::answerDialogs()
{
    answerer = new ModalAnswerer;
    answerer->setHandler([this](QWidget *w) {
        auto *dialog = qobject_cast<SignDialog *>(w);
        if (!dialog)
            return false;
        const int n = script.dialogs++;
        script.selectedCerts << dialog->selectedEntry().cert_or_fingerprint;
        const auto *wrong = w->findChild<QLabel *>(QStringLiteral("lWrongPassword"));
        script.wrongPasswordTexts << (wrong && wrong->isVisibleTo(w) ? wrong->text() : QString());
        const QString answer = n < script.answers.size() ? script.answers.at(n) : QString();
        if (answer.isNull()) {
            QTest::mouseClick(
                w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        } else {
            ModalAnswerer::typeInto(w, "lineEditPassword", answer);
            ModalAnswerer::confirm(w);
        }
        return true;
    });
}

void TestSignerFlow::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    QVERIFY(translator.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
    QCoreApplication::installTranslator(&translator);
    signer = std::make_unique<Ternvik::Signer>(std::make_shared<SignPromptDialogs>());
    logger = new CapturingLogger(true);
    answerDialogs();
    dir = testRoot() + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(dir));
    enc = makePair(QStringLiteral("enc"), QStringLiteral("right-pass"));
    other = makePair(QStringLiteral("other"), QStringLiteral("other-pass"));
    plain = makePair(QStringLiteral("plain"), QString());
    stranger = makePair(QStringLiteral("stranger"), QString());

    // A key pair in the personal store, its container protected by a PIN.
    store = makePair(QStringLiteral("store"), QString());
    store.password = QStringLiteral("store-pin");
    const ProcessResult imported = importToStore(store.cert, store.key, store.password);
    QVERIFY2(imported.ok(), imported.err.constData());
    storeFingerprint
        = QString::fromLatin1(QSslCertificate(readFile(store.cert)).digest(QCryptographicHash::Sha1).toHex());
}

void TestSignerFlow::init()
{
    QSettings().clear();
    SignSettings::instance().reload();
    registerEntries({}, QString());
    remembered().forgetAll();
    remembered().setClock(nullptr);
    Signer::instance()->setHash(QStringLiteral("sha1"));
    logger->reset();
    script = DialogScript();
    answerer->boxes.clear();
}

void TestSignerFlow::asksOnceForThreeMessages_data()
{
    QTest::addColumn<bool>("namedCertificate");
    QTest::newRow("current certificate") << false;
    QTest::newRow("certificate named by the request") << true;
}

void TestSignerFlow::asksOnceForThreeMessages()
{
    QFETCH(bool, namedCertificate);
    registerEntries({ other.entry(), enc.entry() }, enc.cert);
    const QStringList messages = { "abc", QStringLiteral("Подписываю платёж № 5"), "third message" };
    QStringList certs
        = namedCertificate ? QStringList({ enc.pem(), enc.pem(), enc.pem() }) : QStringList({ "", "", "" });
    QStringList result;

    script.answers = QStringList { enc.password };
    QVERIFY(Signer::instance()->signArray2({ 3, 1, 0 }, { 0, 0, 0 }, messages, certs, result));

    QCOMPARE(script.dialogs, 1);
    QCOMPARE(script.selectedCerts, QStringList({ enc.cert }));
    QCOMPARE(logger->count(QStringLiteral("Ask password from GUI.")), 1);
    QCOMPARE(logger->count(QStringLiteral("Has found password in cache.")), 2);
    QCOMPARE(logger->count(QStringLiteral("Message has signed, save password in cache.")), 3);
    QVERIFY(answerer->boxes.isEmpty());
    QCOMPARE(result.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(verifies(enc, cp1251(messages.at(i)), result.at(i)), qPrintable(messages.at(i)));
        QCOMPARE(QSslCertificate(certs.at(i).toLatin1()), QSslCertificate(readFile(enc.cert)));
    }
    const QVariantMap answer = Signer::instance()->getParametersForAnswer();
    QCOMPARE(answer.keys(), QStringList({ "algorithm", "cert_body", "hash", "provider" }));
    QCOMPARE(answer.value("cert_body").toString(), QString::fromLatin1(readFile(enc.cert)));
    QCOMPARE(answer.value("provider").toString(), QStringLiteral("OpenSSL"));
    QCOMPARE(answer.value("algorithm").toString(),
        platform::CertContext::fromPem(readFile(enc.cert)).signatureAlgorithmOid());
    QCOMPARE(answer.value("hash").toString(), QStringLiteral("sha1"));
}

void TestSignerFlow::rememberedPassword_data()
{
    QTest::addColumn<bool>("expired");
    QTest::addColumn<int>("dialogs");
    QTest::newRow("still valid: no dialog") << false << 0;
    // An expired password is asked for again rather than tried as an empty one.
    QTest::newRow("expired: asked again") << true << 1;
}

void TestSignerFlow::rememberedPassword()
{
    QFETCH(bool, expired);
    QFETCH(int, dialogs);
    registerEntries({ enc.entry() }, enc.cert, true, 1);
    rememberLocally(enc.cert, enc.password);
    if (expired)
        remembered().setClock([] { return QDateTime::currentDateTime().addSecs(61); });
    QStringList certs = { QString() };
    QStringList result;
    script.answers = QStringList { enc.password };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "remembered" }, certs, result));
    QCOMPARE(script.dialogs, dialogs);
    QCOMPARE(logger->count(QStringLiteral("Has found session`s saved password.")), dialogs == 0 ? 1 : 0);
    QCOMPARE(result.size(), 1);
    QVERIFY(verifies(enc, "remembered", result.first()));
    QVERIFY(answerer->boxes.isEmpty());
}

void TestSignerFlow::cancelAtSecondMessage()
{
    registerEntries({ enc.entry(), other.entry() }, enc.cert);
    QStringList certs = { enc.pem(), other.pem() };
    QStringList result;
    script.answers = QStringList { enc.password, QString() };
    QVERIFY(!Signer::instance()->signArray2({ 3, 3 }, { 0, 0 }, { "first", "second" }, certs, result));
    QCOMPARE(script.dialogs, 2);
    QCOMPARE(script.selectedCerts, QStringList({ enc.cert, other.cert }));
    QCOMPARE(logger->count(QStringLiteral("Password input was rejected.")), 1);
    QCOMPARE(result.size(), 1);
    QVERIFY(verifies(enc, "first", result.first()));
    QVERIFY(answerer->boxes.isEmpty());
}

void TestSignerFlow::unknownCertificate()
{
    registerEntries({ enc.entry() }, enc.cert);
    QStringList certs = { stranger.pem() };
    QStringList result;
    QVERIFY(!Signer::instance()->signArray2({ 3 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(logger->count(QStringLiteral("Certificate is not found. 3")), 1);
    QCOMPARE(script.dialogs, 0);
    QCOMPARE(answerer->boxes.size(), 1);
    QCOMPARE(answerer->boxes.first().title, QStringLiteral("Ошибка подписи"));
    QCOMPARE(answerer->boxes.first().text, QStringLiteral("Failed to find certificate."));
    QVERIFY(result.isEmpty());
    QCOMPARE(SignSettings::instance().reload().count(), 1);
}

void TestSignerFlow::wrongPasswordIsForgotten()
{
    registerEntries({ enc.entry() }, enc.cert, true, 10);
    QStringList certs = { QString() };
    QStringList result;
    // Each refused password asks again and says so; the third ends the request with the error box.
    script.answers = QStringList { "wrong-pass", "wrong-too", "wrong-again" };
    QVERIFY(!Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(script.dialogs, 3);
    QCOMPARE(script.wrongPasswordTexts,
        QStringList({ QString(), QStringLiteral("Неверный пароль. Осталось попыток: 2"),
            QStringLiteral("Неверный пароль. Осталось попыток: 1") }));
    QCOMPARE(answerer->boxes.size(), 1);
    QCOMPARE(answerer->boxes.first().text, QStringLiteral("OpenSSL: неверный пароль"));
    QVERIFY(!remembered().contains(enc.cert));
    QCOMPARE(logger->linesStartingWith(QStringLiteral("Get exception:  OpenSSL: неверный пароль")).size(), 3);

    // A wrong password, then the right one in the next dialog of the same request, signs.
    result.clear();
    script = DialogScript();
    script.answers = QStringList { "wrong-pass", enc.password };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "message" }, certs, result));
    QCOMPARE(script.dialogs, 2);
    QCOMPARE(answerer->boxes.size(), 1);
    QVERIFY(verifies(enc, "message", result.first()));
    QCOMPARE(remembered().peek(enc.cert, Ternvik::RequestSite::local()), enc.password);
}

void TestSignerFlow::base64Messages_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("signedBytes");
    const QByteArray binary("\x00\xff\xfe\x80 binary\n", 12);
    QTest::newRow("Base64") << 1 << QString::fromLatin1(binary.toBase64()) << binary;
    QTest::newRow("any other code is Base64") << 7 << QString::fromLatin1(binary.toBase64()) << binary;
    QTest::newRow("line breaks tolerated") << 1 << QStringLiteral("AP/+gCBi\naW5hcnkK") << binary;
    // Longer than the pieces the text is decoded in.
    QByteArray longBinary(5000, Qt::Uninitialized);
    for (int i = 0; i < longBinary.size(); ++i)
        longBinary[i] = char(i * 31 + i / 256);
    QString wrapped = QString::fromLatin1(longBinary.toBase64());
    for (int at = 76; at < wrapped.size(); at += 78)
        wrapped.insert(at, QStringLiteral("\r\n"));
    QTest::newRow("long, in lines") << 1 << wrapped << longBinary;
    QTest::newRow("Raw keeps the text")
        << 0 << QStringLiteral("AP/+gCBiaW5hcnkK") << QByteArray("AP/+gCBiaW5hcnkK");
}

void TestSignerFlow::base64Messages()
{
    QFETCH(int, encoding);
    QFETCH(QString, text);
    QFETCH(QByteArray, signedBytes);
    registerEntries({ plain.entry() }, plain.cert);
    QStringList certs = { plain.pem() };
    QStringList result;
    script.answers = QStringList { "any" };
    QVERIFY(Signer::instance()->signArray2({ 0 }, { quint8(encoding) }, { text }, certs, result));
    QCOMPARE(result.size(), 1);
    QVERIFY(verifies(plain, signedBytes, result.first()));
}

void TestSignerFlow::hashNameKeepsCase()
{
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    rememberLocally(plain.cert, QStringLiteral("unused"));
    Signer::instance()->setHash(QStringLiteral("SHA256"));
    QStringList certs = { QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "hashed" }, certs, result));
    QVERIFY(verifies(plain, "hashed", result.first(), QStringLiteral("sha256")));
    // The hash stays for later requests that name none.
    result.clear();
    certs = QStringList { QString() };
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "again" }, certs, result));
    QVERIFY(verifies(plain, "again", result.first(), QStringLiteral("sha256")));
}

void TestSignerFlow::badInput_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QList<quint8>>("methods");
    QTest::addColumn<QList<quint8>>("encodings");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("certs");
    QTest::addColumn<QString>("box"); // expected error box text, empty for none

    QTest::newRow("not Base64") << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 1 }
                                << QStringList { "@@ no base64 here @@" } << QStringList { "" }
                                << QStringLiteral("The message is not valid Base64.");
    const QString longBase64 = QString::fromLatin1(QByteArray(3000, 'x').toBase64());
    QTest::newRow("padding before the end of a long message")
        << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 1 }
        << QStringList { longBase64 + QStringLiteral("QQ==") + longBase64 } << QStringList { "" }
        << QStringLiteral("The message is not valid Base64.");
    QTest::newRow("Base64 with letters outside Latin-1")
        << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 1 }
        << QStringList { QStringLiteral("QUJDРЖ==") } << QStringList { "" }
        << QStringLiteral("The message is not valid Base64.");
    QTest::newRow("method list shorter") << Setup::Plain << QList<quint8> { 1 } << QList<quint8> { 0, 0 }
                                         << QStringList { "a", "b" } << QStringList { "", "" } << QString();
    QTest::newRow("certificate list shorter")
        << Setup::Plain << QList<quint8> { 1, 1 } << QList<quint8> { 0, 0 } << QStringList { "a", "b" }
        << QStringList { "" } << QString();
    QTest::newRow("certificate text that is not PEM")
        << Setup::FilesGone << QList<quint8> { 3 } << QList<quint8> { 0 } << QStringList { "a" }
        << QStringList { "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n" }
        << QStringLiteral("Failed to find certificate.");
    QTest::newRow("registered files disappeared")
        << Setup::RememberedFilesGone << QList<quint8> { 1 } << QList<quint8> { 0 } << QStringList { "a" }
        << QStringList { "" } << QStringLiteral("Ошибка открытия файла '%1'.");
}

void TestSignerFlow::badInput()
{
    QFETCH(Setup, setup);
    QFETCH(QList<quint8>, methods);
    QFETCH(QList<quint8>, encodings);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, certs);
    QFETCH(QString, box);

    CertificateEntry gone;
    gone.key_or_name = dir + QStringLiteral("/gone.key");
    gone.cert_or_fingerprint = dir + QStringLiteral("/gone.crt");
    gone.display_name = QStringLiteral("gone");
    if (setup == Setup::Plain) {
        registerEntries({ plain.entry() }, plain.cert, true, 5);
        rememberLocally(plain.cert, QStringLiteral("unused"));
    } else {
        registerEntries({ gone }, gone.cert_or_fingerprint, true, 5);
        if (setup == Setup::RememberedFilesGone)
            rememberLocally(gone.cert_or_fingerprint, QStringLiteral("secret"));
    }
    box = box.arg(gone.key_or_name);

    QStringList result;
    QVERIFY(!Signer::instance()->signArray2(methods, encodings, messages, certs, result));
    QVERIFY(result.isEmpty());
    QCOMPARE(script.dialogs, 0);
    QCOMPARE(answerer->boxes.size(), box.isEmpty() ? 0 : 1);
    if (!box.isEmpty())
        QCOMPARE(answerer->boxes.first().text, box);
    if (setup == Setup::RememberedFilesGone)
        QVERIFY(!remembered().contains(gone.cert_or_fingerprint));
}

void TestSignerFlow::emptyRequestClearsAnswer()
{
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    rememberLocally(plain.cert, QStringLiteral("unused"));
    QStringList certs = { QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1 }, { 0 }, { "one" }, certs, result));
    const QVariantMap before = Signer::instance()->getParametersForAnswer();
    QStringList noCerts;
    QStringList noResult;
    QVERIFY(Signer::instance()->signArray2({}, {}, {}, noCerts, noResult));
    QVERIFY(noResult.isEmpty());
    // An answer tells nothing about an earlier request: which certificate signed it, and when.
    const QVariantMap after = Signer::instance()->getParametersForAnswer();
    QCOMPARE(after.keys(), before.keys());
    for (const QVariant &value : after)
        QVERIFY(!value.isValid());
    QCOMPARE(before.value("cert_body").toString(), QString::fromLatin1(readFile(plain.cert)));
}

void TestSignerFlow::messageLogLine_data()
{
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged");
    const QString fortyTwo = QString(40, QLatin1Char('x')) + QStringLiteral("yz");
    QTest::newRow("42 characters") << 0 << fortyTwo << QStringLiteral("Sign message:  ") + fortyTwo + " \n";
    QTest::newRow("43 characters") << 0 << fortyTwo + "!"
                                   << QStringLiteral("Sign message:  ") + fortyTwo + " \n...";
    QTest::newRow("Base64 logged as its UTF-8 reading")
        << 1 << QString::fromLatin1(QStringLiteral("Привет").toUtf8().toBase64())
        << QStringLiteral("Sign message:  Привет \n");
}

void TestSignerFlow::messageLogLine()
{
    QFETCH(int, encoding);
    QFETCH(QString, message);
    QFETCH(QString, logged);
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    rememberLocally(plain.cert, QStringLiteral("unused"));
    QStringList certs = { QString() };
    QStringList result;
    QVERIFY(Signer::instance()->signArray2({ 1 }, { quint8(encoding) }, { message }, certs, result));
    QVERIFY2(logger->count(logged) == 1, qPrintable(logger->texts().join(QLatin1Char('|'))));
}

void TestSignerFlow::certificateListAcceptsAndDeduplicates()
{
    const KeyPair expired = makePair(QStringLiteral("expired"), QString(), -10);
    // A certificate issued by an authority nobody trusts.
    const QString ca = dir + QStringLiteral("/ca");
    QVERIFY(makeSelfSigned(dir, QStringLiteral("ca"), QStringLiteral("/CN=Some CA")));
    const QString issued = dir + QStringLiteral("/issued.crt");
    QVERIFY(openssl({ "req", "-new", "-key", plain.key, "-subj", "/CN=Issued", "-out", dir + "/issued.csr" })
                .ok());
    QVERIFY(openssl({ "x509", "-req", "-in", dir + "/issued.csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                        "-CAcreateserial", "-days", "30", "-out", issued })
                .ok());
    CertificateEntry issuedEntry = plain.entry();
    issuedEntry.cert_or_fingerprint = issued;
    CertificateEntry plainAgain = plain.entry();
    plainAgain.key_or_name = QStringLiteral("elsewhere.key");
    registerEntries({ plain.entry(), expired.entry(), issuedEntry, plainAgain, enc.entry() }, plain.cert);

    logger->reset();
    QStringList list = Signer::certificateList();
    list.sort();
    // The store certificate with its key comes from the store.
    QStringList expected = { plain.pem(), enc.pem(), store.pem() };
    expected.sort();
    QCOMPARE(list, expected);
    // Each registered certificate that is not offered is logged once per listing with its reason.
    const QStringList notOffered
        = logger->linesStartingWith(QStringLiteral("Certificate is not offered:"), QtDebugMsg);
    QCOMPARE(notOffered.size(), 2);
    QVERIFY2(notOffered.join(QLatin1Char('|')).contains(QStringLiteral("issuer \"Some CA\" of \"Issued\"")),
        qPrintable(notOffered.join(QLatin1Char('|'))));
    QVERIFY2(notOffered.join(QLatin1Char('|')).contains(QStringLiteral("certificate has expired")),
        qPrintable(notOffered.join(QLatin1Char('|'))));
}

bool TestSignerFlow::signBackdated(const QString &name, const QString &subject, const QString &caName)
{
    const QString base = dir + QLatin1Char('/') + name;
    if (!openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-subj", subject,
                     "-out", base + ".csr" })
             .ok())
        return false;
    const QString caDir = base + QStringLiteral(".ca");
    QDir().mkpath(caDir);
    writeFile(caDir + QStringLiteral("/index.txt"), {});
    writeFile(caDir + QStringLiteral("/serial"), "2000\n");
    writeFile(caDir + QStringLiteral("/ca.cnf"),
        "[ca]\ndefault_ca=d\n[d]\ndir=" + caDir.toUtf8()
            + "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\nserial=$dir/serial\ndefault_md=sha256\n"
              "policy=p\nunique_subject=no\n[p]\ncommonName=optional\n"
              "[authority]\nbasicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n"
              "[leaf]\nbasicConstraints=CA:false\n");
    QStringList args = { "ca", "-batch", "-config", caDir + "/ca.cnf", "-in", base + ".csr", "-out",
        base + ".crt", "-notext", "-startdate", "20200101000000Z", "-enddate", "20991231000000Z" };
    if (caName.isEmpty())
        args << "-selfsign"
             << "-keyfile" << base + ".key"
             << "-extensions"
             << "authority";
    else
        args << "-cert" << dir + "/" + caName + ".crt"
             << "-keyfile" << dir + "/" + caName + ".key"
             << "-extensions"
             << "leaf";
    const ProcessResult result = openssl(args);
    QDir(caDir).removeRecursively();
    return result.ok();
}

QString TestSignerFlow::registerIssued(const QString &caName, const QString &name)
{
    if (!signBackdated(caName, QStringLiteral("/CN=") + caName, QString())
        || !signBackdated(name, QStringLiteral("/CN=") + name, caName))
        return QString();
    const QString issued = dir + QLatin1Char('/') + name + QStringLiteral(".crt");
    CertificateEntry entry = plain.entry();
    entry.key_or_name = dir + QLatin1Char('/') + name + QStringLiteral(".key");
    entry.cert_or_fingerprint = issued;
    registerEntries({ entry }, issued);
    return QString::fromLatin1(QSslCertificate(readFile(issued)).toPem());
}

void TestSignerFlow::certificateListFollowsDefaultAuthorities()
{
    // A certificate issued by an authority that becomes trusted, and later untrusted, while the
    // process runs: every listing answers for the authority list of that moment. Both are valid
    // from long ago, so that answers given within the same second can be reused.
    const QString issuedPem
        = registerIssued(QStringLiteral("later-trusted-ca"), QStringLiteral("later-issued"));
    QVERIFY(!issuedPem.isEmpty());

    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    for (int round = 0; round < 2; ++round)
        QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));

    QSslConfiguration trusting = original;
    trusting.addCaCertificate(QSslCertificate(readFile(dir + QStringLiteral("/later-trusted-ca.crt"))));
    QSslConfiguration::setDefaultConfiguration(trusting);
    QStringList expected = { store.pem(), issuedPem };
    expected.sort();
    for (int round = 0; round < 2; ++round) {
        QStringList list = Signer::certificateList();
        list.sort();
        QCOMPARE(list, expected);
    }

    QSslConfiguration::setDefaultConfiguration(original);
    QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));
}

void TestSignerFlow::invokableOrder()
{
    const QMetaObject *meta = Signer::instance()->metaObject();
    QCOMPARE(QString::fromLatin1(meta->className()), QStringLiteral("Ternvik::Signer"));
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 4);
    const QList<QByteArray> expected = { "isReady()", "setHash(QString)",
        "signArray2(QList<quint8>,QList<quint8>,QStringList,QStringList&,QStringList&)",
        "getParametersForAnswer()" };
    for (int i = 0; i < 4; ++i)
        QCOMPARE(meta->method(meta->methodOffset() + i).methodSignature(), expected.at(i));
    // Registered under the normalised name and the name the method is declared with.
    QVERIFY(QMetaType::type("QList<uchar>") != QMetaType::UnknownType);
    QCOMPARE(QMetaType::type("QList<quint8>"), QMetaType::type("QList<uchar>"));
}

void TestSignerFlow::storeCertificateNamedByRequest_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("raw signature") << 3;
    QTest::newRow("detached PKCS#7") << 4;
}

void TestSignerFlow::storeCertificateNamedByRequest()
{
    QFETCH(int, method);
    // Not registered yet: the request's certificate is found in the store and registered.
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    const QStringList messages = { QStringLiteral("Счёт 1"), QStringLiteral("Счёт 2"), "three" };
    QStringList certs = { store.pem(), store.pem(), store.pem() };
    QStringList result;
    script.answers = QStringList { store.password };
    QVERIFY(Signer::instance()->signArray2(
        { quint8(method), quint8(method), quint8(method) }, { 0, 0, 0 }, messages, certs, result));
    QCOMPARE(script.dialogs, 1);
    QCOMPARE(script.selectedCerts, QStringList({ storeFingerprint }));
    QCOMPARE(logger->count(QStringLiteral("Has found password in cache.")), 2);
    QVERIFY(answerer->boxes.isEmpty());
    const CertificateEntry registered = SignSettings::instance().reload().entryByCert(storeFingerprint);
    QCOMPARE(registered.type, CertificateType::WindowsCert);
    QCOMPARE(registered.key_or_name, QStringLiteral("store"));

    QCOMPARE(result.size(), 3);
    for (int i = 0; i < 3; ++i) {
        if (method == 4) {
            const QString base = dir + QStringLiteral("/cms");
            QVERIFY(writeFile(base + ".msg", messages.at(i).toUtf8()));
            QVERIFY(writeFile(base + ".sig", QByteArray::fromBase64(result.at(i).toLatin1())));
            const ProcessResult r
                = openssl({ "cms", "-verify", "-inform", "DER", "-binary", "-in", base + ".sig", "-content",
                    base + ".msg", "-noverify", "-certfile", store.cert, "-out", base + ".out" });
            QVERIFY2(r.ok(), r.err.constData());
        } else {
            QVERIFY(verifies(store, cp1251(messages.at(i)), result.at(i)));
        }
    }
    const QVariantMap answer = Signer::instance()->getParametersForAnswer();
    QCOMPARE(answer.value("hash").toString(), QStringLiteral("sha1"));
    QCOMPARE(QSslCertificate(answer.value("cert_body").toString().toLatin1()),
        QSslCertificate(readFile(store.cert)));
    QVERIFY(!answer.value("provider").toString().isEmpty());
    QVERIFY(!answer.contains("password"));

    // The PIN was remembered: the next request for the store certificate asks nobody.
    result.clear();
    certs = QStringList { store.pem() };
    QVERIFY(Signer::instance()->signArray2({ 3 }, { 0 }, { "later" }, certs, result));
    QCOMPARE(script.dialogs, 1);
    QCOMPARE(logger->count(QStringLiteral("Has found session`s saved password.")), 1);
    QVERIFY(verifies(store, "later", result.first()));
}

void TestSignerFlow::storeCertificateListedOnce()
{
    CertificateEntry registered;
    registered.key_or_name = QStringLiteral("store");
    registered.cert_or_fingerprint = storeFingerprint;
    registered.display_name = QStringLiteral("store");
    registered.type = CertificateType::WindowsCert;
    registerEntries({ registered, plain.entry() }, plain.cert);
    QStringList list = Signer::certificateList();
    list.sort();
    QStringList expected = { store.pem(), plain.pem() };
    expected.sort();
    QCOMPARE(list, expected);
}

// A wrong PIN opens no container: the raw signature of the message is empty, the request goes on, and
// the remembered PIN is forgotten, so the next message asks again.
void TestSignerFlow::wrongStorePinGivesEmptySignature()
{
    const quint8 method = 3;
    registerEntries({ plain.entry() }, plain.cert, true, 5);
    QStringList certs = { store.pem(), store.pem() };
    QStringList result;
    script.answers = QStringList { QStringLiteral("wrong-pin"), store.password };
    QVERIFY(
        Signer::instance()->signArray2({ method, method }, { 0, 0 }, { "first", "second" }, certs, result));

    QCOMPARE(script.dialogs, 2);
    QVERIFY(answerer->boxes.isEmpty());
    QCOMPARE(logger->count(QStringLiteral("Message hasn`t signed, remove session`s saved password.")), 1);
    QCOMPARE(logger->count(QStringLiteral("Message has signed, save password in cache.")), 1);
    QCOMPARE(result.size(), 2);
    QCOMPARE(result.at(0), QString());
    QVERIFY(!result.at(1).isEmpty());
    QVERIFY(verifies(store, "second", result.at(1)));
    QCOMPARE(remembered().peek(storeFingerprint, Ternvik::RequestSite::local()), store.password);

    // Only a wrong PIN: every signature is empty and nothing stays remembered.
    result.clear();
    script = DialogScript();
    remembered().forgetAll();
    script.answers = QStringList { QStringLiteral("wrong-pin"), QStringLiteral("wrong-pin") };
    certs = QStringList { store.pem() };
    QVERIFY(Signer::instance()->signArray2({ method }, { 0 }, { "only" }, certs, result));
    QCOMPARE(result, QStringList({ QString() }));
    QVERIFY(!remembered().contains(storeFingerprint));
}

// A key-file certificate issued by an authority that the store tool adds to "ROOT", and later removes,
// while the process runs.
void TestSignerFlow::certificateListFollowsRootStore()
{
    const QString issuedPem = registerIssued(QStringLiteral("root-ca"), QStringLiteral("root-issued"));
    QVERIFY(!issuedPem.isEmpty());
    const QString tool = binaryPath(QStringLiteral("src/platform/ternvik-store"));

    QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));
    ProcessResult r = runProcess(tool, { "add-root", dir + QStringLiteral("/root-ca.crt") });
    QVERIFY2(r.ok(), r.err.constData());
    QStringList expected = { store.pem(), issuedPem };
    expected.sort();
    QStringList list = Signer::certificateList();
    list.sort();
    QCOMPARE(list, expected);

    const QString authority
        = QString::fromLatin1(QSslCertificate(readFile(dir + QStringLiteral("/root-ca.crt")))
                                  .digest(QCryptographicHash::Sha1)
                                  .toHex());
    r = runProcess(tool, { "remove-root", authority });
    QVERIFY2(r.ok(), r.err.constData());
    QCOMPARE(Signer::certificateList(), QStringList({ store.pem() }));
}

QTEST_MAIN(TestSignerFlow)
#include "tst_signerflow.moc"
