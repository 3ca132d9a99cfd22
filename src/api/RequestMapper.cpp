/*
 * Routes each HTTPS request by method and path. OPTIONS gets a CORS preflight, a POST to a command
 * path goes to the controller's hand-off, a POST to any other path gets 415, and every other
 * request gets the script, the icon or the alive page. admitBody runs before the body is kept and
 * may note a verdict in the request, which service later turns into 503 or 413. Every answer
 * carries the same CORS headers, and request data passes through printable before it reaches a log
 * line or a status line.
 */
#include "api/RequestMapper.h"

#include "api/CommandHandOff.h"
#include "api/InstallCommand.h"
#include "api/ServiceContext.h"
#include "api/SiteApproval.h"
#include "api/TrustedZone.h"
#include "api/WebServer.h"
#include "httpserver/ServerTls.h"
#include "logging/LogLine.h"
#include "signing/RequestSite.h"

#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QUrl>

using webnest::HttpRequest;
using webnest::HttpResponse;

RequestMapper::RequestMapper(WebServer &aController, QSslCertificate aCertificate, QSslKey aKey)
    : HttpRequestHandler(nullptr)
    , controller(aController)
    , certificate(std::move(aCertificate))
    , key(std::move(aKey))
{
    // Registered so that QProcess::ProcessError can travel through queued signal connections,
    // which need the type known by name.
    qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
}

QSslConfiguration RequestMapper::getSslConfiguration() const
{
    return webnest::serverSslConfiguration(certificate, key);
}

QByteArray RequestMapper::printable(const QByteArray &text)
{
    QByteArray result;
    result.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL become %XX in upper-case hex, so "a\nb" is written as "a%0Ab".
        if (byte < 0x20 || byte == 0x7F) {
            result += '%';
            result += QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        } else {
            result += c;
        }
    }
    return result;
}

void RequestMapper::service(HttpRequest &request, HttpResponse &response)
{
    const QByteArray path = request.getPath();
    const QByteArray method = request.getMethod();
    const QByteArray length = request.getHeader("Content-Length");
    const QString lengthPart = length.isEmpty()
        ? QString()
        : QStringLiteral(" Length=%1").arg(QString::fromLatin1(printable(length)));
    LogLine(QtInfoMsg) << QStringLiteral("< %1 %2 %3.%4")
                              .arg(request.getPeerAddress().toString(),
                                  QString::fromLatin1(printable(method)),
                                  QString::fromLatin1(printable(path)), lengthPart);

    if (method == "OPTIONS") {
        writePreflight(request, response);
        return;
    }
    // Only POST reaches commands. GET, HEAD or any other method falls through to the static
    // answers below.
    if (method == "POST") {
        const Command command = commandOf(request);
        if (command != Command::None) {
            // Only commands ask about the site: a page's images and scripts ask nothing.
            checkHost(request);
            // Turned away when the head arrived (too many requests of the site wait for the user already).
            if (request.getHandlerVerdict() == verdictBusy) {
                writeStatus(response, 503, "SERVICE_UNAVAILABLE");
                return;
            }
            if (request.getHandlerVerdict() == verdictTooLarge) {
                writeStatus(response, 413, "REQUEST_ENTITY_TOO_LARGE");
                return;
            }
            // takeBody hands over only what admitBody let the server keep. The site is read again
            // from the headers rather than carried over from admitBody.
            writeAnswer(
                response, controller.handOff().execute(command, request.takeBody(), requestSite(request)));
            return;
        }
        // The path goes into the status line, so it is made printable first.
        writeStatus(response, 415, "Path '" + printable(path) + "' is not acceptable");
        return;
    }
    if (path == "/api.js") {
        writeResource(response, QStringLiteral(":/static/api.js"), "script/javascript; charset=utf-8");
    } else if (path == "/favicon.ico") {
        writeResource(response, QStringLiteral("://ternvik.ico"), "image/x-icon");
    } else {
        response.setStatus(200, "Alive");
        response.setHeader("Content-Type", "text/html; charset=utf-8");
        setCorsHeaders(response);
        response.write("Hi Ternvik!", true);
    }
}

