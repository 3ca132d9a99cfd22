#pragma once

#include "logging/Logger.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QStringList>
#include <QVector>

#include <cstdio>

// Installed as the process's logger for one test: keeps every line with its type, from any thread.
// With `echo` it also writes each line to standard error, so a failing run shows what happened.
class CapturingLogger : public webnest::Logger
{
public:
    explicit CapturingLogger(bool aEcho = false)
        : echo(aEcho)
    {
        installMsgHandler();
    }

    void log(QtMsgType type, const QString &message, const QString & = QString(), const QString & = QString(),
        int = 0) override
    {
        QMutexLocker lock(&linesMutex);
        entries.append(qMakePair(int(type), message));
        if (echo)
            std::fprintf(stderr, "log %d: %s\n", int(type), qPrintable(message));
    }

    QVector<QPair<int, QString>> lines() const
    {
        QMutexLocker lock(&linesMutex);
        return entries;
    }

    QStringList texts() const
    {
        QStringList found;
        for (const auto &entry : lines())
            found.append(entry.second);
        return found;
    }

    // Lines that start with `prefix`, optionally only of one type.
    QStringList linesStartingWith(const QString &prefix, int type = -1) const
    {
        QStringList found;
        for (const auto &entry : lines()) {
            if (entry.second.startsWith(prefix) && (type < 0 || entry.first == type))
                found.append(entry.second);
        }
        return found;
    }

    // How often exactly this line was logged.
    int count(const QString &line) const { return texts().count(line); }

    void reset()
    {
        QMutexLocker lock(&linesMutex);
        entries.clear();
    }

private:
    const bool echo;
    mutable QMutex linesMutex;
    QVector<QPair<int, QString>> entries;
};
