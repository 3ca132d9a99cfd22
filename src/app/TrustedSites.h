#pragma once

#include "api/SiteApproval.h"
#include "api/TrustedZone.h"
#include "app/HostQuestions.h"
#include "platform/files/FileStamp.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

namespace IE {

// The browser's security zone map of the current user (the Internet settings "ZoneMap" key):
// protocol defaults and the "Ranges" sub-keys, each with a ":Range" host and one zone per scheme.
// Every call opens the keys afresh.
//
// It also decides which web sites may use the service. Approvals are kept by origin (scheme, host and
// port) in a list of the service's own, the top-level "approvedSites" setting; a Yes also records the
// host in the zone map, as the trusted-zone question does. After a No the host (any port) is not asked
// again for ten minutes, and the origin not until the process ends. One question is on screen at a time,
// and never over another dialog: a question waits until that one closes.
class TrustedSites : public QObject, public ITrustedZone, public ISiteApproval
{
    Q_OBJECT
public:
    explicit TrustedSites(QObject *parent = nullptr);

    // The zone that the map gives the host for the scheme: the scheme's protocol default (3, the
    // Internet zone, when there is none), replaced by the value of every range whose ":Range" equals
    // the host ignoring case and that names the scheme; the last such range wins. 2 is trusted.
    int zone(const QString &scheme, const QString &host) override;

    // Records the zone for the host: in the first range that names the host (ignoring case), or
    // else in a new range "Range<n>" after the existing ones. An empty host is refused.
    void addSite(const QString &scheme, const QString &host, const int &zone);

    // Site approval. The policy is the top-level "sitePolicy" setting, read again whenever the settings
    // file changed. policy() and standing() are safe on any thread.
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
    static constexpr qint64 refusalMs = 10 * 60 * 1000; // a host refused is not asked again for this long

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
    void storeApprovedOrigins();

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
    std::function<qint64()> clock;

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
