/*
 * Maps a Windows-style PKCS#11 library name to a module path and loads shared libraries with
 * dlopen. Names are looked up first in a semicolon-separated name=path environment variable, then
 * in pkcs11-modules.ini under the platform root. DynamicLibrary::load uses that map first, and
 * only for an unmapped bare name builds lib<name>.so and <name>.so candidates. loadPath does the
 * actual dlopen and wraps the handle, which the destructor closes. pkcs11MappedModulePaths reads
 * the same two sources in the same order but collects every path instead of matching one name.
 */
#include "platform/tokens/Pkcs11ModuleMap.h"

#include "platform/files/PlatformRoot.h"

#include <QFile>
#include <QSettings>

#include <dlfcn.h>

namespace platform {

QString pkcs11ModulePath(const QString &libraryName)
{
    // Trimming lets " rtPKCS11.dll " match its entry. A blank name returns empty before any
    // lookup, so it can never match a key.
    const QString name = libraryName.trimmed();
    if (name.isEmpty())
        return {};
    const QString fromEnvironment = qEnvironmentVariable("TERNVIK_PKCS11_MODULES");
    // SkipEmptyParts drops the empty pieces that "a=x;;b=y" or a trailing semicolon would produce.
    // The first matching entry returns at once, so the environment overrides the ini file.
    for (const QString &pair : fromEnvironment.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // eq > 0 rejects entries with no '=' (eq is -1) and entries that start with '=' (an empty
        // name). Example: "rtPKCS11.dll = /opt/x.so" gives the name "rtPKCS11.dll" and the path
        // "/opt/x.so" after trimming.
        if (eq > 0 && pair.left(eq).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return pair.mid(eq + 1).trimmed();
    }
    const QString iniPath = platformRoot() + QStringLiteral("/pkcs11-modules.ini");
    if (QFile::exists(iniPath)) {
        QSettings ini(iniPath, QSettings::IniFormat);
        // The [modules] section is searched before the top-level keys (the empty group), so a name
        // present in both takes the section's path.
        for (const QString &group : { QStringLiteral("modules"), QString() }) {
            ini.beginGroup(group);
            for (const QString &key : ini.childKeys()) {
                if (key.compare(name, Qt::CaseInsensitive) == 0)
                    return ini.value(key).toString().trimmed();
            }
            ini.endGroup();
        }
    }
    return {};
}

QStringList pkcs11MappedModulePaths()
{
    QStringList paths;
    // Keeps first-seen order and drops empty paths and exact repeats. The repeat check is
    // case-sensitive on the path text.
    const auto add = [&paths](const QString &path) {
        if (!path.isEmpty() && !paths.contains(path))
            paths << path;
    };
    const QString fromEnvironment = qEnvironmentVariable("TERNVIK_PKCS11_MODULES");
    for (const QString &pair : fromEnvironment.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // Entry names are not checked here, so every entry with a non-empty name contributes its
        // path.
        if (eq > 0)
            add(pair.mid(eq + 1).trimmed());
    }
    const QString iniPath = platformRoot() + QStringLiteral("/pkcs11-modules.ini");
    if (QFile::exists(iniPath)) {
        QSettings ini(iniPath, QSettings::IniFormat);
        for (const QString &group : { QStringLiteral("modules"), QString() }) {
            ini.beginGroup(group);
            for (const QString &key : ini.childKeys())
                add(ini.value(key).toString().trimmed());
            ini.endGroup();
        }
    }
    return paths;
}

DynamicLibrary::DynamicLibrary(void *handle, const QString &path)
    : m_handle(handle)
    , m_path(path)
{
}

DynamicLibrary::~DynamicLibrary()
{
    if (m_handle)
        dlclose(m_handle);
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::loadPath(const QString &path, QString *error)
{
    // RTLD_NOW resolves every symbol during the load, so a module with a missing dependency fails
    // here and not at its first call. RTLD_LOCAL keeps its symbols out of the global namespace for
    // libraries loaded later.
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror is read straight after the failed dlopen, before any other dl call can replace
        // its text.
        if (error)
            *error = QString::fromLocal8Bit(dlerror());
        return {};
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, path));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::load(const QString &libraryName, QString *error)
{
    // A mapped path is loaded as it stands, folders included. If that load fails, its error is
    // returned without trying the .so guesses.
    const QString mapped = pkcs11ModulePath(libraryName);
    if (!mapped.isEmpty())
        return loadPath(mapped, error);
    QString base = libraryName;
    // The suffix check ignores case. For example, "RTPKCS11.DLL" becomes "RTPKCS11", and the
    // candidates are then libRTPKCS11.so and RTPKCS11.so.
    if (base.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        base.chop(4);
    // Only bare names go to the library path; a name with a folder in it is not ours to follow.
    if (base.isEmpty() || base.contains(QLatin1Char('/')) || base.contains(QLatin1Char('\\'))) {
        if (error)
            *error = QStringLiteral("Invalid library name: %1").arg(libraryName);
        return {};
    }
    QString lastError;
    // The lib-prefixed name is tried first. lastError is overwritten by each failure, so the
    // caller sees the message of the second candidate.
    for (const QString &candidate :
        { QStringLiteral("lib%1.so").arg(base), QStringLiteral("%1.so").arg(base) }) {
        if (auto library = loadPath(candidate, &lastError))
            return library;
    }
    if (error)
        *error = lastError;
    return {};
}

void *DynamicLibrary::resolve(const char *symbol) const
{
    // dlsym returns null when the symbol is absent, which resolve passes on unchanged.
    return m_handle ? dlsym(m_handle, symbol) : nullptr;
}

} // namespace platform
