#pragma once

#include "api/Command.h"
#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/SiteApproval.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <memory>

class RequestMapper;
struct ServiceContext;
namespace Ternvik {
struct RequestSite;
}
namespace webnest {
class HttpListener;
}

// Owns the HTTPS server on the GUI thread: writes the "listener" settings, creates the request router
// and the listener, and runs the browser commands that the router hands over through the controller's
// hand-off (always on this thread, since signing and key generation show modal dialogs). Works with the
// parts of the context it is given, which outlives it.
class WebServer : public QObject
{
    Q_OBJECT
public:
    explicit WebServer(ServiceContext &context, QObject *parent = nullptr);
    ~WebServer() override;

    // The one controller of the process, or nullptr.
    static WebServer *instance();

    ServiceContext &context() const { return serviceContext; }

    // Connection threads hand commands over through it: the body goes in, the command's result and
    // answer come back, in memory. stop() and the destructor let every waiting caller go with
    // NotInvoked, so that stopping the listener never waits for a connection thread that waits for the
    // GUI thread (a command in a modal dialog); the command left behind runs on and its answer is
    // dropped.
    CommandHandOff &handOff() const { return *commandHandOff; }

    // Called on a connection thread when the head of a command from a site not yet asked about has
    // arrived: asks the user on the GUI thread and waits for the answer (Busy when the site has too many
    // requests waiting or the question could not be asked).
    SiteAnswer askSiteFromConnection(const Ternvik::RequestSite &aSite);

    // execCommand for a command that `aSite` sent (execCommand itself serves command-line callers,
    // who sign as this computer): the body from the block, the answer into the answer file.
    int execCommandFrom(QStringList aArguments, const Ternvik::RequestSite &aSite);
    // The dispatch of a command on the GUI thread, whichever way its body came: the site's check, then
    // the command's body.
    // `aArrived`: when the command reached the service.
    CommandAnswer runCommand(Command aCommand, RequestBody &aBody, const Ternvik::RequestSite &aSite,
        CommandHandOff::Clock::time_point aArrived = CommandHandOff::Clock::now());

    // The host check's report of a command from a site outside the trusted zone (GUI thread): the
    // trusted-zone question where every site is served; where sites are approved, the approval
    // question (asked when the command arrived) stands for it.
    void notTrustedSite(const QString &aHost, const Ternvik::RequestSite &aSite);

signals:
    void notTrustedIP(QString aHost);

public slots:
    int execCommand(QStringList aArguments);
    int execSign(QByteArray aIn, QByteArray &aOut);
    int execCertificates(QByteArray &aOut);
    int execGenkey(QByteArray aIn, QByteArray &aOut);
    void stop();
    bool restartServer(QSslCertificate aCert, QSslKey aKey);
    void processError(QProcess::ProcessError aError);
    void notTrustedIPSlot(QString aHost);

protected:
    void timerEvent(QTimerEvent *event) override;
    // A command whose site was let through: the sign, certificate list and key generation bodies over
    // the context's signer, and the certificate install over its key generator. Tests put scripted
    // answers in its place.
    virtual CommandAnswer runCommandBody(
        Command aCommand, RequestBody &aBody, const Ternvik::RequestSite &aSite);

private:
    CommandAnswer listCertificates(
        RequestBody &aBody, const Ternvik::RequestSite &aSite, CommandHandOff::Clock::time_point aArrived);
    int signFor(RequestBody &aBody, QByteArray &aOut, const Ternvik::RequestSite &aSite);
    int genkeyFor(const QByteArray &aIn, QByteArray &aOut, const Ternvik::RequestSite &aSite);

    ServiceContext &serviceContext;

    std::shared_ptr<RequestMapper> mapper;
    std::shared_ptr<webnest::HttpListener> listener;
    std::shared_ptr<QSettings> settings;
    QSslCertificate certificate;
    QSslKey key;

    CommandHandOff *commandHandOff; // a child: lives on this thread
    // The answer of the last certificate listing and when it began (this thread only).
    struct
    {
        CommandAnswer answer;
        CommandHandOff::Clock::time_point started;
        bool valid = false;
    } lastListing;
};
