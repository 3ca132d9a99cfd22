#pragma once

#include <QByteArray>
#include <QString>

#include <ctime>

#include <sys/stat.h>

namespace platform {

// What stat tells of a file: its identity, size and times. Equal stamps of a settled file (below) mean
// it was neither replaced nor rewritten in between, so what was read from it may be used again.
class FileStamp
{
public:
    FileStamp() = default;
    static FileStamp of(const QByteArray &nativePath);
    static FileStamp of(const QString &path);

    bool exists() const { return present; }
    bool operator==(const FileStamp &other) const;
    bool operator!=(const FileStamp &other) const { return !(*this == other); }

    // File times advance in ticks of a coarse clock, so a change within the tick of a stamp can leave
    // the stamp as it was. A stamp is trusted only when the file had not changed for a few seconds at
    // `now`, the time it was taken; an absent file is settled.
    bool isSettled(std::time_t now) const;

    // The stamp as one line of text, to be kept across runs; equal stamps give equal texts.
    QByteArray text() const;

private:
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};
};

} // namespace platform
