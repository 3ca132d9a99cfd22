/*
 * Reads and writes the current user's zone map in the registry. A lookup starts from the protocol
 * default and lets matching Ranges entries override it. An addition reuses a range that names the
 * host or creates a new numbered one. A removal strips one scheme from every range that names the
 * host. Each call opens its key anew, and writes are synced before returning.
 */
#include "app/ZoneMap.h"

#include "logging/LogLine.h"
#include "platform/stores/RegistryKey.h"

#include <QSettings>

#include <memory>

namespace {

const char zoneMapKey[]
    = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";

// subKey begins with a backslash and is appended to the ZoneMap path.
std::unique_ptr<QSettings> openZoneMapKey(const char *subKey)
{
    return platform::openRegistryKey(QString::fromLatin1(zoneMapKey) + QLatin1String(subKey));
}

// Compares the range's ":Range" value with the host ignoring case; a missing value reads as empty.
bool namesHost(QSettings &range, const QString &host)
{
    return range.value(QStringLiteral(":Range")).toString().compare(host, Qt::CaseInsensitive) == 0;
}

} // namespace

namespace IE {

int ZoneMap::zone(const QString &scheme, const QString &host) const
{
    const QString name = scheme.toLower();
    // Scheme names are lower-cased, both as value names and for lookups.
    int result = openZoneMapKey("\\ProtocolDefaults")->value(name, 3).toInt();

    std::unique_ptr<QSettings> ranges = openZoneMapKey("\\Ranges");
    for (const QString &range : ranges->childGroups()) {
        ranges->beginGroup(range);
        // Every matching range applies in turn, so when two ranges name the host, the one listed
        // last decides.
        if (namesHost(*ranges, host))
            result = ranges->value(name, result).toInt();
        ranges->endGroup();
    }
    return result;
}

void ZoneMap::addSite(const QString &scheme, const QString &host, int zone) const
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
        // Only a value that differs is written.
        if (found && ranges->value(name, 0).toInt() != zone)
            ranges->setValue(name, zone);
        ranges->endGroup();
        // Only the first range naming the host is updated; later ones are left as they are.
        if (found) {
            ranges->sync();
            return;
        }
    }

    // Numbered after the count of ranges; when one was removed by hand, that name may be taken, and
    // taking it would overwrite another site's entry, so the next free number is used.
    int number = existing.size() + 1;
    // Example: with ranges Range1 and Range3 the count gives 3, which is taken, so the new range
    // is Range4.
    while (existing.contains(QStringLiteral("Range%1").arg(number), Qt::CaseInsensitive))
        ++number;
    ranges->beginGroup(QStringLiteral("Range%1").arg(number));
    ranges->setValue(QStringLiteral(":Range"), host);
    ranges->setValue(name, zone);
    ranges->endGroup();
    ranges->sync();
}

void ZoneMap::removeScheme(const QString &scheme, const QString &host) const
{
    std::unique_ptr<QSettings> ranges = openZoneMapKey("\\Ranges");
    for (const QString &range : ranges->childGroups()) {
        ranges->beginGroup(range);
        // The range itself stays, even when no scheme is left in it.
        if (namesHost(*ranges, host))
            ranges->remove(scheme);
        ranges->endGroup();
    }
    ranges->sync();
}

} // namespace IE
