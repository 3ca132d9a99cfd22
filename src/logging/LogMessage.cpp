#include "logging/LogMessage.h"

#include <QThread>

namespace webnest {

namespace {

// The thread identifier as "%p" prints it, made once per thread.
const QString &currentThreadText()
{
    thread_local const QString text =
            QString::asprintf("%p", static_cast<void *>(QThread::currentThreadId()));
    return text;
}

} // namespace

LogMessage::LogMessage(QtMsgType type, const QString &message,
                       const QHash<QString, QString> *logVars, const QString &file,
                       const QString &function, int line)
    : timestamp(QDateTime::currentDateTime()),
      type(type),
      threadId(QThread::currentThreadId()),
      message(message),
      file(file),
      function(function),
      line(line)
{
    if (logVars)
        this->logVars = *logVars;
}

QString LogMessage::toString(const QString &msgFormat, const QString &timestampFormat) const
{
    QString decorated = msgFormat + QLatin1Char('\n');
    decorated.replace(QLatin1String("{msg}"), message);

    if (decorated.contains(QLatin1String("{timestamp}")))
        decorated.replace(QLatin1String("{timestamp}"), timestamp.toString(timestampFormat));

    decorated.replace(QLatin1String("{typeNr}"), QString::number(type));

    switch (type) {
    case QtDebugMsg:
        decorated.replace(QLatin1String("{type}"), QLatin1String("[D]"));
        break;
    case QtWarningMsg:
        decorated.replace(QLatin1String("{type}"), QLatin1String("[W]"));
        break;
    case QtCriticalMsg:
        decorated.replace(QLatin1String("{type}"), QLatin1String("[C]"));
        break;
    case QtFatalMsg:
        decorated.replace(QLatin1String("{type}"), QLatin1String("[F]"));
        break;
    case QtInfoMsg:
        decorated.replace(QLatin1String("{type}"), QLatin1String("[I]"));
        break;
    }

    decorated.replace(QLatin1String("{file}"), file);
    decorated.replace(QLatin1String("{function}"), function);
    decorated.replace(QLatin1String("{line}"), QString::number(line));
    decorated.replace(QLatin1String("{thread}"), currentThreadText());

    if (decorated.contains(QLatin1Char('{')) && !logVars.isEmpty()) {
        for (auto it = logVars.constBegin(); it != logVars.constEnd(); ++it)
            decorated.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    }
    return decorated;
}

} // namespace webnest
