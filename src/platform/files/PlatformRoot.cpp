/*
 * Resolves the layer's root folder from the environment and creates it, and any folders below it,
 * with owner-only permissions. Files are written through QSaveFile so readers never see a
 * half-written file.
 */
#include "platform/files/PlatformRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace platform {

namespace {

bool makeFolder(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    // mkpath may create several missing parents, but only the last one gets mode 0700. An existing
    // folder keeps its permissions.
    if (!QDir().mkpath(path))
        return false;
    return QFile::setPermissions(
        path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

QString platformRootPath()
{
    QString root = qEnvironmentVariable("TERNVIK_PLATFORM_DIR");
    if (root.isEmpty()) {
        QString data = qEnvironmentVariable("XDG_DATA_HOME");
        if (data.isEmpty())
            data = QDir::homePath() + QStringLiteral("/.local/share");
        root = data + QStringLiteral("/TernvikPlatform");
    }
    return QDir::cleanPath(root);
}

QString platformRoot()
{
    const QString root = platformRootPath();
    // A failure to create the folder is ignored; the path is returned either way.
    makeFolder(root);
    return root;
}

QString platformPath(const QString &relative)
{
    const QString root = platformRoot();
    const QString path = root + QLatin1Char('/') + relative;
    const QString folder = QFileInfo(path).path();
    // Intermediate folders below the root get the root's narrow permissions as well.
    QString current = root;
    // For relative "a/b/c.txt" the folder is root/a/b, so a and then b are each created with mode
    // 0700.
    for (const QString &part :
        QDir(root).relativeFilePath(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        current += QLatin1Char('/') + part;
        makeFolder(current);
    }
    return path;
}

bool writeFileAtomically(const QString &path, const QByteArray &data, QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(permissions);
    // A short write cancels, leaving any existing file at path untouched.
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace platform
