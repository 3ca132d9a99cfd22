#pragma once

#include "api/SiteApproval.h"
#include "platform/files/FileStamp.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace IE {

// What the user decided about web sites, and the policy that says whether to ask. Approvals are kept by
// origin (scheme, host and port) in a list of the service's own, the top-level "approvedSites" setting.
// After a No the host (any port) is refused for ten minutes, and the origin until the process ends. The
// policy is the top-level "sitePolicy" setting, read again whenever the settings file changed. Safe on
// any thread.
class SiteRecord
{
public:
    using Clock = std::function<qint64()>; // milliseconds, never going back

    static constexpr qint64 refusalMs = 10 * 60 * 1000; // a host refused is not asked again for this long

    // Reads the approved origins from the settings.
    SiteRecord();

    // Tests: the clock of the refusals.
    void setClock(Clock clock);
    qint64 now();

    SitePolicy policy();
    SiteStanding standing(const Ternvik::RequestSite &site);

    // Approves the origin and stores the list.
    void approve(const Ternvik::RequestSite &site);
    // Refuses the origin until the process ends and its host for refusalMs.
    void refuse(const Ternvik::RequestSite &site);

    // The approved origins without a default port ("https://example.org:8443"), sorted.
    QStringList approvedSites();
    // Takes the origin off the list and stores it; false when it was not approved. `sameHostLeft` tells
    // whether another approved origin has the same scheme and host.
    bool remove(const Ternvik::RequestSite &site, bool &sameHostLeft);

private:
    void store();

    QMutex policyMutex;
    QString settingsFile; // found at the first call
    platform::FileStamp policyStamp; // of the settings file when the policy was read; kept if settled
    bool policyKept = false;
    SitePolicy keptPolicy = SitePolicy::Ask;

    // Read on connection threads.
    QMutex standingMutex;
    QSet<QString> approvedOrigins;
    QSet<QString> refusedOrigins; // until the process ends
    QHash<QString, qint64> refusedHosts; // host: refused until then (clock)
    Clock clock;
};

} // namespace IE
