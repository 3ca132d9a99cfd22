#include "app/TrustedSites.h"

#include "logging/LogLine.h"
#include "platform/stores/RegistryKey.h"
#include "signing/SignPrompt.h"
#include "ui/SiteQuestion.h"

#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

const char zoneMapKey[]
    = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";

const int trustedSitesZone = 2;

const char approvedSitesKey[] = "approvedSites";

constexpr int gatePollMs = 200;
constexpr qint64 questionWindowMs = 60 * 1000;

qint64 steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    , clock(steadyMilliseconds)
{
    for (const QString &text : QSettings().value(QLatin1String(approvedSitesKey)).toStringList()) {
        const Ternvik::RequestSite site = Ternvik::RequestSite::fromUrlText(text.toLatin1());
        if (site.kind == Ternvik::RequestSite::Kind::Web)
            approvedOrigins.insert(site.origin);
    }
    gateTimer.setInterval(gatePollMs);
    connect(&gateTimer, &QTimer::timeout, this, &TrustedSites::serveWaiting);
}

void TrustedSites::setClock(std::function<qint64()> newClock)
{
    QMutexLocker lock(&standingMutex);
    clock = std::move(newClock);
}

void TrustedSites::setQuestionTimeout(int milliseconds)
{
    questionTimeoutMs = milliseconds;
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
    if (host.isEmpty() || questions.isOpen(host))
        return;
    // Never over another dialog: the question waits until that one is closed.
    if (Ternvik::UserPromptGate::isOpen() || questionOpen) {
        if (!waitingHosts.contains(host, Qt::CaseInsensitive))
            waitingHosts << host;
        gateTimer.start();
        return;
    }
    questions.askOnce(host, [this, &host] {
        if (zone(QStringLiteral("https"), host) == trustedSitesZone)
            return;
        const Ternvik::UserPromptGate gate;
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
    QMutexLocker lock(&standingMutex);
    if (approvedOrigins.contains(site.origin))
        return SiteStanding::Approved;
    if (refusedOrigins.contains(site.origin) || refusedHosts.value(site.host(), 0) > clock())
        return SiteStanding::Refused;
    return SiteStanding::Unknown;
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
    // Asked meanwhile (a request queued behind the question).
    const SiteStanding known = standing(site);
    if (known != SiteStanding::Unknown) {
        tell(answered, known == SiteStanding::Approved ? SiteAnswer::Approved : SiteAnswer::Refused);
        return;
    }
    // Requests of a page whose question is on screen or waits wait for its answer, a few of them: each
    // holds a connection.
    for (WaitingSite &waiting : waitingSites) {
        if (waiting.site.origin != site.origin)
            continue;
        if (waiting.callers.size() >= maxWaitingPerSite) {
            LogLine(QtWarningMsg) << "Too many requests of the site" << site.displayOrigin()
                                  << "wait for its question; this one is refused.";
            tell(answered, SiteAnswer::Busy);
            return;
        }
        waiting.callers << std::move(answered);
        return;
    }
    // A page that opens and closes questions cannot keep the user busy with them.
    const qint64 now = clock();
    while (!questionTimes.isEmpty() && now - questionTimes.first() >= questionWindowMs)
        questionTimes.removeFirst();
    const int waitingQuestions = int(std::count_if(
        waitingSites.cbegin(), waitingSites.cend(), [](const WaitingSite &w) { return !w.shown; }));
    if (questionTimes.size() + waitingQuestions >= questionsPerMinute) {
        LogLine(QtWarningMsg) << "Too many site questions in a minute; the site" << site.displayOrigin()
                              << "is not asked now.";
        tell(answered, SiteAnswer::Busy);
        return;
    }
    WaitingSite waiting;
    waiting.site = site;
    waiting.since = now;
    waiting.callers << std::move(answered);
    waitingSites << std::move(waiting);
    askWaitingSites();
}

void TrustedSites::askWaitingSites()
{
    // The question on screen goes on to the next one itself once it is answered.
    if (questionOpen)
        return;
    // Questions that waited too long for another dialog to close count as No for their requests.
    const qint64 now = clock();
    for (int i = 0; i < waitingSites.size();) {
        if (now - waitingSites.at(i).since < questionTimeoutMs) {
            ++i;
            continue;
        }
        const WaitingSite expired = waitingSites.takeAt(i);
        LogLine(QtWarningMsg) << "The question about the site" << expired.site.displayOrigin()
                              << "waited too long for another dialog; its requests are refused.";
        answerWaiting(expired, SiteAnswer::Refused);
    }
    while (!waitingSites.isEmpty()) {
        if (Ternvik::UserPromptGate::isOpen()) {
            gateTimer.start();
            return;
        }
        WaitingSite &first = waitingSites.first();
        const SiteStanding known = standing(first.site);
        if (known == SiteStanding::Unknown) {
            first.shown = true;
            questionOpen = true;
            questionTimes << clock();
            Reply reply = Reply::No;
            {
                const Ternvik::UserPromptGate gate;
                reply = askApproval(first.site);
            }
            questionOpen = false;
            // Only later sites were added meanwhile: the first is still this question's.
            recordReply(waitingSites.first().site, reply);
        }
        const WaitingSite done = waitingSites.takeFirst();
        const SiteStanding decided = standing(done.site);
        answerWaiting(done, decided == SiteStanding::Approved ? SiteAnswer::Approved : SiteAnswer::Refused);
    }
}

void TrustedSites::serveWaiting()
{
    askWaitingSites();
    while (!waitingHosts.isEmpty() && !Ternvik::UserPromptGate::isOpen() && !questionOpen)
        askAddTrustedHost(waitingHosts.takeFirst());
    if (waitingSites.isEmpty() && waitingHosts.isEmpty())
        gateTimer.stop();
}

void TrustedSites::answerWaiting(const WaitingSite &waiting, SiteAnswer answer)
{
    for (const std::function<void(SiteAnswer)> &caller : waiting.callers) {
        if (caller)
            caller(answer);
    }
}

void TrustedSites::recordReply(const Ternvik::RequestSite &site, Reply reply)
{
    switch (reply) {
    case Reply::Yes: {
        LogLine(QtInfoMsg) << "The site" << site.displayOrigin() << "is approved.";
        {
            QMutexLocker lock(&standingMutex);
            approvedOrigins.insert(site.origin);
        }
        storeApprovedOrigins();
        addSite(site.scheme(), site.host(), trustedSitesZone);
        break;
    }
    case Reply::No: {
        LogLine(QtInfoMsg) << "The site" << site.displayOrigin() << "is refused.";
        QMutexLocker lock(&standingMutex);
        refusedOrigins.insert(site.origin);
        refusedHosts.insert(site.host(), clock() + refusalMs);
        break;
    }
    case Reply::TimedOut:
        LogLine(QtInfoMsg) << "The question about the site" << site.displayOrigin()
                           << "was not answered; this request is refused.";
        break;
    }
}

void TrustedSites::storeApprovedOrigins()
{
    QStringList origins;
    {
        QMutexLocker lock(&standingMutex);
        origins = approvedOrigins.values();
    }
    origins.sort();
    QSettings settings;
    settings.setValue(QLatin1String(approvedSitesKey), origins);
    settings.sync();
}

TrustedSites::Reply TrustedSites::askApproval(const Ternvik::RequestSite &site)
{
    LogLine(QtInfoMsg) << "Ask site approval:" << site.displayOrigin();
    // The site is a normalised origin (ASCII letters, digits and punctuation only), shown as plain text.
    SiteQuestion box(QObject::tr("#approve_site").arg(site.displayOrigin()));
    // Left unanswered, the question closes by itself as No for the requests that wait.
    bool timedOut = false;
    QTimer::singleShot(questionTimeoutMs, &box, [&box, &timedOut] {
        timedOut = true;
        box.done(QMessageBox::No);
    });
    const bool yes = box.ask();
    return yes ? Reply::Yes : timedOut ? Reply::TimedOut : Reply::No;
}

QStringList TrustedSites::approvedSites()
{
    QStringList sites;
    {
        QMutexLocker lock(&standingMutex);
        for (const QString &origin : qAsConst(approvedOrigins))
            sites << Ternvik::RequestSite::fromUrlText(origin.toLatin1()).displayOrigin();
    }
    sites.sort();
    return sites;
}

void TrustedSites::removeApprovedSite(const QString &site)
{
    const Ternvik::RequestSite removed = Ternvik::RequestSite::fromUrlText(site.toLatin1());
    if (removed.kind != Ternvik::RequestSite::Kind::Web)
        return;
    bool sameHostLeft = false;
    {
        QMutexLocker lock(&standingMutex);
        if (!approvedOrigins.remove(removed.origin))
            return;
        for (const QString &origin : qAsConst(approvedOrigins)) {
            const Ternvik::RequestSite other = Ternvik::RequestSite::fromUrlText(origin.toLatin1());
            sameHostLeft
                = sameHostLeft || (other.scheme() == removed.scheme() && other.host() == removed.host());
        }
    }
    storeApprovedOrigins();
    if (!sameHostLeft) {
        std::unique_ptr<QSettings> ranges = openZoneMapKey("\\Ranges");
        for (const QString &range : ranges->childGroups()) {
            ranges->beginGroup(range);
            if (namesHost(*ranges, removed.host()))
                ranges->remove(removed.scheme());
            ranges->endGroup();
        }
        ranges->sync();
    }
    LogLine(QtInfoMsg) << "The site" << LogLine::printable(removed.displayOrigin())
                       << "is no longer approved.";
}

} // namespace IE
