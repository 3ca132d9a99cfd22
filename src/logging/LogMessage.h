#pragma once

#include <QByteArray>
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

    // Appends the same line as toString, encoded in UTF-8, to `out`.
    void appendUtf8Line(QByteArray &out, const QString &msgFormat, const QString &timestampFormat) const;

    QtMsgType getType() const { return type; }

private:
    bool canFormatInOnePass() const;
    template <typename Sink>
    bool formatInOnePass(const QString &msgFormat, const QString &timestampFormat, Sink &sink) const;
    QString formatByReplacing(const QString &msgFormat, const QString &timestampFormat) const;

    QHash<QString, QString> logVars;
    QDateTime timestamp; // the instant, held in UTC; lines show it in local time
    QtMsgType type;
    Qt::HANDLE threadId;
    QString message;
    QString file;
    QString function;
    int line;
};

} // namespace webnest
