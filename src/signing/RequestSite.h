#pragma once

#include <QByteArray>
#include <QString>

namespace Ternvik {

// Who asked for a command: a web site (scheme, host and port, as a browser names an origin), this
// computer (a command-line caller), or nobody that can be told (no usable Origin or Referer).
// Remembered passwords and approvals are bound to it, and the dialogs name it.
struct RequestSite
{
    enum class Kind { None, Local, Web };

    Kind kind = Kind::None;
    // Web only: "scheme://host:port" in lower case, the port always written; plain ASCII (an
    // internationalised host in its ACE form, an IPv6 host in brackets).
    QString origin;

    static RequestSite local();
    // From the Origin header, else (only when there is no Origin header) the Referer: http and
    // https URLs with a host only; "null", an over-long or malformed value and control characters
    // give no site.
    static RequestSite fromHeaders(const QByteArray &originHeader, const QByteArray &refererHeader);
    static RequestSite fromUrlText(const QByteArray &text);

    // The scope of a remembered password: the origin, an empty text for this computer. A request
    // without a site has no scope: nothing is remembered for it or used by it.
    bool hasScope() const { return kind != Kind::None; }
    QString scope() const { return kind == Kind::Web ? origin : QString(); }
    // The origin without a default port ("https://example.org"); empty unless Web.
    QString displayOrigin() const;
    // The parts of a Web origin ("https", "example.org" or "[::1]"); empty unless Web.
    QString scheme() const;
    QString host() const;

    bool operator==(const RequestSite &other) const { return kind == other.kind && origin == other.origin; }
    bool operator!=(const RequestSite &other) const { return !(*this == other); }
};

} // namespace Ternvik
