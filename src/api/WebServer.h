#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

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

    // execCommand for a command that `aSite` sent (execCommand itself serves command-line callers,
    // who sign as this computer).
    int execCommandFrom(QStringList aArguments, const Ternvik::RequestSite &aSite);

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
    int signFor(const QByteArray &aIn, QByteArray &aOut, const Ternvik::RequestSite &aSite);

    std::shared_ptr<RequestMapper> mapper;
    std::shared_ptr<webnest::HttpListener> listener;
    std::shared_ptr<QSettings> settings;
    QSslCertificate certificate;
    QSslKey key;
};
