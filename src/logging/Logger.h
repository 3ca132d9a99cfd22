#pragma once

#include "logging/LogMessage.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadStorage>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace webnest {

// Decides whether a message is written, formats it and writes it to the standard error stream.
// With a buffer size above 0 it holds back each thread's low-level messages and writes them
// only when the same thread logs a message at or above the minimum level.
//
// The installed logger (installMsgHandler) receives every Qt message of every thread through
// msgHandler, and every LogLine directly through log.
class Logger : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Logger)

public:
    explicit Logger(QObject *parent = nullptr);
    Logger(const QString &msgFormat, const QString &timestampFormat, QtMsgType minLevel, int bufferSize,
        QObject *parent = nullptr);
    ~Logger() override;

    virtual void log(QtMsgType type, const QString &message, const QString &file = QString(),
        const QString &function = QString(), int line = 0);

    // Drops this thread's held-back records (without writing them) and/or its variables.
    virtual void clear(bool buffer = true, bool variables = true);

    // Makes this logger the installed one and routes Qt's messages to it.
    void installMsgHandler();

    // Sets a variable of the calling thread, usable as "{name}" in the line pattern.
    static void set(const QString &name, const QString &value);

    // The installed logger, or none.
    static Logger *installedLogger();

protected:
    // Writes one record; called with `mutex` held.
    virtual void write(const LogMessage *logMessage);

    // The text in the local 8-bit encoding (the fast UTF-8 conversion where that is the locale's).
    static QByteArray encodeLine(const QString &line);
    static bool localEncodingIsUtf8();

    // Holds `mutex` and marks the calling thread as its holder. A message raised on a thread
    // that holds `mutex` (a failed reopen or write of the log file) is written straight to the
    // standard error stream by the handler, never through a logger: taking the handler's lock
    // or `mutex` again there could deadlock.
    class MutexLocker
    {
    public:
        MutexLocker();
        ~MutexLocker();
        MutexLocker(const MutexLocker &) = delete;
        MutexLocker &operator=(const MutexLocker &) = delete;
    };

    QString msgFormat;
    QString timestampFormat;
    int minLevel;
    int bufferSize;

    static std::mutex mutex;

private:
    using MessageBuffer = std::deque<std::unique_ptr<LogMessage>>;

    static void msgHandler5(QtMsgType type, const QMessageLogContext &context, const QString &message);
    static void msgHandler(
        QtMsgType type, const QString &message, const QString &file, const QString &function, int line);

    QThreadStorage<MessageBuffer *> buffers;

    static std::atomic<Logger *> defaultLogger;
    static QThreadStorage<QHash<QString, QString> *> logVars;
};

} // namespace webnest
