#include "logging/Logger.h"

#include <QTextCodec>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace webnest {

std::mutex Logger::mutex;
std::atomic<Logger *> Logger::defaultLogger { nullptr };
QThreadStorage<QHash<QString, QString> *> Logger::logVars;

namespace {

thread_local bool holdsLoggerMutex = false;

// The handler that was installed before ours, restored when the installed logger goes away.
QtMessageHandler previousHandler = nullptr;

// The handler's recursive lock: a plain mutex plus its owner and depth, cheaper than a
// recursive QMutex and, being a pthread mutex, seen by ThreadSanitizer. Only the owning thread
// ever stores its own id in `owner`, so a relaxed read finds it there exactly when this thread
// holds the lock.
class HandlerLock
{
public:
    void lock()
    {
        const std::thread::id self = std::this_thread::get_id();
        if (owner.load(std::memory_order_relaxed) == self) {
            ++depth;
            return;
        }
        mutex.lock();
        owner.store(self, std::memory_order_relaxed);
        depth = 1;
    }
    void unlock()
    {
        if (--depth > 0)
            return;
        owner.store(std::thread::id(), std::memory_order_relaxed);
        mutex.unlock();
    }

private:
    std::mutex mutex;
    std::atomic<std::thread::id> owner { std::thread::id() };
    int depth = 0;
};

HandlerLock &handlerLock()
{
    static HandlerLock lock;
    return lock;
}

class HandlerLocker
{
public:
    HandlerLocker() { handlerLock().lock(); }
    ~HandlerLocker() { handlerLock().unlock(); }
    HandlerLocker(const HandlerLocker &) = delete;
    HandlerLocker &operator=(const HandlerLocker &) = delete;
};

// Taken only with the handler lock held, which already keeps every other thread out: the
// try-lock can only fail for the thread that holds it, i.e. on re-entry. So it is a flag guarded
// by the handler lock rather than a second atomic lock per message.
class ReentryLock
{
public:
    bool tryLock()
    {
        if (held)
            return false;
        held = true;
        return true;
    }
    void unlock() { held = false; }

private:
    bool held = false;
};

ReentryLock &reentryLock()
{
    static ReentryLock lock;
    return lock;
}

// The handler's fallback: the text alone, with a line end so that it does not run into the
// next record.
void writeTextToStderr(const QString &message)
{
    QByteArray text = message.toLocal8Bit();
    if (!text.endsWith('\n'))
        text.append('\n');
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    fflush(stderr);
}

} // namespace

Logger::MutexLocker::MutexLocker()
{
    mutex.lock();
    holdsLoggerMutex = true;
}

Logger::MutexLocker::~MutexLocker()
{
    holdsLoggerMutex = false;
    mutex.unlock();
}

Logger::Logger(QObject *parent)
    : QObject(parent)
    , msgFormat(QStringLiteral("{timestamp} {type} {msg}"))
    , timestampFormat(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"))
    , minLevel(QtDebugMsg)
    , bufferSize(0)
{
}

Logger::Logger(const QString &aMsgFormat, const QString &aTimestampFormat, QtMsgType aMinLevel,
    int aBufferSize, QObject *parent)
    : QObject(parent)
    , msgFormat(aMsgFormat)
    , timestampFormat(aTimestampFormat)
    , minLevel(aMinLevel)
    , bufferSize(aBufferSize)
{
}

Logger::~Logger()
{
    {
        HandlerLocker handler;
        if (defaultLogger.load() == this) {
            qInstallMessageHandler(previousHandler);
            previousHandler = nullptr;
            defaultLogger.store(nullptr);
        }
    }
    // QThreadStorage releases other threads' buffers when they end; this thread's is released
    // here because the storage goes away with the logger.
    MutexLocker lock;
    buffers.setLocalData(nullptr);
}

Logger *Logger::installedLogger()
{
    return defaultLogger.load();
}

void Logger::installMsgHandler()
{
    HandlerLocker handler;
    defaultLogger.store(this);
    const QtMessageHandler replaced = qInstallMessageHandler(msgHandler5);
    if (replaced != msgHandler5)
        previousHandler = replaced;
}

void Logger::msgHandler5(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString file = context.file ? QString::fromLocal8Bit(context.file) : QString();
    const QString function = context.function ? QString::fromLocal8Bit(context.function) : QString();
    msgHandler(type, message, file, function, context.line);
}

void Logger::msgHandler(
    QtMsgType type, const QString &message, const QString &file, const QString &function, int line)
{
    if (holdsLoggerMutex) {
        // Raised inside the logger itself, for example by a failed reopen during the flush
        // step: neither the handler's lock nor `mutex` may be waited for here.
        writeTextToStderr(message);
        if (type == QtFatalMsg)
            abort();
        return;
    }

    handlerLock().lock();
    Logger *logger = defaultLogger.load();
    if (logger && reentryLock().tryLock()) {
        struct Unlock
        {
            ~Unlock() { reentryLock().unlock(); }
        } unlock;
        logger->log(type, message, file, function, line);
    } else {
        writeTextToStderr(message);
    }
    if (type == QtFatalMsg)
        abort();
    handlerLock().unlock();
}

void Logger::log(
    QtMsgType type, const QString &message, const QString &file, const QString &function, int line)
{
    MutexLocker lock;
    const QHash<QString, QString> *vars = logVars.hasLocalData() ? logVars.localData() : nullptr;

    if (bufferSize <= 0) {
        if (static_cast<int>(type) >= minLevel) {
            const LogMessage logMessage(type, message, vars, file, function, line);
            write(&logMessage);
        }
        return;
    }

    if (!buffers.hasLocalData())
        buffers.setLocalData(new MessageBuffer);
    MessageBuffer *buffer = buffers.localData();
    buffer->push_back(std::make_unique<LogMessage>(type, message, vars, file, function, line));
    if (static_cast<int>(buffer->size()) > bufferSize)
        buffer->pop_front();

    const int level = type == QtInfoMsg ? 0 : static_cast<int>(type);
    if (level >= minLevel) {
        while (!buffer->empty()) {
            const std::unique_ptr<LogMessage> logMessage = std::move(buffer->front());
            buffer->pop_front();
            write(logMessage.get());
        }
    }
}

void Logger::clear(bool buffer, bool variables)
{
    MutexLocker lock;
    if (buffer && buffers.hasLocalData()) {
        MessageBuffer *messages = buffers.localData();
        while (!messages->empty())
            messages->pop_back();
    }
    if (variables && logVars.hasLocalData())
        logVars.localData()->clear();
}

void Logger::set(const QString &name, const QString &value)
{
    MutexLocker lock;
    if (!logVars.hasLocalData())
        logVars.setLocalData(new QHash<QString, QString>);
    logVars.localData()->insert(name, value);
}

bool Logger::localEncodingIsUtf8()
{
    const QTextCodec *codec = QTextCodec::codecForLocale();
    return codec && codec->mibEnum() == 106;
}

QByteArray Logger::encodeLine(const QString &line)
{
    return localEncodingIsUtf8() ? line.toUtf8() : line.toLocal8Bit();
}

void Logger::write(const LogMessage *logMessage)
{
    const QByteArray line = encodeLine(logMessage->toString(msgFormat, timestampFormat));
    fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    fflush(stderr);
}

} // namespace webnest
