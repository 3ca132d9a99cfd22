// The API tests' fixture: a web server over a service context, a key in the personal store whose
// PIN is remembered, and commands run as another process or a connection thread runs them.
#pragma once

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

namespace apitest {

inline QStringList tempEntries()
{
    return QDir(QDir::tempPath()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

// How many times this process maps the segment of a System V key, as /proc/self/maps lists them.
inline int mappingsOf(key_t systemKey)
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

class ApiTest : public QObject
{
    Q_OBJECT

protected:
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
};

} // namespace apitest
