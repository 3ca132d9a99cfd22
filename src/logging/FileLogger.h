#pragma once

#include "logging/Logger.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QFile>

#include <memory>

class QSettings;

namespace webnest {

// A Logger that writes to a text file configured from a QSettings group ("fileName",
// "maxSize", "maxBackups", "minLevel", "msgFormat", "timestampFormat", "bufferSize"; keys are
// matched case-insensitively). The file is flushed every second on the owning thread, and
// critical, fatal and info records are flushed at once. When the file has reached "maxSize"
// bytes it is renamed to "<fileName>.1" (older backups move up by one, at most "maxBackups"
// are kept) and a new file is started. Without an open file records go to standard error.
class FileLogger : public Logger
{
    Q_OBJECT
    Q_DISABLE_COPY(FileLogger)

public:
    // `settings` must already be positioned on the logger's group and must outlive the logger.
    // A refresh interval above 0 re-reads the settings that often (milliseconds).
    explicit FileLogger(QSettings *settings, int refreshInterval = 10000, QObject *parent = nullptr);
    ~FileLogger() override;

protected:
    void write(const LogMessage *logMessage) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void refreshSettings();
    void open();
    void close();
    void rotate();
    // Hands the pending lines to the file with write(); a failure is kept for the next write.
    void writePending();

    QString fileName;
    int maxSize = 0;
    int maxBackups = 0;
    QSettings *settings;
    std::unique_ptr<QFile> file;
    QBasicTimer refreshTimer;
    QBasicTimer flushTimer;

    // Lines not yet handed to the file (debug and warning lines wait for the next flush, as in
    // a buffered file), and the text of the last failed write; both only touched under `mutex`.
    QByteArray pending;
    int fd = -1; // of `file`, kept to spare a call per line
    QString writeErrorText;
};

} // namespace webnest
