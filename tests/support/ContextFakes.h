#pragma once

#include "api/SiteApproval.h"
#include "signing/KeyGenerator.h"

#include <QList>
#include <QMap>
#include <QStringList>

#include <functional>

// Parts a test builds a ServiceContext of.

// Records what reaches key generation and answers a fixed text.
class RecordingKeyGenerator : public Ternvik::IKeyGenerator
{
public:
    QString generateKey(const Ternvik::KeyRequest &request) override
    {
        requests.append(request);
        return QStringLiteral("made");
    }
    QList<Ternvik::KeyRequest> requests;
};

// Approvals as a test sets them: a policy, what is known of each origin, and the answer the user
// gives to every question (recorded by origin).
class ScriptedApproval : public ISiteApproval
{
public:
    SitePolicy sitePolicy = SitePolicy::Ask;
    QMap<QString, SiteStanding> known;
    SiteAnswer reply = SiteAnswer::Approved;
    QStringList asked;

    SitePolicy policy() override { return sitePolicy; }
    SiteStanding standing(const Ternvik::RequestSite &site) override
    {
        return site.kind == Ternvik::RequestSite::Kind::Local
            ? SiteStanding::Approved
            : known.value(site.origin, SiteStanding::Unknown);
    }
    void ask(const Ternvik::RequestSite &site, std::function<void(SiteAnswer)> answered) override
    {
        asked << site.origin;
        if (reply != SiteAnswer::Busy)
            known.insert(
                site.origin, reply == SiteAnswer::Approved ? SiteStanding::Approved : SiteStanding::Refused);
        if (answered)
            answered(reply);
    }
    QStringList approvedSites() override { return {}; }
    void removeApprovedSite(const QString &) override { }
};
