/*
 * Maps registry key paths onto INI files under the platform root. A path is normalised, its first
 * part picks the hive's file and the rest becomes the QSettings group. The provider list key is
 * brought up to date from the provider layer on every open, before the settings are returned.
 */
#include "platform/stores/RegistryKey.h"

#include "platform/files/PlatformRoot.h"
#include "platform/stores/CryptoProvider.h"

namespace platform {

namespace {

const char ProviderListPath[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Cryptography/Defaults/Provider";

// Short forms are matched without regard to case, and any other name comes back upper-cased, so
// "hkey_users" becomes "HKEY_USERS".
QString canonicalHive(const QString &hive)
{
    const QString upper = hive.toUpper();
    if (upper == QLatin1String("HKCU"))
        return QStringLiteral("HKEY_CURRENT_USER");
    if (upper == QLatin1String("HKLM"))
        return QStringLiteral("HKEY_LOCAL_MACHINE");
    if (upper == QLatin1String("HKCR"))
        return QStringLiteral("HKEY_CLASSES_ROOT");
    if (upper == QLatin1String("HKU"))
        return QStringLiteral("HKEY_USERS");
    return upper;
}

// The key path with '/' separators and no empty or relative parts; empty when the hive is unknown.
QString normalisedPath(const QString &path)
{
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts;
    // "." and ".." are dropped rather than resolved: "HKCU\Software\..\X" becomes
    // "HKEY_CURRENT_USER/Software/X".
    for (const QString &part : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            continue;
        parts << part;
    }
    if (parts.isEmpty())
        return {};
    parts[0] = canonicalHive(parts[0]);
    static const QStringList hives = { QStringLiteral("HKEY_CURRENT_USER"),
        QStringLiteral("HKEY_LOCAL_MACHINE"), QStringLiteral("HKEY_CLASSES_ROOT"),
        QStringLiteral("HKEY_USERS"), QStringLiteral("HKEY_CURRENT_CONFIG") };
    if (!hives.contains(parts[0]))
        return {};
    return parts.join(QLatin1Char('/'));
}

void fillProviderList(QSettings &settings)
{
    for (const auto &provider : providers::all()) {
        const QString key = provider->name() + QStringLiteral("/Type");
        // Only types that differ from the stored value are set.
        if (settings.value(key).toUInt() != provider->type())
            settings.setValue(key, provider->type());
    }
    settings.sync();
}

} // namespace

QString registryHiveFile(const QString &hive)
{
    return platformPath(QStringLiteral("registry/") + canonicalHive(hive) + QStringLiteral(".ini"));
}

std::unique_ptr<QSettings> openRegistryKey(const QString &path)
{
    const QString key = normalisedPath(path);
    // An unknown hive or an empty path still yields settings, on registry/INVALID.ini with no
    // group.
    const QString hive = key.isEmpty() ? QStringLiteral("INVALID") : key.section(QLatin1Char('/'), 0, 0);
    auto settings = std::make_unique<QSettings>(registryHiveFile(hive), QSettings::IniFormat);
    const QString group = key.section(QLatin1Char('/'), 1);
    if (!group.isEmpty())
        settings->beginGroup(group);
    // The comparison is made on the normalised key and ignores case, so "HKLM\software\..." also
    // triggers the fill.
    if (key.compare(QLatin1String(ProviderListPath), Qt::CaseInsensitive) == 0)
        fillProviderList(*settings);
    return settings;
}

} // namespace platform
