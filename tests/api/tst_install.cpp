/*
 * Checks the install command and the key-request path of genkey against a generator that records
 * every call it gets. Bodies that are refused go straight to installCommand and must come back as
 * a successful command whose JSON says installed false with a reason, while no install reaches the
 * generator. Accepted bodies must hand the certificate, the chain and the site over unchanged. The
 * WebServer cases build a ServiceContext around the same generator and reach both commands through
 * runCommand. One shared_ptr generator lives across all slots, so each test clears the list it
 * inspects and puts outcome back after changing it.
 */
#include "api/CommandHandOff.h"
#include "api/InstallCommand.h"
#include "api/ServiceContext.h"
#include "api/WebServer.h"
#include "signing/KeyGenerator.h"
#include "signing/RequestSite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

// Records what reaches the generator and answers as a test sets it.
class RecordingGenerator : public Ternvik::IKeyGenerator
{
public:
    // Logs each key request and always answers with the same request header line, which the genkey
    // test then expects under either the request or the certificate key.
    QString generateKey(const Ternvik::KeyRequest &request) override
    {
        keyRequests.append(request);
        return QStringLiteral("-----BEGIN CERTIFICATE REQUEST-----");
    }
    // Logs the install request and returns whatever outcome the test last set.
    Ternvik::InstallOutcome installCertificate(const Ternvik::InstallRequest &request) override
    {
        installs.append(request);
        return outcome;
    }
    QList<Ternvik::KeyRequest> keyRequests;
    QList<Ternvik::InstallRequest> installs;
    // Reads as installed, error text and busy flag, matching how passedOn sets a refusal and a
    // busy answer; the default is a success with no error.
    Ternvik::InstallOutcome outcome { true, QString(), false };
};

// Builds a PEM-shaped certificate whose body is 64 copies of fill, so pemText('B') and
// pemText('C') are told apart by their exact bytes after the JSON round trip.
QByteArray pemText(char fill)
{
    return "-----BEGIN CERTIFICATE-----\n" + QByteArray(64, fill) + "\n-----END CERTIFICATE-----\n";
}

