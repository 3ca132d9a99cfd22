#include "app/TrustedSites.h"

#include "logging/LogLine.h"
#include "platform/Registry.h"
#include "ui/WindowFront.h"

#include <QIcon>
#include <QMessageBox>

namespace {

const char zoneMapKey[]
    = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";

const int trustedSitesZone = 2;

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
{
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
    if (host.isEmpty())
        return;
    questions.askOnce(host, [this, &host] {
        if (zone(QStringLiteral("https"), host) == trustedSitesZone)
            return;
        QMessageBox box(QMessageBox::Warning, QObject::tr("#add_trusted_host_title"),
            QObject::tr("#add_trusted_host").arg(host), QMessageBox::Yes | QMessageBox::No);
        box.setTextFormat(Qt::PlainText);
        box.setIconPixmap(QIcon(QStringLiteral(":/ternvik.ico")).pixmap(64, 64));
        bringWindowToFront(box.winId());
        if (box.exec() == QMessageBox::Yes)
            addSite(QStringLiteral("https"), host, trustedSitesZone);
    });
}

} // namespace IE
