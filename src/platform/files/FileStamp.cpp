/*
 * A stamp comes from stat, which follows links, and two stamps are compared field by field with
 * nanosecond times. A failed stat gives an absent stamp with every field zero, so two failures
 * compare equal.
 */
#include "platform/files/FileStamp.h"

#include <QFile>

namespace platform {

namespace {

constexpr std::time_t settleSeconds = 2;

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

FileStamp FileStamp::of(const QByteArray &nativePath)
{
    FileStamp stamp;
    struct stat info
    {
    };
    // Any failure, a missing file or a denied search alike, counts as absent.
    if (::stat(nativePath.constData(), &info) != 0)
        return stamp;
    stamp.present = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    return stamp;
}

FileStamp FileStamp::of(const QString &path)
{
    return of(QFile::encodeName(path));
}

bool FileStamp::operator==(const FileStamp &other) const
{
    return present == other.present && device == other.device && inode == other.inode && size == other.size
        && sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

bool FileStamp::isSettled(std::time_t now) const
{
    // Both times must be strictly older than two seconds: at now = 100 they must be 97 or less, so
    // a stamp with a time of 98 is not settled.
    return !present || (modified.tv_sec < now - settleSeconds && changed.tv_sec < now - settleSeconds);
}

QByteArray FileStamp::text() const
{
    if (!present)
        return QByteArrayLiteral("-");
    // The form is device:inode:size:msec.mnsec:csec.cnsec, and "-" stands for an absent file.
    return QByteArray::number(qulonglong(device)) + ':' + QByteArray::number(qulonglong(inode)) + ':'
        + QByteArray::number(qlonglong(size)) + ':' + QByteArray::number(qlonglong(modified.tv_sec)) + '.'
        + QByteArray::number(qlonglong(modified.tv_nsec)) + ':'
        + QByteArray::number(qlonglong(changed.tv_sec)) + '.'
        + QByteArray::number(qlonglong(changed.tv_nsec));
}

} // namespace platform
