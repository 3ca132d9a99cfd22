#pragma once

#include "api/Command.h"
#include "api/CommandResult.h"
#include "httpserver/HttpRequestHandler.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

class WebServer;
namespace Ternvik {
struct RequestSite;
}

// The one request handler of the HTTPS server: logs each request, answers CORS preflights, serves the
// client script, the icon and the alive page, and hands "/sign", "/certificates", "/genkey" and "/install"
// to the controller's hand-off, whose typed answer it writes. service() runs on several connection
// threads at once and keeps no per-request state. The path of a command is read into a Command here and
// nowhere else on the way of a request.
class RequestMapper : public webnest::HttpRequestHandler
{
    Q_OBJECT
public:
    // The controller outlives the router it makes.
    RequestMapper(WebServer &controller, QSslCertificate certificate, QSslKey key);

    void service(webnest::HttpRequest &request, webnest::HttpResponse &response) override;
    // A command's site is decided before its body is kept: a site not yet asked about is asked now (the
    // connection waits for the answer); the body of a site that is not approved is dropped, and so is
    // every "/certificates" body, which nothing reads.
    bool admitBody(webnest::HttpRequest &request) override;
    // The verdict noted in a request turned away at its head: too many requests wait for the user.
    static constexpr int verdictBusy = 1;
    // The verdict noted in a request whose announced body is larger than its command takes.
    static constexpr int verdictTooLarge = 2;
    QSslConfiguration getSslConfiguration() const override;

    static void writeStatus(webnest::HttpResponse &response, int code, QByteArray text);
    static void writeJson(webnest::HttpResponse &response, QByteArray body);
    static void setCorsHeaders(webnest::HttpResponse &response);
    // A command's result as the browser sees it: 200 with the answer, or the status of the failure.
    static void writeAnswer(webnest::HttpResponse &response, const CommandAnswer &outcome);

    // The site of a browser request (Origin, else Referer); a header given twice names none.
    static Ternvik::RequestSite requestSite(const webnest::HttpRequest &request);

    // Request data made fit for a log line or a status line: control characters (a decoded %0A in a
    // path) are written as %XX, so that a request cannot start a line of its own.
    static QByteArray printable(const QByteArray &text);

private slots:
    void logProcessOutput();
    void logProcessErrorOutput();
    int doHandleRequest(QStringList aArguments);

private:
    void checkHost(webnest::HttpRequest &request);
    // The command of a request: a POST to a command's path, else None.
    static Command commandOf(const webnest::HttpRequest &request);
    void writePreflight(webnest::HttpRequest &request, webnest::HttpResponse &response);
    void writeResource(webnest::HttpResponse &response, const QString &resource, const QByteArray &type);

    WebServer &controller;
    QSslCertificate certificate;
    QSslKey key;
};
