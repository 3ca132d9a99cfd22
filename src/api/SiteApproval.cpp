#include "api/SiteApproval.h"

#include <atomic>

namespace {

std::shared_ptr<ISiteApproval> installedApproval;

} // namespace

SitePolicy sitePolicyFromText(const QString &text)
{
    return text.trimmed().compare(QLatin1String("any"), Qt::CaseInsensitive) == 0 ? SitePolicy::Any
                                                                                  : SitePolicy::Ask;
}

bool needsSiteApproval(const QString &commandPath)
{
    for (const char *command : { "/sign", "/certificates", "/genkey", "/install" }) {
        if (commandPath.startsWith(QLatin1String(command)))
            return true;
    }
    return false;
}

SiteVerdict siteVerdict(
    SitePolicy policy, const Ternvik::RequestSite &site, SiteStanding standing, const QString &commandPath)
{
    if (!needsSiteApproval(commandPath) || policy == SitePolicy::Any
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

void installSiteApproval(std::shared_ptr<ISiteApproval> approval)
{
    std::atomic_store(&installedApproval, std::move(approval));
}

std::shared_ptr<ISiteApproval> siteApproval()
{
    return std::atomic_load(&installedApproval);
}
