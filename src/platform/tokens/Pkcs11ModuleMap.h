#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace platform {

// The module path for a Windows PKCS#11 library name ("rtPKCS11.dll", ...): from
// $TERNVIK_PKCS11_MODULES ("name=path;name=path", first), then pkcs11-modules.ini under the root
// (section [modules] or top level, name=path). Names are compared without regard to case. An
// unmapped name gives an empty text.
QString pkcs11ModulePath(const QString &libraryName);
// Every module path the map names (the environment's first, then the file's), without repeats.
QStringList pkcs11MappedModulePaths();

// A loaded shared library (LoadLibrary stand-in); unloaded when destroyed.
class DynamicLibrary
{
public:
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary &) = delete;
    DynamicLibrary &operator=(const DynamicLibrary &) = delete;

    // Loads a library by Windows file name through the map; an unmapped name tries lib<name>.so and
    // <name>.so (name without ".dll") on the library path. Null with `error` set when nothing loads.
    static std::unique_ptr<DynamicLibrary> load(const QString &libraryName, QString *error = nullptr);
    // Loads a library by path.
    static std::unique_ptr<DynamicLibrary> loadPath(const QString &path, QString *error = nullptr);

    // GetProcAddress; null when the symbol is missing.
    void *resolve(const char *symbol) const;
    QString path() const { return m_path; }

private:
    DynamicLibrary(void *handle, const QString &path);
    void *m_handle;
    QString m_path;
};

} // namespace platform
