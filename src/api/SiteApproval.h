#pragma once

#include "api/Command.h"
#include "signing/RequestSite.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Whether a web site may list the certificates, sign and make keys. Every origin can reach the
// service, and the certificate list alone identifies the user, so a site is served once the user
// has approved it; a refused site gets an empty list and errors. Command-line callers (this
// computer) are never asked.

// The top-level "sitePolicy" setting: "ask" (the default) or "any" (every site served unasked).
enum class SitePolicy { Ask, Any };
SitePolicy sitePolicyFromText(const QString &text);

// What the user has said about a site so far.
enum class SiteStanding { Unknown, Approved, Refused };

enum class SiteVerdict { Serve, Refuse, Ask };

// The verdict for a command from a site (every command is guarded; Command::None is served). A request
// without a site cannot be approved by name: it is refused unless every site is served.
SiteVerdict siteVerdict(
    SitePolicy policy, const Ternvik::RequestSite &site, SiteStanding standing, Command command);

enum class SiteAnswer { Approved, Refused, Busy };

// The user's approvals. Start-up builds the implementation (the trusted-site list is the record) into
// the service's context; without one every site is served.
class ISiteApproval
{
public:
    virtual ~ISiteApproval() = default;

    // Both safe on any thread: the connection threads decide a command's site when its head arrives.
    virtual SitePolicy policy() = 0;
    virtual SiteStanding standing(const Ternvik::RequestSite &site) = 0;
    // Asks the user whether the web site may use the service and calls `answered` (may be empty) once
    // there is an answer, which may be Refused for this request only (the question timed out) or Busy
    // (too many requests or questions). While a question about the same site is open or waits for
    // another dialog to close, no second one is made: the caller waits for that one's answer. GUI thread.
    virtual void ask(const Ternvik::RequestSite &site, std::function<void(SiteAnswer)> answered) = 0;

    // The approved sites, as origins without a default port ("https://example.org:8443"), and the
    // removal of one of them (GUI thread).
    virtual QStringList approvedSites() = 0;
    virtual void removeApprovedSite(const QString &site) = 0;
};