Command RequestMapper::commandOf(const HttpRequest &request)
{
    return request.getMethod() == "POST" ? commandOfPath(request.getPath()) : Command::None;
}

Ternvik::RequestSite RequestMapper::requestSite(const HttpRequest &request)
{
    const QList<QByteArray> origins = request.getHeaders("origin");
    const QList<QByteArray> referers = request.getHeaders("referer");
    // Two Origin headers name no site. Two Referer headers name none only when Origin is absent,
    // since otherwise Origin is the header used.
    if (origins.size() > 1 || (origins.isEmpty() && referers.size() > 1))
        return Ternvik::RequestSite();
    // value(0) gives an empty array for a header that was not sent.
    return Ternvik::RequestSite::fromHeaders(origins.value(0), referers.value(0));
}

bool RequestMapper::admitBody(HttpRequest &request)
{
    const Command command = commandOf(request);
    if (command == Command::None)
        return true;
    // Nothing reads a "/certificates" body, so it is dropped even for an approved site.
    const bool bodyRead = command != Command::Certificates;
    // An issued certificate is small: a larger body is refused at its head, never kept.
    if (command == Command::Install && request.getHeader("Content-Length").toLongLong() > MaxInstallBody) {
        request.setHandlerVerdict(verdictTooLarge);
        return false;
    }
    const std::shared_ptr<ISiteApproval> &approval = controller.context().siteApproval;
    // With no approval part, every site is served.
    if (!approval)
        return bodyRead;
    const Ternvik::RequestSite site = requestSite(request);
    switch (siteVerdict(approval->policy(), site, approval->standing(site), command)) {
    case SiteVerdict::Serve:
        return bodyRead;
    case SiteVerdict::Refuse:
        return false;
    case SiteVerdict::Ask:
        break;
    }
    // Waits on this connection's thread for the user's answer about the site.
    const SiteAnswer answer = controller.askSiteFromConnection(site);
    // Busy is noted in the request so that service writes 503. Any answer other than Approved just
    // drops the body.
    if (answer == SiteAnswer::Busy)
        request.setHandlerVerdict(verdictBusy);
    return answer == SiteAnswer::Approved && bodyRead;
}

void RequestMapper::writeResource(HttpResponse &response, const QString &resource, const QByteArray &type)
{
    QFile file(resource);
    // A resource that cannot be opened still answers 200, with an empty body.
    const QByteArray body = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    response.setStatus(200, QByteArray());
    response.setHeader("Content-Type", type);
    setCorsHeaders(response);
    response.write(body, true);
}

void RequestMapper::writePreflight(HttpRequest &request, HttpResponse &response)
{
    const QByteArray origin = request.getHeader("Origin");
    response.setStatus(200, "OK");
    response.setHeader("Content-Type", "text/plain");
    setCorsHeaders(response);
    // An origin with control characters is no origin: reflected, it could split the answer's head.
    if (printable(origin) == origin)
        response.setHeader("Access-Control-Allow-Origin", origin);
    // Lets the browser reuse this preflight answer for 600 seconds.
    response.setHeader("Access-Control-Max-Age", "600");
    response.write("OK", true);
}

// Browsers that follow the Windows security zones block calls from a site outside the trusted zone, so
// the user is offered to add it. The request itself always goes on.
void RequestMapper::checkHost(HttpRequest &request)
{
    // Referer is tried first, and Origin only when Referer yields no host.
    QString host = QUrl(QString::fromLatin1(request.getHeader("referer"))).host(QUrl::FullyDecoded);
    if (host.isEmpty())
        host = QUrl(QString::fromLatin1(request.getHeader("origin"))).host(QUrl::FullyDecoded);
    // Scripts and command-line clients send neither; there is no site to trust then.
    if (host.isEmpty())
        return;
    const QString agent = QString::fromLatin1(request.getHeader("user-agent"));
    // A user agent that names any of these browsers is left alone: no zone is checked and nothing
    // is queued.
    for (const char *browser : { "opera", "chrome", "safari" }) {
        if (agent.contains(QLatin1String(browser), Qt::CaseInsensitive))
            return;
    }
    const std::shared_ptr<ITrustedZone> &zone = controller.context().trustedZone;
    // Without a trusted-zone part nothing is checked. The notice is queued to the controller's
    // thread, so this connection never waits for it. The lambda captures host and site by value.
    if (zone && zone->zone(QStringLiteral("https"), host) != 2) {
        const Ternvik::RequestSite site = requestSite(request);
        WebServer *server = &controller;
        QMetaObject::invokeMethod(
            server, [server, host, site]() { server->notTrustedSite(host, site); }, Qt::QueuedConnection);
    }
}

