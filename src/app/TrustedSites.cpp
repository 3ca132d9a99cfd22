#include "app/TrustedSites.h"

#include "platform/Registry.h"

namespace {

const char zoneMapKey[]
    = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";

} // namespace

namespace IE {

TrustedSites::TrustedSites(QObject *parent)
    : QObject(parent)
{
}

int TrustedSites::zone(const QString &scheme, const QString &host)
{
    const QString name = scheme.toLower();
    const QString root = QString::fromLatin1(zoneMapKey);
    int result
        = platform::openRegistryKey(root + QStringLiteral("\\ProtocolDefaults"))->value(name, 3).toInt();

    std::unique_ptr<QSettings> ranges = platform::openRegistryKey(root + QStringLiteral("\\Ranges"));
    for (const QString &range : ranges->childGroups()) {
        ranges->beginGroup(range);
        if (ranges->value(QStringLiteral(":Range")).toString().compare(host, Qt::CaseInsensitive) == 0)
            result = ranges->value(name, result).toInt();
        ranges->endGroup();
    }
    return result;
}

} // namespace IE
