/*
 * Puts web sites to the user through modal questions and keeps the outcome in the site record and
 * the browser zone map. Approval requests queue as WaitingSite entries, each holding the callbacks
 * of the requests that wait. askWaitingSites shows the entries one at a time and answers every
 * caller, and the polling timer retries whatever another open dialog holds back. The trusted-zone
 * question has its own queue of host names, which serveWaiting drains once no dialog is open.
 * Limits per site and per minute turn excess requests into Busy answers rather than more
 * questions.
 */
#include "app/TrustedSites.h"

#include "logging/LogLine.h"
#include "signing/SignPrompt.h"
#include "ui/SiteQuestion.h"

#include <QTimer>

#include <algorithm>

namespace {

// How often, in ms, the timer checks whether the dialog in the way has closed.
constexpr int gatePollMs = 200;
// Window of the per-minute question limit; times older than this drop out of questionTimes.
constexpr qint64 questionWindowMs = 60 * 1000;

} // namespace

namespace IE {

TrustedSites::TrustedSites(QObject *parent)
    : QObject(parent)
{
    // The timer runs only while something waits; serveWaiting stops it once both queues are empty.
    gateTimer.setInterval(gatePollMs);
    connect(&gateTimer, &QTimer::timeout, this, &TrustedSites::serveWaiting);
}

void TrustedSites::setClock(std::function<qint64()> newClock)
{
    record.setClock(std::move(newClock));
}

void TrustedSites::setQuestionTimeout(int milliseconds)
{
    questionTimeoutMs = milliseconds;
}

int TrustedSites::zone(const QString &scheme, const QString &host)
{
    return zones.zone(scheme, host);
}

void TrustedSites::addSite(const QString &scheme, const QString &host, const int &zone)
{
    zones.addSite(scheme, host, zone);
}

void TrustedSites::askAddTrustedHost(QString host)
{
    // Requests without a referer or origin (scripts, command-line clients) name no site.
    if (host.isEmpty() || questions.isOpen(host))
        return;
    // Never over another dialog: the question waits until that one is closed.
    if (Ternvik::UserPromptGate::isOpen() || questionOpen) {
        // A host already waiting is not queued twice (compared ignoring case), so it gets one
        // question once the dialog closes.
        if (!waitingHosts.contains(host, Qt::CaseInsensitive))
            waitingHosts << host;
        gateTimer.start();
        return;
    }
    questions.askOnce(host, [this, &host] {
        // A host that reached the trusted zone meanwhile, for example through an earlier Yes, is
        // not asked again.
        if (zones.zone(QStringLiteral("https"), host) == ZoneMap::trustedSitesZone)
            return;
        // Holding the gate while the box is open makes other questions queue behind this one.
        const Ternvik::UserPromptGate gate;
        SiteQuestion box(QObject::tr("#add_trusted_host").arg(host));
        if (box.ask())
            zones.addSite(QStringLiteral("https"), host, ZoneMap::trustedSitesZone);
    });
}

SitePolicy TrustedSites::policy()
{
    return record.policy();
}

SiteStanding TrustedSites::standing(const Ternvik::RequestSite &site)
{
    return record.standing(site);
}

void TrustedSites::ask(const Ternvik::RequestSite &site, std::function<void(SiteAnswer)> answered)
{
    const auto tell = [](const std::function<void(SiteAnswer)> &callback, SiteAnswer answer) {
        if (callback)
            callback(answer);
    };
    // Only web sites are asked: local requests are approved and any other kind is refused, with no
    // question.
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
        // The fifth request of one origin (maxWaitingPerSite is 4) gets Busy, so a page cannot
        // pile up held connections behind its question.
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
    const qint64 now = record.now();
    // Drops question times older than a minute, oldest first.
    while (!questionTimes.isEmpty() && now - questionTimes.first() >= questionWindowMs)
        questionTimes.removeFirst();
    const int waitingQuestions = int(std::count_if(
        waitingSites.cbegin(), waitingSites.cend(), [](const WaitingSite &w) { return !w.shown; }));
    // Shown and still-waiting questions both count: with two shown 20 s ago and one waiting, 2 + 1
    // reaches 3 and the new site gets Busy.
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
    // Returns at once when a question is on screen or another dialog is open; the caller is then
    // answered later.
    askWaitingSites();
}

void TrustedSites::askWaitingSites()
{
    // The question on screen goes on to the next one itself once it is answered.
    if (questionOpen)
        return;
    // Questions that waited too long for another dialog to close count as No for their requests.
    const qint64 now = record.now();
    // Expiry counts from since, when the site joined the queue, so a question held back by another
    // dialog for the whole timeout is refused without ever being shown.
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
        // Checked before each question, since answering the previous callers may have opened
        // another dialog.
        if (Ternvik::UserPromptGate::isOpen()) {
            gateTimer.start();
            return;
        }
        WaitingSite &first = waitingSites.first();
        const SiteStanding known = standing(first.site);
        // A site whose standing was settled while it waited is not asked; its callers get that
        // standing.
        if (known == SiteStanding::Unknown) {
            first.shown = true;
            questionOpen = true;
            // The time is taken when the question is shown, for the per-minute limit.
            questionTimes << record.now();
            Reply reply = Reply::No;
            {
                const Ternvik::UserPromptGate gate;
                reply = askApproval(first.site);
            }
            // While questionOpen was set, calls made from inside the modal dialog's event loop
            // only queued.
            questionOpen = false;
            // Only later sites were added meanwhile: the first is still this question's.
            recordReply(waitingSites.first().site, reply);
        }
        // After a TimedOut reply nothing was recorded, so the standing stays Unknown and the
        // callers get Refused; a later request of that site asks again.
        const WaitingSite done = waitingSites.takeFirst();
        const SiteStanding decided = standing(done.site);
        answerWaiting(done, decided == SiteStanding::Approved ? SiteAnswer::Approved : SiteAnswer::Refused);
    }
}

