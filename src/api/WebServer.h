#pragma once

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

#include <functional>
#include <memory>

class RequestMapper;
namespace Ternvik {
struct RequestSite;
}
namespace webnest {
class HttpListener;
}

// Owns the HTTPS server on the GUI thread: writes the "listener" settings, creates the request router
// and the listener, and runs the browser commands that the router hands over (always on this thread,
// since signing and key generation show modal dialogs).
class WebServer : public QObject
{
    Q_OBJECT
public:
    explicit WebServer(QObject *parent = nullptr);
    ~WebServer() override;

    // The one controller of the process, or nullptr; read from the connection threads.
    static WebServer *instance();

    // Called on a connection thread: runs the command of `aPath` for `aSite` with the body on the GUI
    // thread and waits for its result and answer, handed over in memory. stop() and the destructor let
    // every waiting caller go with NotInvoked, so that stopping the listener never waits for a
    // connection thread that waits for the GUI thread (a command in a modal dialog); the command left
    // behind runs on and its answer is dropped.
    CommandAnswer execCommandFromConnection(
        const QString &aPath, QByteArray aBody, const Ternvik::RequestSite &aSite);
    // Called on a connection thread when the head of a command from a site not yet asked about has
    // arrived: asks the user on the GUI thread and waits for the answer (Busy when the site has too many
    // requests waiting or the question could not be asked).
    SiteAnswer askSiteFromConnection(const Ternvik::RequestSite &aSite);

    // Test seam: replaces the command bodies behind the dispatch (the arguments' and the site's checks
    // stay).
    using CommandHook = std::function<CommandAnswer(const QString &path, const QByteArray &body)>;
    static void setCommandHook(CommandHook hook);
    // execCommand for a command that `aSite` sent (execCommand itself serves command-line callers,
    // who sign as this computer): the body from the block, the answer into the answer file.
    int execCommandFrom(QStringList aArguments, const Ternvik::RequestSite &aSite);
    // The dispatch of a command on the GUI thread, whichever way its body came.
    CommandAnswer runCommand(const QString &aPath, RequestBody &aBody, const Ternvik::RequestSite &aSite);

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

private:
    int signFor(RequestBody &aBody, QByteArray &aOut, const Ternvik::RequestSite &aSite);
    int genkeyFor(const QByteArray &aIn, QByteArray &aOut, const Ternvik::RequestSite &aSite);

    std::shared_ptr<RequestMapper> mapper;
    std::shared_ptr<webnest::HttpListener> listener;
    std::shared_ptr<QSettings> settings;
    QSslCertificate certificate;
    QSslKey key;

    CommandHandOff *handOff; // a child: lives on this thread
};
