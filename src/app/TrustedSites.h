#pragma once

#include "api/SiteApproval.h"
#include "api/TrustedZone.h"
#include "app/HostQuestions.h"
#include "platform/FileStamp.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

namespace IE {

// The browser's security zone map of the current user (the Internet settings "ZoneMap" key):
// protocol defaults and the "Ranges" sub-keys, each with a ":Range" host and one zone per scheme.
// Every call opens the keys afresh.
//
// It is also the record of the sites approved to use the service: a site is approved when the map
// gives its host the trusted zone for its scheme (the map has no ports, so the approval holds for
// every port of the host). Refusals are kept in memory only, by origin, until the process ends.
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
    // file changed.
    SitePolicy policy() override;
    SiteStanding standing(const Ternvik::RequestSite &site) override;
    void ask(const Ternvik::RequestSite &site, std::function<void(SiteAnswer)> answered) override;
    // "scheme://host" of every range that gives an http or https scheme the trusted zone.
    QStringList approvedSites() override;
    // Takes the scheme's zone out of every range of the host ("scheme://host", as listed).
    void removeApprovedSite(const QString &site) override;

public slots:
    // Offers the user to add a host outside the trusted zone to it (Yes records it with zone 2).
    // One question per host at a time; an empty host asks nothing. GUI thread.
    void askAddTrustedHost(QString host);

private:
    // The question itself: true for Yes.
    bool askApproval(const Ternvik::RequestSite &site);

    QMutex policyMutex;
    QString settingsFile; // found at the first call
    platform::FileStamp policyStamp; // of the settings file when the policy was read; kept if settled
    bool policyKept = false;
    SitePolicy keptPolicy = SitePolicy::Ask;

    HostQuestions questions;
    QSet<QString> refused; // origins
    QHash<QString, QList<std::function<void(SiteAnswer)>>> waiting; // by origin, while its question is open
};

} // namespace IE
