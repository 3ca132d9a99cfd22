/*
 * Tightens what the process exposes: a umask of 077 for new files, owner-only modes for existing
 * paths, and no core dumps. makeOwnerOnly runs setMode on the path and then, for a folder with
 * withFiles set, on each file listed directly in it.
 */
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace platform {

namespace {

bool setMode(const QString &path, mode_t wanted, bool *isFolder)
{
    struct stat info
    {
    };
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0 || S_ISLNK(info.st_mode))
        return true; // nothing there (or a link, whose target is not ours to change)
    *isFolder = S_ISDIR(info.st_mode);
    if (!*isFolder && !S_ISREG(info.st_mode))
        return true;
    // A folder keeps owner search permission, so 0600 becomes 0700.
    const mode_t mode = *isFolder ? (wanted | S_IXUSR) : wanted;
    // Only the permission bits are compared, so an unchanged mode skips chmod.
    if ((info.st_mode & 07777) == mode)
        return true;
    return ::chmod(native.constData(), mode) == 0;
}

} // namespace

void restrictNewFileModes()
{
    ::umask(077);
}

bool makeOwnerOnly(const QString &path, bool withFiles)
{
    bool isFolder = false;
    bool ok = setMode(path, S_IRUSR | S_IWUSR, &isFolder);
    if (!isFolder || !withFiles)
        return ok;
    const QStringList files = QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : files) {
        bool fileIsFolder = false;
        // setMode comes first, so each file is still changed after an earlier failure.
        ok = setMode(QDir(path).filePath(file), S_IRUSR | S_IWUSR, &fileIsFolder) && ok;
    }
    return ok;
}

void disableCoreDumps()
{
    const rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace platform
