#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace platform {

// A registry key opened as settings: a path such as
// "HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings\ZoneMap" maps to
// the group of that path in the INI file registry/<hive>.ini under the platform root, so child
// keys are child groups and values are keys, as written. Opening the list of installed providers
// ("HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Defaults\Provider") first fills it from the
// provider layer, one child group per provider with its "Type".
std::unique_ptr<QSettings> openRegistryKey(const QString &path);

// The INI file that holds a hive ("HKEY_CURRENT_USER", also the short forms "HKCU", "HKLM").
QString registryHiveFile(const QString &hive);

} // namespace platform
