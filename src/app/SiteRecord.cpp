/*
 * Keeps the user's site decisions in memory under standingMutex and mirrors the approvals into the
 * settings store. The constructor loads the stored origins. approve and remove change the set and
 * then write the whole sorted list back, while refusals live only in memory. standing answers from
 * these sets alone. policy has its own mutex: it reuses the last value it read while the settings
 * file's stamp is unchanged and was settled when read, and otherwise reads the setting again.
 */
#include "app/SiteRecord.h"

#include <QSettings>

#include <chrono>
#include <ctime>

namespace {

const char approvedSitesKey[] = "approvedSites";

// Steady time, so refusal deadlines do not shift when the wall clock is changed.
qint64 steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

namespace IE {

SiteRecord::SiteRecord()
    : clock(steadyMilliseconds)
{
    // Stored entries that do not parse as web origins are skipped. They also vanish from the
    // settings at the next store(), which writes only approvedOrigins.
    for (const QString &text : QSettings().value(QLatin1String(approvedSitesKey)).toStringList()) {
        const Ternvik::RequestSite site = Ternvik::RequestSite::fromUrlText(text.toLatin1());
        if (site.kind == Ternvik::RequestSite::Kind::Web)
            approvedOrigins.insert(site.origin);
    }
}

void SiteRecord::setClock(Clock newClock)
{
    // Guarded by standingMutex, because standing() and refuse() call the clock while they hold
    // that lock.
    QMutexLocker lock(&standingMutex);
    clock = std::move(newClock);
}

qint64 SiteRecord::now()
{
    QMutexLocker lock(&standingMutex);
    return clock();
}

SitePolicy SiteRecord::policy()
{
    // Asked for every command; opening the settings costs far more than a stat of their file.
    QMutexLocker lock(&policyMutex);
    if (settingsFile.isEmpty())
        settingsFile = QSettings().fileName();
    const std::time_t now = std::time(nullptr);
    const platform::FileStamp stamp = platform::FileStamp::of(settingsFile);
    // Reused only when the stamp was settled at the previous read and still matches. An unsettled
    // stamp forces a fresh read on every call.
    if (policyKept && stamp == policyStamp)
        return keptPolicy;
    keptPolicy = sitePolicyFromText(QSettings().value(QStringLiteral("sitePolicy")).toString());
    policyStamp = stamp;
    policyKept = stamp.isSettled(now);
    return keptPolicy;
}

SiteStanding SiteRecord::standing(const Ternvik::RequestSite &site)
{
    switch (site.kind) {
    case Ternvik::RequestSite::Kind::Local:
        // Local sites are approved without a lookup, and a request with no site is always Unknown.
        return SiteStanding::Approved;
    case Ternvik::RequestSite::Kind::None:
        return SiteStanding::Unknown;
    case Ternvik::RequestSite::Kind::Web:
        break;
    }
    QMutexLocker lock(&standingMutex);
    // Approval is checked first, so an origin that was approved and later refused in the same run
    // still reads as Approved.
    if (approvedOrigins.contains(site.origin))
        return SiteStanding::Approved;
    if (refusedOrigins.contains(site.origin) || refusedHosts.value(site.host(), 0) > clock())
        return SiteStanding::Refused;
    return SiteStanding::Unknown;
}

void SiteRecord::approve(const Ternvik::RequestSite &site)
{
    {
        QMutexLocker lock(&standingMutex);
        // The lock is released before store(), which takes the same non-recursive mutex itself.
        approvedOrigins.insert(site.origin);
    }
    store();
}

void SiteRecord::refuse(const Ternvik::RequestSite &site)
{
    QMutexLocker lock(&standingMutex);
    refusedOrigins.insert(site.origin);
    // insert replaces an earlier deadline, so each refusal restarts the ten minutes for the host.
    refusedHosts.insert(site.host(), clock() + refusalMs);
}

QStringList SiteRecord::approvedSites()
{
    QStringList sites;
    {
        QMutexLocker lock(&standingMutex);
        // Each stored origin is parsed again to get its display form without a default port.
        for (const QString &origin : qAsConst(approvedOrigins))
            sites << Ternvik::RequestSite::fromUrlText(origin.toLatin1()).displayOrigin();
    }
    sites.sort();
    return sites;
}

bool SiteRecord::remove(const Ternvik::RequestSite &removed, bool &sameHostLeft)
{
    sameHostLeft = false;
    {
        QMutexLocker lock(&standingMutex);
        // An origin that was not approved leaves the settings untouched.
        if (!approvedOrigins.remove(removed.origin))
            return false;
        for (const QString &origin : qAsConst(approvedOrigins)) {
            const Ternvik::RequestSite other = Ternvik::RequestSite::fromUrlText(origin.toLatin1());
            // Only the scheme and host are compared; the port is ignored.
            sameHostLeft
                = sameHostLeft || (other.scheme() == removed.scheme() && other.host() == removed.host());
        }
    }
    store();
    return true;
}

void SiteRecord::store()
{
    QStringList origins;
    {
        QMutexLocker lock(&standingMutex);
        // The set is copied under the lock, and the settings are written outside it. sync() pushes
        // the list to the file at once.
        origins = approvedOrigins.values();
    }
    origins.sort();
    QSettings settings;
    settings.setValue(QLatin1String(approvedSitesKey), origins);
    settings.sync();
}

} // namespace IE
