#include "app/TrustedSites.h"

#include "logging/LogLine.h"
#include "platform/Registry.h"
#include "signing/SignPrompt.h"
#include "ui/SiteQuestion.h"

#include <QSettings>

namespace {

const char zoneMapKey[]
    = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";

const int trustedSitesZone = 2;

const char *const approvableSchemes[] = { "https", "http" };

std::unique_ptr<QSettings> openZoneMapKey(const char *subKey)
{
    return platform::openRegistryKey(QString::fromLatin1(zoneMapKey) + QLatin1String(subKey));
}

bool namesHost(QSettings &range, const QString &host)
{
    return range.value(QStringLiteral(":Range")).toString().compare(host, Qt::CaseInsensitive) == 0;
}

} // namespace

namespace IE {

TrustedSites::TrustedSites(QObject *parent)
    : QObject(parent)
{
}

int TrustedSites::zone(const QString &scheme, const QString &host)
{
    const QString name = scheme.toLower();
    int result = openZoneMapKey("\\ProtocolDefaults")->value(name, 3).toInt();

    std::unique_ptr<QSettings> ranges = openZoneMapKey("\\Ranges");
    for (const QString &range : ranges->childGroups()) {
        ranges->beginGroup(range);
        if (namesHost(*ranges, host))
            result = ranges->value(name, result).toInt();
        ranges->endGroup();
    }
    return result;
}

void TrustedSites::addSite(const QString &scheme, const QString &host, const int &zone)
{
    // An empty host would match every range without a ":Range" value.
    if (host.isEmpty())
        return;
    const QString name = scheme.toLower();
    std::unique_ptr<QSettings> ranges = openZoneMapKey("\\Ranges");
    const QStringList existing = ranges->childGroups();
    for (const QString &range : existing) {
        LogLine(QtDebugMsg) << "Range:" << range;
        ranges->beginGroup(range);
        const bool found = namesHost(*ranges, host);
        if (found && ranges->value(name, 0).toInt() != zone)
            ranges->setValue(name, zone);
        ranges->endGroup();
        if (found) {
            ranges->sync();
            return;
        }
    }

    // Numbered after the count of ranges; when one was removed by hand, that name may be taken, and
    // taking it would overwrite another site's entry, so the next free number is used.
    int number = existing.size() + 1;
    while (existing.contains(QStringLiteral("Range%1").arg(number), Qt::CaseInsensitive))
        ++number;
    ranges->beginGroup(QStringLiteral("Range%1").arg(number));
    ranges->setValue(QStringLiteral(":Range"), host);
    ranges->setValue(name, zone);
    ranges->endGroup();
    ranges->sync();
}

void TrustedSites::askAddTrustedHost(QString host)
{
    // Requests without a referer or origin (scripts, command-line clients) name no site.
    if (host.isEmpty())
        return;
    questions.askOnce(host, [this, &host] {
        if (zone(QStringLiteral("https"), host) == trustedSitesZone)
            return;
        SiteQuestion box(QObject::tr("#add_trusted_host").arg(host));
        if (box.ask())
            addSite(QStringLiteral("https"), host, trustedSitesZone);
    });
}

SitePolicy TrustedSites::policy()
{
    // Asked for every command; opening the settings costs far more than a stat of their file.
    QMutexLocker lock(&policyMutex);
    if (settingsFile.isEmpty())
        settingsFile = QSettings().fileName();
    const std::time_t now = std::time(nullptr);
    const platform::FileStamp stamp = platform::FileStamp::of(settingsFile);
    if (policyKept && stamp == policyStamp)
        return keptPolicy;
    keptPolicy = sitePolicyFromText(QSettings().value(QStringLiteral("sitePolicy")).toString());
    policyStamp = stamp;
    policyKept = stamp.isSettled(now);
    return keptPolicy;
}

SiteStanding TrustedSites::standing(const Ternvik::RequestSite &site)
{
    switch (site.kind) {
    case Ternvik::RequestSite::Kind::Local:
        return SiteStanding::Approved;
    case Ternvik::RequestSite::Kind::None:
        return SiteStanding::Unknown;
    case Ternvik::RequestSite::Kind::Web:
        break;
    }
    if (refused.contains(site.origin))
        return SiteStanding::Refused;
    return zone(site.scheme(), site.host()) == trustedSitesZone ? SiteStanding::Approved
                                                                : SiteStanding::Unknown;
}

void TrustedSites::ask(const Ternvik::RequestSite &site, std::function<void(SiteAnswer)> answered)
{
    const auto tell = [](const std::function<void(SiteAnswer)> &callback, SiteAnswer answer) {
        if (callback)
            callback(answer);
    };
    if (site.kind != Ternvik::RequestSite::Kind::Web) {
        tell(answered,
            site.kind == Ternvik::RequestSite::Kind::Local ? SiteAnswer::Approved : SiteAnswer::Refused);
        return;
    }
    // Requests of a page whose question is on screen wait for its answer.
    if (questions.isOpen(site.origin)) {
        waiting[site.origin].append(std::move(answered));
        return;
    }
    // Asked meanwhile (a request queued behind the question).
    const SiteStanding known = standing(site);
    if (known != SiteStanding::Unknown) {
        tell(answered, known == SiteStanding::Approved ? SiteAnswer::Approved : SiteAnswer::Refused);
        return;
    }
    bool approved = false;
    {
        const Ternvik::UserPromptGate gate;
        if (!gate.acquired()) {
            LogLine(QtWarningMsg) << "Another question is open; the site" << site.displayOrigin() << "waits.";
            tell(answered, SiteAnswer::Busy);
            return;
        }
        questions.askOnce(site.origin, [&] { approved = askApproval(site); });
    }
    LogLine(QtInfoMsg) << "The site" << site.displayOrigin() << (approved ? "is approved." : "is refused.");
    if (approved)
        addSite(site.scheme(), site.host(), trustedSitesZone);
    else
        refused.insert(site.origin);
    const SiteAnswer answer = approved ? SiteAnswer::Approved : SiteAnswer::Refused;
    const QList<std::function<void(SiteAnswer)>> waiters = waiting.take(site.origin);
    tell(answered, answer);
    for (const std::function<void(SiteAnswer)> &waiter : waiters)
        tell(waiter, answer);
}

bool TrustedSites::askApproval(const Ternvik::RequestSite &site)
{
    LogLine(QtInfoMsg) << "Ask site approval:" << site.displayOrigin();
    // The site is a normalised origin (ASCII letters, digits and punctuation only), shown as plain text.
    SiteQuestion box(QObject::tr("#approve_site").arg(site.displayOrigin()));
    return box.ask();
}

QStringList TrustedSites::approvedSites()
{
    QStringList sites;
    std::unique_ptr<QSettings> ranges = openZoneMapKey("\\Ranges");
    for (const QString &range : ranges->childGroups()) {
        ranges->beginGroup(range);
        const QString host = ranges->value(QStringLiteral(":Range")).toString().toLower();
        for (const char *scheme : approvableSchemes) {
            const QString site = QStringLiteral("%1://%2").arg(QLatin1String(scheme), host);
            if (!host.isEmpty() && zone(QLatin1String(scheme), host) == trustedSitesZone
                && !sites.contains(site))
                sites << site;
        }
        ranges->endGroup();
    }
    sites.sort();
    return sites;
}

void TrustedSites::removeApprovedSite(const QString &site)
{
    const int separator = site.indexOf(QLatin1String("://"));
    if (separator <= 0)
        return;
    const QString scheme = site.left(separator).toLower();
    const QString host = site.mid(separator + 3);
    if (host.isEmpty())
        return;
    std::unique_ptr<QSettings> ranges = openZoneMapKey("\\Ranges");
    for (const QString &range : ranges->childGroups()) {
        ranges->beginGroup(range);
        if (namesHost(*ranges, host))
            ranges->remove(scheme);
        ranges->endGroup();
    }
    ranges->sync();
    LogLine(QtInfoMsg) << "The site" << LogLine::printable(site) << "is no longer approved.";
}

} // namespace IE
