#pragma once

#include "httpserver/HttpRequestHandler.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

// The one request handler of the HTTPS server: logs each request, answers CORS preflights, serves the
// client script, the icon and the alive page, and hands "/sign", "/certificates", "/genkey" and "/install"
// to the controller. service() runs on several connection threads at once and keeps no per-request state.
class RequestMapper : public webnest::HttpRequestHandler
{
    Q_OBJECT
public:
    // The parent is the controller; the host check reaches it through parent().
    RequestMapper(QSslCertificate certificate, QSslKey key, QObject *parent = nullptr);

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

    // Request data made fit for a log line or a status line: control characters (a decoded %0A in a
    // path) are written as %XX, so that a request cannot start a line of its own.
    static QByteArray printable(const QByteArray &text);

private slots:
    void logProcessOutput();
    void logProcessErrorOutput();
    int doHandleRequest(QStringList aArguments);

private:
    void checkHost(webnest::HttpRequest &request);
    // The command a POST to `path` names ("/sign", "/certificates", "/genkey", "/install", tested as
    // prefixes in this order), or nullptr.
    static const char *commandOf(const QByteArray &path);
    void writePreflight(webnest::HttpRequest &request, webnest::HttpResponse &response);
    void writeResource(webnest::HttpResponse &response, const QString &resource, const QByteArray &type);

    QSslCertificate certificate;
    QSslKey key;
};
