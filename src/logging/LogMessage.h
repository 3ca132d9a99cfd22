#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QtGlobal>

namespace webnest {

// One log record, formatted on demand with a line pattern such as
// "{timestamp} {type} '{thread}' {msg}".
class LogMessage
{
public:
    // A missing variable map gives an empty one.
    LogMessage(QtMsgType type, const QString &message, const QHash<QString, QString> *logVars,
               const QString &file, const QString &function, int line);

    // The line for the pattern, ending with "\n". Placeholders: {msg}, {timestamp}, {typeNr},
    // {type}, {file}, {function}, {line}, {thread} and {<variable>} of the thread's variables.
    QString toString(const QString &msgFormat, const QString &timestampFormat) const;

    QtMsgType getType() const { return type; }

private:
    QHash<QString, QString> logVars;
    QDateTime timestamp;
    QtMsgType type;
    Qt::HANDLE threadId;
    QString message;
    QString file;
    QString function;
    int line;
};

} // namespace webnest
