/*
 * Turns the sitePolicy text into a policy, then decides whether a site's command is served,
 * refused or needs the user's question, trying the cases in a fixed order.
 */
#include "api/SiteApproval.h"

SitePolicy sitePolicyFromText(const QString &text)
{
    // Only "any", in any letter case and with surrounding spaces trimmed, gives Any; empty or any
    // other text falls back to Ask.
    return text.trimmed().compare(QLatin1String("any"), Qt::CaseInsensitive) == 0 ? SitePolicy::Any
                                                                                  : SitePolicy::Ask;
}

SiteVerdict siteVerdict(
    SitePolicy policy, const Ternvik::RequestSite &site, SiteStanding standing, Command command)
{
    if (command == Command::None || policy == SitePolicy::Any
        || site.kind == Ternvik::RequestSite::Kind::Local)
        return SiteVerdict::Serve;
    if (site.kind == Ternvik::RequestSite::Kind::None)
        return SiteVerdict::Refuse;
    switch (standing) {
    case SiteStanding::Approved:
        return SiteVerdict::Serve;
    case SiteStanding::Refused:
        return SiteVerdict::Refuse;
    case SiteStanding::Unknown:
        break;
    }
    return SiteVerdict::Ask;
}
