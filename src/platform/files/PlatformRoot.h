#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace platform {

// The folder that holds every file of the layer: $TERNVIK_PLATFORM_DIR, else
// $XDG_DATA_HOME/TernvikPlatform. It is created (mode 0700) on first use.
QString platformRoot();
// The same path without creating anything.
QString platformRootPath();
// A path below the root; the folders on the way are created (mode 0700).
QString platformPath(const QString &relative);

// Writes a whole file atomically (a reader sees the old or the new content, never a part).
bool writeFileAtomically(const QString &path, const QByteArray &data,
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner);

} // namespace platform