void RequestMapper::setCorsHeaders(HttpResponse &response)
{
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Allow-Credentials", "true");
    response.setHeader("P3P",
        "CP=\"ALL IND DSP COR ADM CONo CUR CUSo IVAo IVDo PSA PSD TAI TELo OUR SAMo CNT COM INT NAV "
        "ONL PHY PRE PUR UNI\"");
    response.setHeader("Access-Control-Request-Method", "POST, GET, OPTIONS");
    response.setHeader("Access-Control-Allow-Headers", "X-PINGOTHER, Content-Type");
}

// Every failure status is logged and then sent with an empty text/plain body.
void RequestMapper::writeStatus(HttpResponse &response, int code, QByteArray text)
{
    LogLine(QtInfoMsg) << QStringLiteral("> HTTP %1 %2.").arg(code).arg(QString::fromLatin1(text));
    response.setStatus(code, text);
    setCorsHeaders(response);
    response.setHeader("Content-Type", "text/plain");
    response.write(QByteArray(), true);
}

void RequestMapper::writeAnswer(HttpResponse &response, const CommandAnswer &outcome)
{
    switch (outcome.result) {
    case CommandResult::Success:
        writeJson(response, outcome.answer);
        break;
    case CommandResult::ServiceUnavailable:
        writeStatus(response, 503, "SERVICE_UNAVAILABLE");
        break;
    case CommandResult::GatewayTimeout:
        writeStatus(response, 504, "GATEWAY_TIMEOUT");
        break;
    // Every other result, NotInvoked included, is answered with 500.
    default:
        writeStatus(response, 500, "INTERNAL_SERVER_ERROR");
        break;
    }
}

// Logs only the size of the body, never its content.
void RequestMapper::writeJson(HttpResponse &response, QByteArray body)
{
    LogLine(QtInfoMsg)
        << QStringLiteral("> HTTP %1 %2. Content lenght: %3").arg(200).arg("OK").arg(body.size());
    response.setStatus(200, "OK");
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    setCorsHeaders(response);
    response.write(body, true);
}

void RequestMapper::logProcessOutput()
{
    // sender() is the QProcess only when a process signal calls this slot. When the slot is called
    // any other way, the cast fails and nothing is logged.
    if (auto *process = qobject_cast<QProcess *>(sender()))
        LogLine(QtInfoMsg) << ">>>" << QString::fromLatin1(process->readAllStandardOutput());
}

void RequestMapper::logProcessErrorOutput()
{
    if (auto *process = qobject_cast<QProcess *>(sender()))
        LogLine(QtCriticalMsg) << ">>>" << QString::fromLatin1(process->readAllStandardError());
}

int RequestMapper::doHandleRequest(QStringList aArguments)
{
    // A sender that cannot be told: no site.
    WebServer *server = &controller;
    // The command runs on the controller's thread while this call waits for it, so calling this
    // from that same thread would deadlock under BlockingQueuedConnection. If the call cannot be
    // queued, NotInvoked is returned.
    int result = toInt(CommandResult::NotInvoked);
    if (!QMetaObject::invokeMethod(
            server,
            [server, aArguments]() { return server->execCommandFrom(aArguments, Ternvik::RequestSite()); },
            Qt::BlockingQueuedConnection, &result))
        return toInt(CommandResult::NotInvoked);
    return result;
}
