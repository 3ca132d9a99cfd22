#include "signing/RequestSite.h"

#include "registry/SignSettings.h"

#include <QUrl>

namespace Ternvik {

namespace {

// Longer header values are no origin a browser sends; they are not parsed at all.
const int maximumUrlLength = 2048;

int defaultPort(const QString &scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}

// A host as the URL parser left it: lower-case letters, digits, dots and hyphens (an ACE name), or
// an IPv6 literal.
bool isPlainHost(const QString &host)
{
    if (host.isEmpty())
        return false;
    const bool ipv6 = host.contains(QLatin1Char(':'));
    for (const QChar c : host) {
        const ushort u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '-'
            || (ipv6 && (u == ':' || u == '%'));
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace

RequestSite RequestSite::local()
{
    RequestSite site;
    site.kind = Kind::Local;
    return site;
}

RequestSite RequestSite::fromUrlText(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > maximumUrlLength)
        return RequestSite();
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F)
            return RequestSite();
    }
    const QUrl url(QString::fromLatin1(text), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return RequestSite();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return RequestSite();
    // An IPv6 literal comes back without its brackets; a Unicode host in its ACE form.
    const QString host = url.host(QUrl::EncodeUnicode).toLower();
    if (!isPlainHost(host) || host.contains(QLatin1Char('%')))
        return RequestSite();
    const int port = url.port(defaultPort(scheme));
    if (port <= 0 || port > 65535)
        return RequestSite();

    RequestSite site;
    site.kind = Kind::Web;
    const QString hostPart
        = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    site.origin = QStringLiteral("%1://%2:%3").arg(scheme, hostPart).arg(port);
    return site;
}

RequestSite RequestSite::fromHeaders(const QByteArray &originHeader, const QByteArray &refererHeader)
{
    // A page always sends Origin with a cross-site POST; "null" (a sandboxed frame, a privacy
    // setting) names no site, and the Referer of such a request must not lend it one.
    if (!originHeader.isEmpty())
        return fromUrlText(originHeader.trimmed());
    return fromUrlText(refererHeader.trimmed());
}

QString RequestSite::displayOrigin() const
{
    if (kind != Kind::Web)
        return QString();
    const int colon = origin.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && origin.mid(colon + 1).toInt() == defaultPort(scheme()))
        return origin.left(colon);
    return origin;
}

QString RequestSite::scheme() const
{
    return kind == Kind::Web ? origin.left(origin.indexOf(QLatin1Char(':'))) : QString();
}

QString RequestSite::host() const
{
    if (kind != Kind::Web)
        return QString();
    const int start = origin.indexOf(QLatin1String("://")) + 3;
    return origin.mid(start, origin.lastIndexOf(QLatin1Char(':')) - start);
}

} // namespace Ternvik
