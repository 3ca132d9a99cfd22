// The logger's test helpers: fresh folders, logger settings, a stderr capture, a way to fire the
// flush timer, and the child scenarios a test runs in a process of its own (the test executable
// started again with --child).
#pragma once

#include "TestSupport.h"

#include "logging/FileLogger.h"
#include "logging/LogLine.h"
#include "logging/LogMessage.h"
#include "logging/Logger.h"
#include "logging/TimestampFormat.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

using webnest::FileLogger;
using webnest::Logger;
using webnest::LogMessage;

namespace loggingtest {

inline const QString appPattern = QStringLiteral("{timestamp} {type} '{thread}' {msg}");

inline QString threadText()
{
    return QString::asprintf("%p", static_cast<void *>(QThread::currentThreadId()));
}

// A fresh folder below the test's scratch root.
inline QString freshDir(const QString &name)
{
    static int counter = 0;
    const QString dir = testsupport::testRoot() + QStringLiteral("/%1-%2").arg(name).arg(++counter);
    QDir().mkpath(dir);
    return dir;
}

// An INI settings store positioned on the group "logger" with the given keys.
inline std::unique_ptr<QSettings> loggerSettings(const QString &dir, const QVariantMap &values)
{
    auto settings = std::make_unique<QSettings>(dir + QStringLiteral("/logger.ini"), QSettings::IniFormat);
    settings->beginGroup(QStringLiteral("logger"));
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings->setValue(it.key(), it.value());
    settings->sync();
    return settings;
}

// Only the message part of lines written with the pattern "{type} {msg}".
inline QStringList messagesOf(const QStringList &lines)
{
    QStringList messages;
    for (const QString &line : lines)
        messages.append(line.section(QLatin1Char(' '), 1));
    return messages;
}

// Delivers the logger's one-second flush tick at once, through the same event its timer sends.
inline bool fireTimer(QObject *logger, int interval)
{
    const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(logger);
    for (const auto &timer : timers) {
        if (timer.interval == interval) {
            QTimerEvent event(timer.timerId);
            QCoreApplication::sendEvent(logger, &event);
            return true;
        }
    }
    return false;
}

// Sends this process's standard error stream to a file while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        path = freshDir(QStringLiteral("stderr")) + QStringLiteral("/stderr.txt");
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }

    QByteArray text()
    {
        fflush(stderr);
        return testsupport::readFile(path);
    }

    void restore()
    {
        if (saved < 0)
            return;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }

private:
    QString path;
    int saved = -1;
};

// Runs this test executable again in one of the child scenarios below.
inline testsupport::ProcessResult runChild(const QString &scenario, const QString &dir)
{
    return testsupport::runProcess(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), scenario, dir }, {}, 30000);
}

struct Entry
{
    int type;
    QString text;
};
using Entries = QVector<Entry>;

} // namespace loggingtest

Q_DECLARE_METATYPE(loggingtest::Entries)

namespace loggingtest {

// Child scenarios, run in a process of their own because they abort or could hang.
inline int runChildScenario(const QString &scenario, const QString &dir)
{
    auto settings = loggerSettings(
        dir, { { "fileName", dir + "/sub/app.log" }, { "msgFormat", "{type} {msg}" }, { "maxSize", 10 } });
    QDir(dir).mkpath(QStringLiteral("sub"));

    if (scenario == QLatin1String("fatal")) {
        settings->setValue(QStringLiteral("fileName"), dir + "/app.log");
        FileLogger logger(settings.get(), 0);
        logger.installMsgHandler();
        LogLine(QtInfoMsg) << "before";
        qFatal("fatal %d", 42);
        printf("returned\n");
        return 0;
    }

    if (scenario == QLatin1String("write-error"))
        settings->setValue(QStringLiteral("fileName"), QStringLiteral("/dev/full"));

    FileLogger logger(settings.get(), 0);
    logger.installMsgHandler();

    std::atomic<bool> stop { false };
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&stop, t] {
            for (int i = 0; i < 5000 && !stop.load(); ++i) {
                qWarning("worker %d", t);
                LogLine(QtInfoMsg) << "worker" << t;
            }
        });
    }
    QThread::msleep(20);

    if (scenario == QLatin1String("flush-reopen")) {
        LogLine(QtInfoMsg) << "more than ten bytes";
        QDir(dir + "/sub").removeRecursively();
        if (!fireTimer(&logger, 1000))
            return 3;
    } else if (scenario == QLatin1String("write-error")) {
        LogLine(QtInfoMsg) << "fails";
    } else {
        return 2;
    }
    QThread::msleep(20);
    stop.store(true);
    for (auto &worker : workers)
        worker.join();
    LogLine(QtInfoMsg) << "after";
    return 0;
}

} // namespace loggingtest