void TrustedSites::serveWaiting()
{
    askWaitingSites();
    // Each host question may open a dialog itself, so the gate and questionOpen are checked again
    // before each one.
    while (!waitingHosts.isEmpty() && !Ternvik::UserPromptGate::isOpen() && !questionOpen)
        askAddTrustedHost(waitingHosts.takeFirst());
    if (waitingSites.isEmpty() && waitingHosts.isEmpty())
        gateTimer.stop();
}

void TrustedSites::answerWaiting(const WaitingSite &waiting, SiteAnswer answer)
{
    // Empty callbacks are skipped.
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
        record.approve(site);
        // A Yes also writes the host into the zone map with zone 2 for the site's scheme.
        zones.addSite(site.scheme(), site.host(), ZoneMap::trustedSitesZone);
        break;
    }
    case Reply::No: {
        LogLine(QtInfoMsg) << "The site" << site.displayOrigin() << "is refused.";
        record.refuse(site);
        break;
    }
    // Nothing is recorded, so the site may be asked again.
    case Reply::TimedOut:
        LogLine(QtInfoMsg) << "The question about the site" << site.displayOrigin()
                           << "was not answered; this request is refused.";
        break;
    }
}

TrustedSites::Reply TrustedSites::askApproval(const Ternvik::RequestSite &site)
{
    LogLine(QtInfoMsg) << "Ask site approval:" << site.displayOrigin();
    // The site is a normalised origin (ASCII letters, digits and punctuation only), shown as plain text.
    SiteQuestion box(QObject::tr("#approve_site").arg(site.displayOrigin()));
    // Left unanswered, the question closes by itself as No for the requests that wait.
    bool timedOut = false;
    // Parented to the box, the timer cannot fire once the box is gone; done(No) ends the modal
    // loop, and timedOut marks that the user did not answer.
    QTimer::singleShot(questionTimeoutMs, &box, [&box, &timedOut] {
        timedOut = true;
        box.done(QMessageBox::No);
    });
    const bool yes = box.ask();
    // A No from the timer is kept apart from a No of the user.
    return yes ? Reply::Yes : timedOut ? Reply::TimedOut : Reply::No;
}

QStringList TrustedSites::approvedSites()
{
    return record.approvedSites();
}

void TrustedSites::removeApprovedSite(const QString &site)
{
    // Text that does not parse to a web origin is ignored.
    const Ternvik::RequestSite removed = Ternvik::RequestSite::fromUrlText(site.toLatin1());
    if (removed.kind != Ternvik::RequestSite::Kind::Web)
        return;
    bool sameHostLeft = false;
    // remove tells whether the origin was listed and, through sameHostLeft, whether another
    // approved origin still shares the host.
    if (!record.remove(removed, sameHostLeft))
        return;
    // The zone map entry stays while another approved origin of the host remains.
    if (!sameHostLeft)
        zones.removeScheme(removed.scheme(), removed.host());
    LogLine(QtInfoMsg) << "The site" << LogLine::printable(removed.displayOrigin())
                       << "is no longer approved.";
}

} // namespace IE
