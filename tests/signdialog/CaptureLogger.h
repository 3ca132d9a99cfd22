#pragma once

#include "logging/Logger.h"

#include <QStringList>

#include <cstdio>

// Installed as the process's logger: keeps every line for the test to look at and echoes it to
// standard error so that a failing run still shows what happened.
class CaptureLogger : public webnest::Logger
{
public:
    CaptureLogger() { installMsgHandler(); }

    void log(QtMsgType type, const QString &message, const QString &, const QString &, int) override
    {
        lines.append(message);
        std::fprintf(stderr, "log %d: %s\n", int(type), qPrintable(message));
    }

    int count(const QString &line) const { return lines.count(line); }
    bool containsStart(const QString &start) const
    {
        for (const QString &l : lines)
            if (l.startsWith(start))
                return true;
        return false;
    }

    QStringList lines;
};