// Passing QJsonValue::Undefined as chain leaves the key out entirely, which the tests treat apart
// from an empty array or an object.
QByteArray body(const QJsonValue &certificate, const QJsonValue &chain)
{
    QJsonObject object { { QStringLiteral("certificate"), certificate } };
    if (!chain.isUndefined())
        object.insert(QStringLiteral("chain"), chain);
    return QJsonDocument(object).toJson();
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

    std::shared_ptr<RecordingGenerator> generator = std::make_shared<RecordingGenerator>();

private slots:
    // Runs once before every other slot, so each context built later sees these application names.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
        QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    }

    // Bodies that are no install request are answered with the reason; nothing reaches the generator.
    void refusedBodies_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("error");
        const QString cert = QString::fromLatin1(pemText('A'));
        // Eleven copies of a valid certificate, one past the limit of ten named in the expected
        // error.
        QJsonArray eleven;
        for (int i = 0; i < 11; ++i)
            eleven.append(cert);
        // Plain strings, so the array passes the element-type check and only its count can refuse
        // it.
        QJsonArray thousand;
        for (int i = 0; i < 1000; ++i)
            thousand.append(QStringLiteral("x"));
        QTest::newRow("not JSON") << QByteArray("{") << "The request is not a JSON object.";
        QTest::newRow("an array") << QByteArray("[1]") << "The request is not a JSON object.";
        // A repeated key is refused as not being a JSON object, rather than letting the parser
        // keep one of the two values.
        QTest::newRow("repeated key") << QByteArray("{\"certificate\":\"a\",\"certificate\":\"b\"}")
                                      << "The request is not a JSON object.";
        QTest::newRow("no certificate") << QByteArray("{}") << "The request has no certificate.";
        // A number and an empty string both count as a missing certificate.
        QTest::newRow("certificate a number")
            << body(42, QJsonValue::Undefined) << "The request has no certificate.";
        QTest::newRow("empty certificate")
            << body(QString(), QJsonValue::Undefined) << "The request has no certificate.";
        QTest::newRow("chain an object")
            << body(cert, QJsonObject()) << "The chain is not a list of certificates.";
        QTest::newRow("chain of numbers")
            << body(cert, QJsonArray { 1, 2 }) << "The chain is not a list of certificates.";
        QTest::newRow("chain of 11") << body(cert, eleven) << "The chain holds more than 10 certificates.";
        QTest::newRow("chain of 1000")
            << body(cert, thousand) << "The chain holds more than 10 certificates.";
        // The certificate alone is MaxInstallBody characters, so the braces, key and quotes around
        // it push the body past the limit, which the expected text gives as 1048576.
        QTest::newRow("body over 1 MiB") << body(QString(MaxInstallBody, QLatin1Char('A')),
            QJsonValue::Undefined) << "The request is larger than 1048576 bytes.";
    }
    void refusedBodies()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, error);
        // Cleared per row because the shared generator still holds installs from earlier rows and
        // slots.
        generator->installs.clear();
        const CommandAnswer answer = installCommand(request, Ternvik::RequestSite::local(), generator);
        // A refusal still reports command success; the failure lives only in the JSON answer.
        QCOMPARE(int(answer.result), int(CommandResult::Success));
        const QJsonObject object = QJsonDocument::fromJson(answer.answer).object();
        // toBool(true) makes a missing installed key fail the check, since it would read as true.
        QCOMPARE(object.value("installed").toBool(true), false);
        QCOMPARE(object.value("error").toString(), error);
        QVERIFY(generator->installs.isEmpty());
    }

    // A request passes the certificate and the chain as they came, with the site.
    void passedOn()
    {
        generator->installs.clear();
        const QByteArray request = body(QString::fromLatin1(pemText('B')),
            QJsonArray { QString::fromLatin1(pemText('C')), QString::fromLatin1(pemText('D')) });
        // A site built from an origin header, so comparing displayOrigin shows the site is
        // forwarded and not replaced by the local one.
        const Ternvik::RequestSite site
            = Ternvik::RequestSite::fromHeaders(QByteArray("https://ca.example"), QByteArray());
        const CommandAnswer answer = installCommand(request, site, generator);
        // On success the answer carries only installed true and no error key; trimmed ignores
        // surrounding whitespace.
        QCOMPARE(answer.answer.trimmed(), QByteArray("{\"installed\":true}"));
        QCOMPARE(generator->installs.size(), 1);
        const Ternvik::InstallRequest &passed = generator->installs.first();
        QCOMPARE(passed.certificate, pemText('B'));
        // Chain entries keep their order and arrive as the original PEM bytes.
        QCOMPARE(passed.chain, (QList<QByteArray> { pemText('C'), pemText('D') }));
        QCOMPARE(passed.site.displayOrigin(), site.displayOrigin());

        // No chain at all is an empty one.
        QCOMPARE(
            installCommand(body(QString::fromLatin1(pemText('B')), QJsonValue::Undefined), site, generator)
                .answer.trimmed(),
            QByteArray("{\"installed\":true}"));
        QVERIFY(generator->installs.last().chain.isEmpty());

        // A refusal from the generator is relayed with its text and installed false, still as a
        // normal answer.
        generator->outcome = { false, QStringLiteral("No key waits for this certificate."), false };
        QCOMPARE(installCommand(request, site, generator).answer.trimmed(),
            QByteArray("{\"error\":\"No key waits for this certificate.\",\"installed\":false}"));
        // Another question open: the page hears the service is busy.
        generator->outcome = { false, QStringLiteral("busy"), true };
        // With busy set the command result itself becomes ServiceUnavailable, so only the result
        // is checked here.
        QCOMPARE(
            int(installCommand(request, site, generator).result), int(CommandResult::ServiceUnavailable));
        // Restores the succeeding outcome so later slots are not affected.
        generator->outcome = { true, QString(), false };
    }

    // "/genkey" with "request": true asks for a request and answers it beside an empty certificate; the
    // dispatch reaches "/install" too, on the context's key generator.
    void genkeyRequestAndDispatch()
    {
        // Only the key generator is filled in; every other part of Parts keeps its default.
        ServiceContext::Parts parts;
        parts.keyGenerator = generator;
        ServiceContext context(std::move(parts));
        WebServer server(context);
        generator->keyRequests.clear();
        RequestBody genkey(QByteArray("{\"request\":true,\"subject\":{\"CN\":\"x\"}}"));
        CommandAnswer answer = server.runCommand(Command::Genkey, genkey, Ternvik::RequestSite::local());
        QCOMPARE(int(answer.result), 0);
        // With request true the generator's output goes under request, and certificate is an empty
        // string.
        QCOMPARE(QJsonDocument::fromJson(answer.answer).object(),
            (QJsonObject { { "certificate", "" }, { "request", "-----BEGIN CERTIFICATE REQUEST-----" } }));
        QCOMPARE(generator->keyRequests.size(), 1);
        // The request flag from the body reaches the generator as certificateRequest.
        QVERIFY(generator->keyRequests.first().certificateRequest);

        RequestBody plain(QByteArray("{\"subject\":{\"CN\":\"x\"}}"));
        answer = server.runCommand(Command::Genkey, plain, Ternvik::RequestSite::local());
        // Without the flag the same output is returned under certificate, and no request key
        // appears.
        QCOMPARE(QJsonDocument::fromJson(answer.answer).object(),
            (QJsonObject { { "certificate", "-----BEGIN CERTIFICATE REQUEST-----" } }));
        QVERIFY(!generator->keyRequests.last().certificateRequest);

        generator->installs.clear();
        // An empty chain array is accepted like an absent one.
        RequestBody install(body(QString::fromLatin1(pemText('E')), QJsonArray()));
        answer = server.runCommand(Command::Install, install, Ternvik::RequestSite::local());
        QCOMPARE(answer.answer.trimmed(), QByteArray("{\"installed\":true}"));
        QCOMPARE(generator->installs.size(), 1);
    }

    // A context without a key generator: nothing waits, nothing is installed.
    void installWithoutGenerator()
    {
        // Empty Parts leaves keyGenerator unset; the install then answers with a refusal text
        // instead of reaching any generator.
        ServiceContext context(ServiceContext::Parts {});
        WebServer server(context);
        RequestBody install(body(QString::fromLatin1(pemText('F')), QJsonArray()));
        const CommandAnswer answer
            = server.runCommand(Command::Install, install, Ternvik::RequestSite::local());
        QCOMPARE(answer.answer.trimmed(),
            QByteArray("{\"error\":\"No key waits for a certificate.\",\"installed\":false}"));
    }

    // The interface's own answer, for generators that install nothing.
    void defaultInstaller()
    {
        // Overrides only generateKey, so installCertificate is the interface's own.
        class Plain : public Ternvik::IKeyGenerator
        {
        public:
            QString generateKey(const Ternvik::KeyRequest &) override { return QString(); }
        } plain;
        const Ternvik::InstallOutcome outcome = plain.installCertificate(Ternvik::InstallRequest());
        // The default must refuse, must not claim to be busy and must give a reason.
        QVERIFY(!outcome.installed && !outcome.busy && !outcome.error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
