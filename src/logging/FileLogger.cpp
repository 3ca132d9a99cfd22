/*
 * Writes log records to a file configured from QSettings. write() encodes each record into
 * pending, and writePending hands those bytes to the descriptor with write(). That happens at once
 * for critical, fatal and info records or a full buffer, and otherwise on the one-second flush
 * timer. The flush timer also rotates the file through close, rotate and open. Everything touching
 * pending, the file or the settings runs under Logger's mutex, which Logger::log already holds
 * when it calls write().
 */
#include "logging/FileLogger.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTimerEvent>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace webnest {

namespace {

// The native store on Windows ignores the case of keys and start-up writes "msgformat";
// other stores do not, so a key is looked up exactly first and then ignoring case.
QVariant readSetting(QSettings *settings, const QString &key, const QVariant &defaultValue)
{
    if (settings->contains(key))
        return settings->value(key);
    const QStringList keys = settings->childKeys();
    for (const QString &candidate : keys) {
        if (candidate.compare(key, Qt::CaseInsensitive) == 0)
            return settings->value(candidate);
    }
    return defaultValue;
}

// Debug and warning lines are collected up to this many bytes before they are written, as the
// file's own buffer would.
constexpr int pendingLimit = 16384;

QString backupName(const QString &fileName, int number)
{
    return QStringLiteral("%1.%2").arg(fileName).arg(number);
}

} // namespace

FileLogger::FileLogger(QSettings *aSettings, int refreshInterval, QObject *parent)
    : Logger(parent)
    , settings(aSettings)
{
    Q_ASSERT(settings);
    if (refreshInterval > 0)
        refreshTimer.start(refreshInterval, this);
    flushTimer.start(1000, this);
    // This first read also opens the file, because any configured name differs from the empty
    // initial one.
    refreshSettings();
}

FileLogger::~FileLogger()
{
    MutexLocker lock;
    close();
}

void FileLogger::write(const LogMessage *logMessage)
{
    if (file) {
        // The line goes to the descriptor with one write() of our own: the file's buffered
        // write plus flush costs a second copy and several calls per line.
        if (localEncodingIsUtf8())
            logMessage->appendUtf8Line(pending, msgFormat, timestampFormat);
        else
            pending.append(encodeLine(logMessage->toString(msgFormat, timestampFormat)));
        // QtCriticalMsg is 2, QtFatalMsg 3 and QtInfoMsg 4, so only debug (0) and warning (1)
        // lines wait.
        if (logMessage->getType() >= QtCriticalMsg || pending.size() >= pendingLimit)
            writePending();
        if (!writeErrorText.isNull()) {
            // This runs while this thread holds the logger mutex, so Logger::msgHandler sends it
            // straight to standard error instead of back into this logger.
            qWarning("Cannot write to log file %s: %s", qPrintable(fileName), qPrintable(writeErrorText));
            // close() clears the error and drops the file, so the check below hands this record to
            // the base class, which writes it to standard error.
            close();
        }
    }
    if (!file)
        Logger::write(logMessage);
}

void FileLogger::writePending()
{
    const char *data = pending.constData();
    qint64 left = pending.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // Kept, as a buffered file keeps what it could not write; reported by the next write.
            const int error = written < 0 ? errno : EIO;
            // Drops only the bytes already written. With 100 pending and 60 written before the
            // failure, left is 40, so the first 60 are removed and 40 stay.
            pending.remove(0, pending.size() - static_cast<int>(left));
            if (writeErrorText.isNull())
                writeErrorText = qt_error_string(error);
            return;
        }
        data += written;
        left -= written;
    }
    pending.resize(0);
}

void FileLogger::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == refreshTimer.timerId()) {
        refreshSettings();
    } else if (event->timerId() == flushTimer.timerId()) {
        MutexLocker lock;
        if (!file)
            return;
        writePending();
        // A maxSize of 0 or below turns rotation off. The size is checked only here, once a
        // second, so the file can pass maxSize between checks.
        if (maxSize > 0 && file->size() >= maxSize) {
            close();
            rotate();
            open();
        }
    } else {
        Logger::timerEvent(event);
    }
}

void FileLogger::refreshSettings()
{
    MutexLocker lock;
    const QString oldFileName = fileName;
    settings->sync();

    fileName = readSetting(settings, QStringLiteral("fileName"), QString()).toString();
    if (!fileName.isEmpty() && QFileInfo(fileName).isRelative()
        && settings->format() != QSettings::NativeFormat) {
        const QString settingsDir = QFileInfo(settings->fileName()).absolutePath();
        fileName = QFileInfo(QDir(settingsDir), fileName).absoluteFilePath();
    }

    maxSize = static_cast<int>(readSetting(settings, QStringLiteral("maxSize"), 0).toLongLong());
    maxBackups = readSetting(settings, QStringLiteral("maxBackups"), 0).toInt();
    msgFormat = readSetting(settings, QStringLiteral("msgFormat"), QStringLiteral("{timestamp} {type} {msg}"))
                    .toString();
    timestampFormat
        = readSetting(settings, QStringLiteral("timestampFormat"), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
              .toString();
    minLevel = readSetting(settings, QStringLiteral("minLevel"), 0).toInt();
    bufferSize = readSetting(settings, QStringLiteral("bufferSize"), 0).toInt();

    // Only a changed name reopens. A name cleared to empty closes the file, and open() then warns
    // and leaves no file.
    if (fileName != oldFileName) {
        fprintf(stderr, "Logging to %s\n", qPrintable(fileName));
        fflush(stderr);
        close();
        open();
    }
}

void FileLogger::open()
{
    if (fileName.isEmpty()) {
        qWarning("Name of logFile is empty");
        return;
    }
    auto opened = std::make_unique<QFile>(fileName);
    if (!opened->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning("Cannot open log file %s: %s", qPrintable(fileName), qPrintable(opened->errorString()));
        return;
    }
    file = std::move(opened);
    fd = file->handle();
    // Room for the limit plus 1024 bytes, so a line of up to 1024 bytes that pushes pending past
    // the limit fits without growing it.
    pending.reserve(pendingLimit + 1024);
}

void FileLogger::close()
{
    if (file) {
        writePending();
        pending.resize(0);
        writeErrorText = QString();
        file->close();
        file.reset();
        fd = -1;
    }
}

void FileLogger::rotate()
{
    int count = 0;
    // Counts backups .1, .2 and so on up to the first missing number; numbers past a gap are left
    // alone.
    while (QFile::exists(backupName(fileName, count + 1)))
        ++count;

    if (maxBackups > 0) {
        // Example with maxBackups 3 and .1 to .3 present: .3 is removed and count becomes 2. Then
        // .2 becomes .3, .1 becomes .2 and the log becomes .1, leaving 3 backups. A maxBackups of
        // 0 keeps every backup.
        while (count >= maxBackups) {
            QFile::remove(backupName(fileName, count));
            --count;
        }
    }
    for (int i = count; i >= 1; --i)
        QFile::rename(backupName(fileName, i), backupName(fileName, i + 1));
    QFile::rename(fileName, backupName(fileName, 1));
}

} // namespace webnest
