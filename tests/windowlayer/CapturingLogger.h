#pragma once

#include "logging/Logger.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QStringList>
#include <QVector>

// Installed as the process's logger for one test: keeps every line with its type, from any thread.
class CapturingLogger : public webnest::Logger
{
public:
    CapturingLogger() { installMsgHandler(); }

    void log(QtMsgType type, const QString &message, const QString & = QString(), const QString & = QString(),
        int = 0) override
    {
        QMutexLocker lock(&linesMutex);
        entries.append(qMakePair(int(type), message));
    }

    QVector<QPair<int, QString>> lines() const
    {
        QMutexLocker lock(&linesMutex);
        return entries;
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

    void reset()
    {
        QMutexLocker lock(&linesMutex);
        entries.clear();
    }

private:
    mutable QMutex linesMutex;
    QVector<QPair<int, QString>> entries;
};
