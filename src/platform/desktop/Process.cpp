/*
 * Ends the process at once after flushing C stdio buffers, and opens a path's folder (a directory
 * itself, otherwise its parent) through the desktop's URL handler.
 */
#include "platform/desktop/Process.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace platform {

void terminateCurrentProcess(int code)
{
    std::fflush(nullptr);
    _exit(code);
}

bool showInFileManager(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace platform
