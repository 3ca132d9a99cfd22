/*
 * Keeps the failures of one store job. record reads the platform's last error first, logs the text
 * with operation, place and system part, keeps the text and notes a refused PIN; recordSystemPart
 * logs only the system part.
 */
#include "signing/StoreErrors.h"

#include "logging/LogLine.h"
#include "platform/base/WinError.h"

QString StoreErrors::systemPart(quint32 code)
{
    if (code == 0)
        return {};
    QString part = QStringLiteral("Sys code: ") + QString::number(code);
    const QString text = platform::formatMessage(code).simplified();
    if (!text.isEmpty())
        part += QStringLiteral(". Text: (%1)").arg(text);
    return part;
}

quint32 StoreErrors::record(const QString &text, const char *operation, int place, int severity)
{
    const quint32 code = platform::lastError();
    // Place 0 adds nothing; place 42 gives "[42]" after the operation name.
    const QString placePart = place ? QStringLiteral("[%1]").arg(place) : QString();
    LogLine(severity)
        << QStringLiteral("%1%2: %3%4").arg(QLatin1String(operation), placePart, text, systemPart(code));
    texts << text;
    wrongPin = wrongPin || code == platform::win::SCARD_W_WRONG_CHV;
    // -1 marks the job failed; a value an earlier failure set is kept.
    if (lastError == 0)
        lastError = -1;
    return code;
}

void StoreErrors::recordSystemPart(const char *operation, int place, int severity)
{
    record(systemPart(platform::lastError()), operation, place, severity);
}
