#pragma once

#include <QString>
#include <QStringList>

// The failures of one store job. Each is logged once with the operation and place that met it and
// the platform's last error, and its text is kept for the user.
class StoreErrors
{
public:
    // Logs the failure at the severity (a Qt message type) with "Sys code: N. Text: (...)" for the
    // current last error, keeps the text, and makes the job's result -1 unless a failure already
    // set it. Returns that last error.
    quint32 record(const QString &text, const char *operation, int place, int severity);
    // Records the system part of the current last error as the text itself.
    void recordSystemPart(const char *operation, int place, int severity);
    // "Sys code: N. Text: (...)" for a platform error code; empty for 0.
    static QString systemPart(quint32 code);

    QStringList texts;
    int lastError = 0;
    // A failure met a refused PIN: the user may type it again.
    bool wrongPin = false;
};
