#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <functional>
#include <memory>

class RequestBody;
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

    // Called on a connection thread: runs execCommand on the GUI thread and waits for its result.
    // stop() and the destructor let every waiting caller go with -1, so that stopping the listener never
    // waits for a connection thread that waits for the GUI thread (a command in a modal dialog); the
    // command left behind runs on and its answer is dropped.
    int execCommandFromConnection(const QStringList &aArguments, const Ternvik::RequestSite &aSite);

    // Test seam: replaces the command dispatch behind execCommand (the arguments' checks stay).
    using CommandHook = std::function<int(const QStringList &)>;
    static void setCommandHook(CommandHook hook);
    // execCommand for a command that `aSite` sent (execCommand itself serves command-line callers,
    // who sign as this computer).
    int execCommandFrom(QStringList aArguments, const Ternvik::RequestSite &aSite);

    // The host check's report of a site outside the trusted zone (GUI thread): the trusted-zone
    // question, or, where sites are approved, the site's approval question.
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
    struct PendingCall;
    void releasePendingCalls();
    int signFor(RequestBody &aBody, QByteArray &aOut, const Ternvik::RequestSite &aSite);
    int genkeyFor(const QByteArray &aIn, QByteArray &aOut, const Ternvik::RequestSite &aSite);

    std::shared_ptr<RequestMapper> mapper;
    std::shared_ptr<webnest::HttpListener> listener;
    std::shared_ptr<QSettings> settings;
    QSslCertificate certificate;
    QSslKey key;

    QMutex pendingMutex;
    QList<std::shared_ptr<PendingCall>> pendingCalls;
    bool acceptingCalls = true; // false while stop() lets the waiting callers go
};
