#include "CommandBodyDriver.h"

#include "FreshBlockKey.h"
#include "ScriptedSignPrompt.h"

#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/ServiceContext.h"
#include "api/WebServer.h"
#include "keygen/Genkey.h"
#include "registry/SignSettings.h"
#include "signing/KeyGenerator.h"
#include "signing/RequestSite.h"
#include "signing/SignPrompt.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSharedMemory>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUuid>

// Reads a key request into the key generation's certificate description, as the real generator does
// before its dialog, and declines instead of asking. The engine library is loaded once for the
// process, not per request.
class RefusingKeyGenerator : public Ternvik::IKeyGenerator
{
public:
    QString generateKey(const Ternvik::KeyRequest &request) override
    {
        ++requests;
        genkey.setRequest(request.algorithm, request.hash, request.notBefore, request.notAfter,
            request.subject, request.serial);
        const Keylib::cert &description = genkey.certificateDescription();
        // The folder a key would be written to is named after the common name.
        folderName = Genkey::folderName(QString::fromStdString(description.subject.commonName));
        return QString();
    }

    Genkey genkey;
    QString folderName;
    int requests = 0;
};

namespace {

Ternvik::RequestSite sender(int selector)
{
    switch ((selector >> 2) & 3) {
    case 0:
        return Ternvik::RequestSite::fromUrlText("https://shop.example");
    case 1:
        return Ternvik::RequestSite();
    case 2:
        return Ternvik::RequestSite::local();
    default:
        return Ternvik::RequestSite::fromUrlText("http://127.0.0.1:8080");
    }
}

// What a successful command may answer: JSON, and for a signing only an empty list of signatures,
// since every question was refused.
QString checkAnswer(const QString &path, const QByteArray &answer)
{
    const QJsonDocument document = QJsonDocument::fromJson(answer);
    if (document.isNull())
        return QStringLiteral("%1 answered no JSON").arg(path);
    if (path == QLatin1String("/sign")) {
        const QJsonArray signatures = document.isArray()
            ? document.array()
            : document.object().value(QLatin1String("sign")).toArray();
        if (!signatures.isEmpty())
            return QStringLiteral("/sign answered signatures although the user refused");
    }
    return QString();
}

} // namespace

CommandBodyDriver::CommandBodyDriver()
    : prompt(std::make_shared<ScriptedSignPrompt>())
    , generator(std::make_shared<RefusingKeyGenerator>())
    , context(
          std::make_unique<ServiceContext>(ServiceContext::Parts { prompt, generator, nullptr, nullptr, {} }))
    , controller(std::make_unique<WebServer>(*context))
    , key(QUuid::createUuid().toString())
{
    // As the server does at its start: the system authorities are loaded once, not at every
    // verification of a certificate list.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::setDefaultCaCertificates(QSslConfiguration::systemCaCertificates());
    QT_WARNING_POP

    // The registered certificate has no key file: a request for it reaches the password question.
    const QString certificate = QDir(QDir::tempPath()).filePath(QStringLiteral("registered-signer.crt"));
    QFile::remove(certificate);
    if (!QFile::copy(QStringLiteral(TERNVIK_SOURCE_DIR "/fuzz/commandbody/registered.crt"), certificate))
        return;
    SignSettings &settings = SignSettings::instance().reload();
    if (settings.count() == 0) {
        settings.addKeyFile(
            certificate, QDir(QDir::tempPath()).filePath(QStringLiteral("registered-signer.key")));
        settings.current = certificate;
        settings.save();
    }
    ready = true;
}

CommandBodyDriver::~CommandBodyDriver() = default;

QString CommandBodyDriver::commandPath(int selector)
{
    static const char *const paths[] = { "/sign", "/certificates", "/genkey", "/unknown" };
    return QLatin1String(paths[selector & 3]);
}

int CommandBodyDriver::questions() const
{
    return prompt->requests.size() + generator->requests;
}

QString CommandBodyDriver::run(const QByteArray &input)
{
    if (!ready || input.isEmpty())
        return QString();
    const int selector = quint8(input.at(0));
    const QString path = commandPath(selector);
    prompt->requests.clear();
    prompt->asked.clear();
    prompt->errors.clear();
    generator->requests = 0;

    int result = 0;
    {
        QSharedMemory block;
        const QByteArray body = input.mid(1);
        if (!makeBlockWithFreshKey(
                block, key, [&body](QSharedMemory &fresh) { return writeRequestBlock(fresh, body); }))
            return QStringLiteral("the request block could not be written: %1").arg(block.errorString());
        result = controller->execCommandFrom({ path, key }, sender(selector));
    }

    QByteArray answer;
    const bool answered = readAnswerFile(key, answer);
    QString fault;
    if (result == toInt(CommandResult::NoRequestBlock) || result == toInt(CommandResult::NotInvoked)
        || result == toInt(CommandResult::ServiceUnavailable))
        fault = QStringLiteral("%1 returned %2").arg(path).arg(result);
    else if (path == QLatin1String("/unknown") ? answered : !answered)
        fault = QStringLiteral("%1 %2 an answer file").arg(path, answered ? "wrote" : "wrote no");
    else if (result == toInt(CommandResult::Success) && answered)
        fault = checkAnswer(path, answer);
    if (fault.isEmpty() && questions() > 1)
        fault = QStringLiteral("%1 asked the user %2 times").arg(path).arg(questions());
    if (fault.isEmpty() && QFile::exists(answerFilePath(key)))
        fault = QStringLiteral("the answer file was left behind");
    // Looked for as the service maps blocks, without the lock a QSharedMemory would take.
    RequestBody left;
    if (fault.isEmpty() && left.attach(key))
        fault = QStringLiteral("the request block was left behind");
    return fault;
}
