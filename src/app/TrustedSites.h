#pragma once

#include "api/SiteApproval.h"
#include "api/TrustedZone.h"
#include "app/HostQuestions.h"
#include "app/SiteRecord.h"
#include "app/ZoneMap.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace IE {

// The questions to the user about web sites, over the zone map (ZoneMap) and the record of what the user
// decided (SiteRecord): whether a site outside the trusted zone joins it, and whether a site may use the
// service; a Yes to the latter also records the host in the zone map, as the trusted-zone question does.
// One question is on screen at a time, and never over another dialog: a question waits until that one
// closes.
class TrustedSites : public QObject, public ITrustedZone, public ISiteApproval
{
    Q_OBJECT
public:
    explicit TrustedSites(QObject *parent = nullptr);

    // The zone map's (ZoneMap::zone, ZoneMap::addSite); 2 is trusted.
    int zone(const QString &scheme, const QString &host) override;
    void addSite(const QString &scheme, const QString &host, const int &zone);

    // Site approval, as the record keeps it; policy() and standing() are safe on any thread.
    SitePolicy policy() override;
    SiteStanding standing(const Ternvik::RequestSite &site) override;
    void ask(const Ternvik::RequestSite &site, std::function<void(SiteAnswer)> answered) override;
    QStringList approvedSites() override;
    // Takes the origin off the list (as listed); the zone map loses the host's scheme when no other
    // approved origin has them.
    void removeApprovedSite(const QString &site) override;

    // Limits of the questions.
    static constexpr int maxWaitingPerSite = 4; // requests of one site waiting for its question
    static constexpr int questionsPerMinute = 3; // questions shown or waiting, all sites together
    static constexpr qint64 refusalMs
        = SiteRecord::refusalMs; // a host refused is not asked again for this long

    // Tests: a monotonic clock in milliseconds, and how long a question waits for its answer (and for the
    // dialog before it to close) before it counts as No for the requests that wait (108 s).
    void setClock(std::function<qint64()> clock);
    void setQuestionTimeout(int milliseconds);

public slots:
    // Offers the user to add a host outside the trusted zone to it (Yes records it with zone 2).
    // One question per host at a time, and never over another dialog; an empty host asks nothing. GUI
    // thread.
    void askAddTrustedHost(QString host);

private:
    // A site whose question waits for the dialog on screen to close, or is on screen.
    struct WaitingSite
    {
        Ternvik::RequestSite site;
        qint64 since = 0;
        bool shown = false;
        QList<std::function<void(SiteAnswer)>> callers;
    };
    enum class Reply { Yes, No, TimedOut };

    // The question itself.
    Reply askApproval(const Ternvik::RequestSite &site);
    // Shows the questions that wait, one after the other, while no other dialog is open.
    void askWaitingSites();
    void serveWaiting();
    void answerWaiting(const WaitingSite &waiting, SiteAnswer answer);
    void recordReply(const Ternvik::RequestSite &site, Reply reply);

    const ZoneMap zones {};
    SiteRecord record; // read on connection threads

    // GUI thread.
    int questionTimeoutMs = 108000;
    QList<WaitingSite> waitingSites; // in order of arrival; the first is on screen while questionOpen
    bool questionOpen = false;
    QList<qint64> questionTimes; // when each question of the last minute was shown
    HostQuestions questions; // the trusted-zone questions on screen
    QStringList waitingHosts; // trusted-zone questions waiting for the dialog on screen to close
    QTimer gateTimer; // while something waits for a dialog to close
};

} // namespace IE
